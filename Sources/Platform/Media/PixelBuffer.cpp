/*
 * Computes where each plane of a picture lies in one block of bytes and keeps writers apart from
 * readers. packedLayout() is the source of the tightly packed geometry: byte counts, pool block
 * sizes and the planes of a MutablePixelBuffer derive from it, so its size and overflow checks
 * cover them. A picture is written through the mutable type's plane views, then freeze() moves its
 * block into a PixelBuffer. Layouts from outside come in through wrap(), which checks each plane
 * against the bytes.
 */
#include "Platform/Media/PixelBuffer.h"

#include "Platform/Media/CheckedMath.h"

#include <algorithm>

namespace orvina::platform {

namespace {

// Samples per row and rows of plane `index` of a width x height picture (chroma rounded up).
std::pair<std::int32_t, std::int32_t> planeSize(PixelFormat format, int index, std::int32_t width,
                                                std::int32_t height) {
  if (index == 0 || format == PixelFormat::bgra) return {width, height};
  // Widening to 64 bits first keeps the + 1 from overflowing at the largest int32 width; a 5 x 3
  // picture gets 3 x 2 chroma.
  return {std::int32_t((std::int64_t(width) + 1) / 2), std::int32_t((std::int64_t(height) + 1) / 2)};
}

// The end of a plane's byte range, or none when it overflows or the plane is degenerate.
std::optional<std::int64_t> planeEnd(const PlaneLayout& plane, std::int32_t sampleBytes) {
  if (plane.offset < 0 || plane.bytesPerRow < 1 || plane.width < 1 || plane.height < 1) return std::nullopt;
  auto rowBytes = checkedMultiply(plane.width, sampleBytes);
  auto rowsBefore = checkedMultiply(plane.height - 1, plane.bytesPerRow);
  if (!rowBytes || !rowsBefore) return std::nullopt;
  auto lastRowStart = checkedAdd(plane.offset, *rowsBefore);
  if (!lastRowStart) return std::nullopt;
  // The last row counts in full even when its samples end earlier: offset 0, 8 bytes per row,
  // width 5 and 3 rows of 1-byte samples end at 16 + 8 = 24. With 4 bytes per row the samples are
  // longer, giving 8 + 5 = 13.
  return checkedAdd(*lastRowStart, std::max(plane.bytesPerRow, *rowBytes));
}

void requirePositiveSize(std::int32_t width, std::int32_t height) {
  if (width < 1 || height < 1) throw PixelBufferError("Pixel buffer size must be positive");
}

}  // namespace

int planeCount(PixelFormat format) {
  switch (format) {
    case PixelFormat::nv12VideoRange:
    case PixelFormat::nv12FullRange:
      return 2;
    case PixelFormat::bgra:
      return 1;
    case PixelFormat::i420:
      return 3;
  }
  return 0;
}

int bytesPerSample(PixelFormat format, int planeIndex) {
  if (format == PixelFormat::bgra) return 4;
  if (isNv12(format) && planeIndex == 1) return 2;
  return 1;
}

PlaneLayouts packedLayout(PixelFormat format, std::int32_t width, std::int32_t height) {
  requirePositiveSize(width, height);
  PlaneLayouts planes{};
  std::int64_t offset = 0;
  for (int i = 0; i < planeCount(format); ++i) {
    auto [planeWidth, planeHeight] = planeSize(format, i, width, height);
    const auto rowBytes = checkedMultiply(planeWidth, bytesPerSample(format, i));
    const auto planeBytes = rowBytes ? checkedMultiply(*rowBytes, planeHeight) : std::nullopt;
    const auto end = planeBytes ? checkedAdd(offset, *planeBytes) : std::nullopt;
    if (!end) throw PixelBufferError("Pixel buffer size does not fit in 64 bits");
    // Each plane starts where the previous one ends: NV12 at 5 x 3 puts 15 luma bytes at 0 and 2
    // chroma rows of 6 bytes at 15, ending at 27.
    planes[std::size_t(i)] = {offset, *rowBytes, planeWidth, planeHeight};
    offset = *end;
  }
  return planes;
}

std::int64_t packedByteCount(PixelFormat format, std::int32_t width, std::int32_t height) {
  const auto planes = packedLayout(format, width, height);
  const auto& last = planes[std::size_t(planeCount(format) - 1)];
  // The last plane ends the picture, and packedLayout() has already computed this same sum with
  // overflow checks.
  return last.offset + last.bytesPerRow * last.height;
}

PixelBuffer::PixelBuffer(PixelFormat format, std::int32_t width, std::int32_t height, ByteBuffer bytes,
                         const PlaneLayouts& planes, int planeCount)
    : format_(format), width_(width), height_(height), bytes_(std::move(bytes)), planes_(planes),
      planeCount_(planeCount) {}

PixelBuffer PixelBuffer::wrap(PixelFormat format, std::int32_t width, std::int32_t height, ByteBuffer bytes,
                              std::vector<PlaneLayout> planes) {
  requirePositiveSize(width, height);
  const int count = platform::planeCount(format);
  if (int(planes.size()) != count) {
    throw PixelBufferError(fourCharCodeText(format) + " pixel buffers have " + std::to_string(count) + " planes");
  }
  PlaneLayouts layouts{};
  for (int i = 0; i < count; ++i) {
    const auto& plane = planes[std::size_t(i)];
    const auto end = planeEnd(plane, bytesPerSample(format, i));
    if (!end || std::uint64_t(*end) > bytes.size()) {
      throw PixelBufferError("Pixel buffer plane " + std::to_string(i) + " lies outside its bytes");
    }
    layouts[std::size_t(i)] = plane;
  }
  return PixelBuffer(format, width, height, std::move(bytes), layouts, count);
}

PlaneView PixelBuffer::plane(int index) const {
  // at() throws std::out_of_range beyond the three fixed entries; an unused entry below that gives
  // a zero-sized view.
  const auto& plane = planes_.at(std::size_t(index));
  return {bytes_.data() + plane.offset, plane.bytesPerRow, plane.width, plane.height,
          bytesPerSample(format_, index)};
}

MutablePixelBuffer::MutablePixelBuffer(PixelFormat format, std::int32_t width, std::int32_t height)
    : MutablePixelBuffer(format, width, height,
                         WritableBlock(std::size_t(packedByteCount(format, width, height)))) {}

MutablePixelBuffer::MutablePixelBuffer(PixelFormat format, std::int32_t width, std::int32_t height,
                                       WritableBlock block)
    : format_(format), width_(width), height_(height), block_(std::move(block)),
      planes_(packedLayout(format, width, height)), planeCount_(platform::planeCount(format)) {
  // A block may be larger than the picture, as PicturePool's can be, but a smaller one would let
  // plane views reach past its end.
  if (std::int64_t(block_.size()) < packedByteCount(format, width, height)) {
    throw PixelBufferError("Pixel buffer block is too small for its picture");
  }
}

MutablePlaneView MutablePixelBuffer::plane(int index) {
  const auto& plane = planes_.at(std::size_t(index));
  return {block_.data() + plane.offset, plane.bytesPerRow, plane.width, plane.height,
          bytesPerSample(format_, index)};
}

// Leaves this object without its block. The private constructor skips wrap()'s checks, because the
// planes came from packedLayout() and the block's size was checked on construction.
PixelBuffer MutablePixelBuffer::freeze() && {
  return PixelBuffer(format_, width_, height_, std::move(block_).freeze(), planes_, planeCount_);
}

// The byte count is computed while blocks_ is initialised, so an unusable size throws before any
// block is allocated.
PixelBufferPool::PixelBufferPool(PixelFormat format, std::int32_t width, std::int32_t height,
                                 std::size_t maximumLive, std::size_t minimumKept)
    : format_(format), width_(width), height_(height),
      blocks_(std::size_t(packedByteCount(format, width, height)), maximumLive) {
  blocks_.preallocate(minimumKept);
}

std::optional<MutablePixelBuffer> PixelBufferPool::acquire() {
  auto block = blocks_.acquire();
  if (!block) return std::nullopt;
  return MutablePixelBuffer(format_, width_, height_, std::move(*block));
}

}  // namespace orvina::platform

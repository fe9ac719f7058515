#pragma once

#include "Platform/Media/BufferPool.h"
#include "Platform/Media/ByteBuffer.h"
#include "Platform/Media/FourCharCode.h"

#include <cstdint>
#include <array>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvina::platform {

// The pixel layouts a PixelBuffer can hold, by their four-character codes.
enum class PixelFormat : std::uint32_t {
  nv12VideoRange = fourCharCode('4', '2', '0', 'v'),  // Y plane, interleaved CbCr plane; 16...235
  nv12FullRange = fourCharCode('4', '2', '0', 'f'),   // the same, 0...255
  bgra = fourCharCode('B', 'G', 'R', 'A'),            // one plane, bytes B, G, R, A per pixel
  i420 = fourCharCode('y', '4', '2', '0'),            // Y, Cb and Cr planes
};

inline std::string fourCharCodeText(PixelFormat format) { return fourCharCodeText(std::uint32_t(format)); }

constexpr bool isNv12(PixelFormat format) {
  return format == PixelFormat::nv12VideoRange || format == PixelFormat::nv12FullRange;
}

// Where one plane lies in a buffer's bytes. `width` counts the plane's samples per row (a CbCr pair
// is one sample of the NV12 chroma plane), `bytesPerRow` the distance between row starts.
struct PlaneLayout {
  std::int64_t offset = 0;
  std::int64_t bytesPerRow = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  friend bool operator==(const PlaneLayout&, const PlaneLayout&) = default;
};

// A read-only window onto one plane. Row r starts at data + r * bytesPerRow; each row holds `width`
// samples of `bytesPerSample` bytes, all inside the buffer.
struct PlaneView {
  const std::uint8_t* data = nullptr;
  std::int64_t bytesPerRow = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t bytesPerSample = 1;
};

struct MutablePlaneView {
  std::uint8_t* data = nullptr;
  std::int64_t bytesPerRow = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t bytesPerSample = 1;
  operator PlaneView() const { return {data, bytesPerRow, width, height, bytesPerSample}; }
};

// A planes layout that does not fit its bytes, or a geometry that cannot be built.
class PixelBufferError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

inline constexpr int kMaximumPlaneCount = 3;
// Fixed room for the planes, so that making a picture allocates nothing beyond its bytes.
using PlaneLayouts = std::array<PlaneLayout, kMaximumPlaneCount>;

// How many planes a format has, and bytes per sample of plane `index`.
int planeCount(PixelFormat format);
int bytesPerSample(PixelFormat format, int planeIndex);

// The tightly packed layout of a `width` x `height` picture (chroma sizes rounded up), and its byte
// count; throws PixelBufferError when the size is not positive or does not fit in 64 bits.
PlaneLayouts packedLayout(PixelFormat format, std::int32_t width, std::int32_t height);
std::int64_t packedByteCount(PixelFormat format, std::int32_t width, std::int32_t height);

// An immutable picture: format, size and planes over one shared ByteBuffer. A value: copies share
// the pixels (reference-counted) and may cross threads; nobody writes to them. Built by wrap(),
// which checks every plane against the bytes, or by freezing a MutablePixelBuffer.
class PixelBuffer {
 public:
  // Wraps bytes from outside. Every plane must lie inside `bytes`: offset + (height - 1) *
  // bytesPerRow + the longer of bytesPerRow and the row's sample bytes, computed in checked 64-bit
  // arithmetic. Throws PixelBufferError otherwise; no byte is read.
  static PixelBuffer wrap(PixelFormat format, std::int32_t width, std::int32_t height, ByteBuffer bytes,
                          std::vector<PlaneLayout> planes);

  PixelFormat format() const noexcept { return format_; }
  std::uint32_t pixelFormatType() const noexcept { return std::uint32_t(format_); }
  std::int32_t width() const noexcept { return width_; }
  std::int32_t height() const noexcept { return height_; }
  int planeCount() const noexcept { return planeCount_; }
  std::span<const PlaneLayout> planes() const noexcept { return {planes_.data(), std::size_t(planeCount_)}; }
  // Plane `index`; index must be below planeCount().
  PlaneView plane(int index) const;
  const ByteBuffer& bytes() const noexcept { return bytes_; }

  // Same storage (the same picture, not a copy of it).
  bool sharesPixelsWith(const PixelBuffer& other) const noexcept { return bytes_.sharesStorageWith(other.bytes_); }

 private:
  friend class MutablePixelBuffer;
  PixelBuffer(PixelFormat format, std::int32_t width, std::int32_t height, ByteBuffer bytes,
              const PlaneLayouts& planes, int planeCount);

  PixelFormat format_;
  std::int32_t width_;
  std::int32_t height_;
  ByteBuffer bytes_;
  PlaneLayouts planes_;
  int planeCount_;
};

// A packed picture being written by its one owner; freeze() hands it to readers. Move-only.
class MutablePixelBuffer {
 public:
  // A fresh zero-filled packed picture; throws PixelBufferError for an unusable size.
  MutablePixelBuffer(PixelFormat format, std::int32_t width, std::int32_t height);
  // A packed picture in `block`, which must hold packedByteCount(format, width, height) bytes.
  MutablePixelBuffer(PixelFormat format, std::int32_t width, std::int32_t height, WritableBlock block);

  PixelFormat format() const noexcept { return format_; }
  std::int32_t width() const noexcept { return width_; }
  std::int32_t height() const noexcept { return height_; }
  int planeCount() const noexcept { return planeCount_; }
  MutablePlaneView plane(int index);

  PixelBuffer freeze() &&;

 private:
  PixelFormat format_;
  std::int32_t width_;
  std::int32_t height_;
  WritableBlock block_;
  PlaneLayouts planes_;
  int planeCount_;
};

// Packed pictures of one geometry, reused once nobody holds them. Thread-safe. Bounded: at most
// `maximumLive` pictures exist at once and acquire() refuses beyond that.
class PixelBufferPool {
 public:
  PixelBufferPool(PixelFormat format, std::int32_t width, std::int32_t height, std::size_t maximumLive,
                  std::size_t minimumKept = 0);

  std::optional<MutablePixelBuffer> acquire();

  PixelFormat format() const noexcept { return format_; }
  std::int32_t width() const noexcept { return width_; }
  std::int32_t height() const noexcept { return height_; }
  bool matches(PixelFormat format, std::int32_t width, std::int32_t height) const noexcept {
    return format == format_ && width == width_ && height == height_;
  }
  std::uint64_t allocationCount() const { return blocks_.allocationCount(); }
  std::size_t inUseCount() const { return blocks_.inUseCount(); }

 private:
  PixelFormat format_;
  std::int32_t width_;
  std::int32_t height_;
  BufferPool blocks_;
};

}  // namespace orvina::platform

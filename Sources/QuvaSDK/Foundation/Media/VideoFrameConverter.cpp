/*
 * Crops, scales and, if asked, turns a pixel buffer into a tightly packed NV12 or BGRA frame. A
 * conversion validates the sizes and layout, chooses a centred crop, scales it into a pooled block
 * and, for any rotation but 0, turns that into a second block; the last block is frozen and
 * becomes the frame's bytes. Validation must come first, because the crop divides by the sizes and
 * the plane views narrow them to 32 bits. Calls share only the buffer pool, which has its own
 * mutex.
 */
#include "QuvaSDK/Foundation/Media/VideoFrameConverter.h"

#include "Platform/Media/CheckedMath.h"
#include "QuvaSDK/Foundation/Errors/QuvaError.h"
#include "QuvaSDK/Foundation/Media/MediaErrorMessages.h"

#include <cmath>
#include <new>

namespace quva {

namespace pixel_ops = orvina::platform::pixel_ops;
using orvina::platform::checkedMultiply;
using orvina::platform::MutablePlaneView;
using orvina::platform::PixelFormat;
using orvina::platform::PlaneView;
using orvina::platform::QuarterTurns;
using orvina::platform::WritableBlock;

namespace {

[[noreturn]] void mediaError(std::string_view message) {
  throw QuvaError(QuvaErrorCode::mediaError, std::string(message));
}

// Rounds down to an even number, below zero too: 7 gives 6 and -3 gives -4, because the second
// remainder turns C++'s -1 into 1.
std::int64_t evenDown(std::int64_t value) { return value - (value % 2 + 2) % 2; }

// Gives 0 to 3, so 270 degrees becomes 3; the cast relies on QuarterTurns being numbered by its
// count of turns.
QuarterTurns quarterTurns(VideoRotation rotation) { return QuarterTurns(degrees(rotation) / 90); }

bool turnsSideways(VideoRotation rotation) {
  return rotation == VideoRotation::rotation90 || rotation == VideoRotation::rotation270;
}

// A packed picture in a block: NV12 (luma then interleaved chroma) or BGRA.
struct PackedPicture {
  WritableBlock block;
  std::int64_t width;
  std::int64_t height;

  // Rows carry no padding, so the stride equals the width.
  MutablePlaneView luma() { return {block.data(), width, std::int32_t(width), std::int32_t(height), 1}; }
  // Chroma follows the luma bytes directly. Half as many samples of two bytes each make a row as
  // long as a luma row, hence the same stride. At 1280 x 720 it starts at byte 921600 and holds
  // 640 x 360 pairs.
  MutablePlaneView chroma() {
    return {block.data() + width * height, width, std::int32_t(width / 2), std::int32_t(height / 2), 2};
  }
  MutablePlaneView bgra() { return {block.data(), width * 4, std::int32_t(width), std::int32_t(height), 4}; }
};

// Both planes are windows on one frozen block: a 4 x 2 picture has luma at bytes 0 to 7 and chroma
// at 8 to 11. The frame says rotation0 because any turn is already in the pixels, and a consumer
// would otherwise apply it twice.
VideoFrame nv12Frame(PackedPicture picture, std::int64_t timestampUs) {
  const std::int64_t pixels = picture.width * picture.height;
  const auto format = VideoFormat{picture.width, picture.height, VideoPixelFormat::nv12};
  auto bytes = std::move(picture.block).freeze();
  VideoFramePlanes planes;
  planes.emplace_back(bytes, picture.width, 0, pixels);
  planes.emplace_back(std::move(bytes), picture.width, pixels, pixels / 2);
  return VideoFrame(format, timestampUs, VideoRotation::rotation0, std::move(planes));
}

VideoFrame bgraFrame(PackedPicture picture, std::int64_t timestampUs) {
  const auto format = VideoFormat{picture.width, picture.height, VideoPixelFormat::bgra};
  const std::int64_t length = picture.width * picture.height * 4;
  VideoFramePlanes planes;
  planes.emplace_back(std::move(picture.block).freeze(), picture.width * 4, 0, length);
  return VideoFrame(format, timestampUs, VideoRotation::rotation0, std::move(planes));
}

}  // namespace

// All four sizes must be positive. For a 1920 x 1080 source and a 720 x 1280 target the aspect is
// 0.5625, so the width is 607.5, rounded down to 606; the 1314 spare columns put x at 657, rounded
// down to 656, and the full height is kept.
CropRect centerCrop(std::int64_t sourceWidth, std::int64_t sourceHeight, std::int64_t targetWidth,
                    std::int64_t targetHeight) {
  const double targetAspect = double(targetWidth) / double(targetHeight);
  const double sourceAspect = double(sourceWidth) / double(sourceHeight);
  std::int64_t width = sourceWidth;
  std::int64_t height = sourceHeight;
  const auto evenAtLeastTwo = [](double value) {
    const auto even = evenDown(std::int64_t(std::floor(value)));
    // Results below 4 become 2, so an extreme aspect ratio never yields an empty crop.
    return even < 4 ? std::int64_t(2) : even;
  };
  // At most one side shrinks: a narrower target cuts the width, a wider one the height, and equal
  // aspects keep the whole source.
  if (targetAspect < sourceAspect) {
    width = evenAtLeastTwo(targetAspect * double(sourceHeight));
  } else if (targetAspect > sourceAspect) {
    height = evenAtLeastTwo(double(sourceWidth) / targetAspect);
  }
  // An even origin lets an NV12 crop start on a whole chroma pair, as one pair covers two pixels
  // each way. Spare space of 3 gives 0, so the crop may sit slightly left of or above the exact
  // centre.
  const auto origin = [](std::int64_t free) {
    const auto even = evenDown(std::int64_t(std::floor(double(free) * 0.5)));
    return even < 2 ? std::int64_t(0) : even;
  };
  return {std::int32_t(origin(sourceWidth - width)), std::int32_t(origin(sourceHeight - height)),
          std::int32_t(width), std::int32_t(height)};
}

WritableBlock FrameBufferPool::acquire(std::size_t byteCount) {
  std::lock_guard lock(mutex_);
  if (!pool_ || pool_->blockSize() != byteCount) {
    // Carries the old pool's count over, so the total does not drop when the pool is replaced.
    // Requests that alternate between two sizes replace it at each change.
    if (pool_) retiredAllocations_ += pool_->allocationCount();
    pool_ = std::make_unique<orvina::platform::BufferPool>(byteCount, maximumLive_);
  }
  if (auto block = pool_->acquire()) return std::move(*block);
  // Counted here because the pool has no part in this block.
  ++unpooledAllocations_;
  return WritableBlock(byteCount);
}

std::uint64_t FrameBufferPool::allocationCount() const {
  std::lock_guard lock(mutex_);
  return retiredAllocations_ + unpooledAllocations_ + (pool_ ? pool_->allocationCount() : 0);
}

// Chooses by the buffer's format alone; the chosen method does all size and layout checks.
VideoFrame VideoFrameConverter::convert(const PixelBuffer& buffer, std::int64_t outputWidth,
                                        std::int64_t outputHeight, VideoRotation rotation,
                                        std::int64_t timestampUs) {
  if (orvina::platform::isNv12(buffer.format())) {
    return convertNV12(buffer, outputWidth, outputHeight, rotation, timestampUs);
  }
  if (buffer.format() == PixelFormat::bgra) {
    return convertBGRA(buffer, outputWidth, outputHeight, rotation, timestampUs);
  }
  mediaError(media_messages::kNotNv12);
}

VideoFrame VideoFrameConverter::convertNV12(const PixelBuffer& buffer, std::int64_t w, std::int64_t h,
                                            VideoRotation rotation, std::int64_t timestampUs) {
  // Repeats the format test because NV12VideoFrameConverter calls this method directly.
  if (!orvina::platform::isNv12(buffer.format()) || buffer.planeCount() != 2) mediaError(media_messages::kNotNv12);
  const std::int64_t sourceWidth = buffer.width();
  const std::int64_t sourceHeight = buffer.height();
  const auto luma = buffer.plane(0);
  const auto chroma = buffer.plane(1);
  // The smallest side accepted is 2; an odd side could not be halved for the chroma plane.
  const auto positiveEven = [](std::int64_t value) { return value >= 1 && value % 2 == 0; };
  // Each side below 2^31 keeps every plane offset and length well inside 64 bits.
  const bool outputFits = w <= INT32_MAX && h <= INT32_MAX;
  // Planes may be larger than the picture, but not smaller. Chroma sizes count pairs, hence the
  // halves.
  if (!positiveEven(sourceWidth) || !positiveEven(sourceHeight) || !positiveEven(w) || !positiveEven(h) ||
      !outputFits || luma.width < sourceWidth || luma.height < sourceHeight || chroma.width < sourceWidth / 2 ||
      chroma.height < sourceHeight / 2) {
    mediaError(media_messages::kNv12DimensionsInvalid);
  }
  // A chroma row holds sourceWidth / 2 pairs of two bytes, so it needs as many bytes as a luma
  // row.
  if (luma.bytesPerRow < sourceWidth || chroma.bytesPerRow < sourceWidth) {
    mediaError(media_messages::kNv12PlaneLayoutInvalid);
  }
  // Turned a quarter, the picture before the turn has the output's sides swapped.
  const std::int64_t pw = turnsSideways(rotation) ? h : w;
  const std::int64_t ph = turnsSideways(rotation) ? w : h;
  // One byte of luma per pixel plus half a byte of chroma: 1280 x 720 needs 1382400. Swapping the
  // sides leaves the count unchanged, so the scaled and turned blocks have the same size and the
  // pool is not replaced between them.
  const std::size_t byteCount = std::size_t(w * h + (w * h) / 2);
  const auto crop = centerCrop(sourceWidth, sourceHeight, pw, ph);
  // The views take the picture's size rather than the plane's, which leaves padding out, but keep
  // the source's own row stride.
  const PlaneView sourceLuma{luma.data, luma.bytesPerRow, std::int32_t(sourceWidth), std::int32_t(sourceHeight), 1};
  const PlaneView sourceChroma{chroma.data, chroma.bytesPerRow, std::int32_t(sourceWidth / 2),
                               std::int32_t(sourceHeight / 2), 2};

  PackedPicture scaled{buffers_.acquire(byteCount), pw, ph};
  switch (pixel_ops::scaleNv12(sourceLuma, sourceChroma, crop, scaled.luma(), scaled.chroma())) {
    case pixel_ops::Nv12Result::ok:
      break;
    case pixel_ops::Nv12Result::lumaFailed:
      // mediaError does not return, so control cannot fall into the next case.
      mediaError(media_messages::kNv12LumaScaleFailed);
    case pixel_ops::Nv12Result::chromaFailed:
      mediaError(media_messages::kNv12ChromaScaleFailed);
  }
  if (rotation == VideoRotation::rotation0) return nv12Frame(std::move(scaled), timestampUs);

  // The scaled block stays in use until the turn is done, so a turned frame needs two blocks at
  // once out of the pool's default of six.
  PackedPicture turned{buffers_.acquire(byteCount), w, h};
  switch (pixel_ops::rotateNv12(scaled.luma(), scaled.chroma(), quarterTurns(rotation), turned.luma(),
                                turned.chroma())) {
    case pixel_ops::Nv12Result::ok:
      break;
    case pixel_ops::Nv12Result::lumaFailed:
      mediaError(media_messages::kNv12LumaRotateFailed);
    case pixel_ops::Nv12Result::chromaFailed:
      mediaError(media_messages::kNv12ChromaRotateFailed);
  }
  return nv12Frame(std::move(turned), timestampUs);
}

VideoFrame VideoFrameConverter::convertBGRA(const PixelBuffer& buffer, std::int64_t w, std::int64_t h,
                                            VideoRotation rotation, std::int64_t timestampUs) {
  const std::int64_t sourceWidth = buffer.width();
  const std::int64_t sourceHeight = buffer.height();
  // The checked products are empty on overflow; the test below rejects that before either one is
  // dereferenced.
  const auto rowBytes = checkedMultiply(sourceWidth, 4);
  const auto pixels = checkedMultiply(w, h);
  const auto outputBytes = pixels ? checkedMultiply(*pixels, 4) : std::nullopt;
  // Plane 0 is read only from a BGRA buffer; any other format gets an empty view and is rejected
  // below.
  const auto source = buffer.format() == PixelFormat::bgra ? buffer.plane(0) : PlaneView{};
  // The output sides must be even here too, while the source may be odd. The rowBytes test has to
  // stay ahead of the comparison that dereferences it.
  if (buffer.format() != PixelFormat::bgra || sourceWidth < 1 || sourceHeight < 1 || w < 1 || h < 1 ||
      w % 2 != 0 || h % 2 != 0 || w > INT32_MAX || h > INT32_MAX || !rowBytes || !outputBytes ||
      source.bytesPerRow < *rowBytes || source.width < sourceWidth || source.height < sourceHeight) {
    mediaError(media_messages::kBgraLayoutInvalid);
  }
  // Read once through value_or: g++ 12 at -Os loses the check above and reports the optional's
  // payload as maybe uninitialized on every later dereference.
  const auto frameBytes = std::size_t(outputBytes.value_or(0));
  const std::int64_t pw = turnsSideways(rotation) ? h : w;
  const std::int64_t ph = turnsSideways(rotation) ? w : h;
  const auto crop = centerCrop(sourceWidth, sourceHeight, pw, ph);

  PackedPicture scaled{buffers_.acquire(frameBytes), pw, ph};
  if (!pixel_ops::scaleBgra(source, crop, scaled.bgra())) mediaError(media_messages::kBgraScaleFailed);
  if (rotation == VideoRotation::rotation0) return bgraFrame(std::move(scaled), timestampUs);

  // Held in an optional so that only the allocation sits inside the try while the picture remains
  // usable after it.
  std::optional<PackedPicture> turned;
  try {
    turned.emplace(PackedPicture{buffers_.acquire(frameBytes), w, h});
  } catch (const std::bad_alloc&) {
    mediaError(media_messages::kBgraRotateAllocationFailed);
  }
  if (!pixel_ops::rotateBgra(scaled.bgra(), quarterTurns(rotation), turned->bgra())) {
    mediaError(media_messages::kBgraRotateFailed);
  }
  return bgraFrame(std::move(*turned), timestampUs);
}

VideoFrame NV12VideoFrameConverter::convert(const PixelBuffer& buffer, std::int64_t outputWidth,
                                            std::int64_t outputHeight, VideoRotation rotation,
                                            std::int64_t timestampUs) {
  // Goes straight to convertNV12, so a BGRA buffer fails here instead of giving a bgra frame.
  return converter_.convertNV12(buffer, outputWidth, outputHeight, rotation, timestampUs);
}

}  // namespace quva

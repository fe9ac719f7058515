/*
 * Checks a preview frame's format, size and plane count, takes a picture from a pool, copies the
 * planes into it and returns it frozen. The pool is kept beside the format it was made for; the
 * two are set together and dropped together, so a stored format implies a usable pool. Plane
 * bounds are checked at copy time, after a picture has been taken.
 */
#include "QuvaSDK/Render/LocalPreviewPixelBuffer.h"

#include "Platform/Media/CheckedMath.h"
#include "QuvaSDK/Foundation/Errors/QuvaError.h"
#include "QuvaSDK/Render/RenderErrorMessages.h"

#include <cstring>

namespace quva {

namespace {

using orvina::platform::checkedAdd;
using orvina::platform::checkedMultiply;
using orvina::platform::MutablePixelBuffer;
using orvina::platform::PixelBufferPool;
using orvina::platform::PixelFormat;

// Pictures the display layer may still hold while the next one is packed.
constexpr std::size_t kPoolPictures = 6;

[[noreturn]] void invalidFrame() { throw QuvaError(QuvaErrorCode::mediaError, std::string(render_messages::kInvalidPreviewFrame)); }

void require(bool condition) {
  if (!condition) invalidFrame();
}

PixelFormat pictureFormat(VideoPixelFormat format) {
  switch (format) {
    case VideoPixelFormat::nv12:
      return PixelFormat::nv12VideoRange;
    case VideoPixelFormat::bgra:
      return PixelFormat::bgra;
    default:
      invalidFrame();
  }
}

}  // namespace

void copyPlane(const VideoFramePlane& plane, std::int64_t rowByteCount, std::int64_t rowCount,
               const orvina::platform::MutablePlaneView& destination) {
  require(destination.data != nullptr && rowByteCount > 0 && rowCount > 0);
  // Either side may pad its rows, so a stride may exceed the bytes copied per row but not fall
  // short of them.
  require(plane.stride() >= rowByteCount && destination.bytesPerRow >= rowByteCount);
  require(destination.height >= rowCount);
  const auto span = checkedMultiply(rowCount, plane.stride());
  // The last row must carry its full stride too: 1080 rows at stride 2048 need 2211840 bytes, even
  // when 1920 bytes of each row are copied.
  require(span.has_value() && plane.byteLength() >= *span);
  const auto end = checkedAdd(plane.byteOffset(), *span);
  require(end.has_value() && *end <= std::int64_t(plane.data().size()));

  const std::uint8_t* source = plane.data().bytes().data() + plane.byteOffset();
  // Without padding on either side the rows are contiguous and one copy takes them all. Otherwise
  // the row loop skips the source's padding and leaves the destination's untouched.
  if (rowByteCount == plane.stride() && rowByteCount == destination.bytesPerRow) {
    std::memcpy(destination.data, source, std::size_t(*span));
    return;
  }
  for (std::int64_t row = 0; row < rowCount; ++row) {
    std::memcpy(destination.data + row * destination.bytesPerRow, source + row * plane.stride(),
                std::size_t(rowByteCount));
  }
}

PixelBuffer LocalPreviewPixelBuffers::make(const VideoFrame& frame) {
  const auto& format = frame.format();
  const PixelFormat type = pictureFormat(format.pixelFormat);
  const auto& planes = frame.planes();
  if (type == PixelFormat::bgra) {
    require(format.height > 0 && format.width >= 1 && planes.size() == 1);
    require(checkedMultiply(format.width, 4).has_value());
  } else {
    // nv12 stores chroma at half size in both directions, so an odd width or height would leave
    // half a chroma sample.
    require(format.width > 0 && format.height > 0 && format.width % 2 == 0 && format.height % 2 == 0);
    require(planes.size() == 2);
  }
  // The pool takes 32-bit sizes; this bound keeps the casts below from changing the value.
  require(format.width <= INT32_MAX && format.height <= INT32_MAX);

  if (!pool_ || format_ != format) {
    try {
      pool_ = std::make_unique<PixelBufferPool>(type, std::int32_t(format.width), std::int32_t(format.height),
                                                kPoolPictures);
    } catch (const std::exception&) {
      // With both gone, the next frame of any format makes a pool afresh instead of meeting one
      // left from an earlier format.
      pool_.reset();
      format_.reset();
      invalidFrame();
    }
    format_ = format;
    ++poolsMade_;
  }
  auto picture = pool_->acquire();
  require(picture.has_value());
  if (type == PixelFormat::bgra) {
    copyPlane(planes[0], format.width * 4, format.height, picture->plane(0));
  } else {
    copyPlane(planes[0], format.width, format.height, picture->plane(0));
    // Chroma rows are as long as luma rows, one Cb and one Cr byte per two pixels, but half as
    // many: 1280x720 copies 720 rows of 1280 bytes, then 360.
    copyPlane(planes[1], format.width, format.height / 2, picture->plane(1));
  }
  return std::move(*picture).freeze();
}

// Leaves poolsMade_ alone, so the count runs on across resets.
void LocalPreviewPixelBuffers::reset() {
  pool_.reset();
  format_.reset();
}

}  // namespace quva

/*
 * Maps the frame enums to and from their text or degree values, and checks planes and frames as
 * they are constructed. Each reverse lookup walks its kAll array and compares against the forward
 * mapping, so the two directions agree. A constructor throws on bad input, which lets
 * VideoFramePlane::bytes() slice its buffer without checking again.
 */
#include "QuvaSDK/Foundation/Media/VideoFrame.h"

#include "Platform/Media/CheckedMath.h"
#include "QuvaSDK/Foundation/Errors/QuvaError.h"
#include "QuvaSDK/Foundation/Media/MediaErrorMessages.h"

namespace quva {

namespace {

// Indexed by the enumerator's value, so the order must match VideoPixelFormat; a format added
// there needs its text at the same position here, or rawValue reads the wrong entry or past the
// end.
constexpr std::array<std::string_view, 6> kPixelFormatTexts = {"i420", "nv12", "nv21", "rgba", "bgra", "argb"};
constexpr std::array<std::string_view, 2> kContentModeTexts = {"fit", "fill"};

[[noreturn]] void invalid(std::string_view message) {
  throw QuvaError(QuvaErrorCode::invalidConfiguration, std::string(message));
}

}  // namespace

std::string_view rawValue(VideoPixelFormat format) { return kPixelFormatTexts[std::size_t(format)]; }

std::optional<VideoPixelFormat> videoPixelFormatFromRawValue(std::string_view text) {
  for (auto format : kAllVideoPixelFormats) {
    if (rawValue(format) == text) return format;
  }
  return std::nullopt;
}

// Matches exact angles and does not wrap: 360 and -90 both give nullopt.
std::optional<VideoRotation> videoRotationFromDegrees(int value) {
  for (auto rotation : kAllVideoRotations) {
    if (degrees(rotation) == value) return rotation;
  }
  return std::nullopt;
}

std::string_view rawValue(VideoContentMode mode) { return kContentModeTexts[std::size_t(mode)]; }

std::optional<VideoContentMode> videoContentModeFromRawValue(std::string_view text) {
  for (auto mode : kAllVideoContentModes) {
    if (rawValue(mode) == text) return mode;
  }
  return std::nullopt;
}

VideoFramePlane::VideoFramePlane(ByteBuffer data, std::int64_t stride, std::int64_t byteOffset,
                                 std::optional<std::int64_t> byteLength)
    : data_(std::move(data)), stride_(stride), byteOffset_(byteOffset), byteLength_(0) {
  const auto size = std::int64_t(data_.size());
  // An offset inside a non-empty buffer leaves a default length of at least 1.
  if (size == 0 || byteOffset < 0 || byteOffset >= size) invalid(media_messages::kPlaneRangeInvalid);
  const std::int64_t length = byteLength.value_or(size - byteOffset);
  // The checked sum keeps a huge length from wrapping round to a small end. With 100 bytes and
  // offset 40, the default length 60 ends at 100 and passes, while 61 is rejected.
  const auto end = orvina::platform::checkedAdd(byteOffset, length);
  if (length < 1 || !end || *end > size) invalid(media_messages::kPlaneRangeInvalid);
  if (stride < 1) invalid(media_messages::kPlaneStrideInvalid);
  byteLength_ = length;
}

VideoFrame::VideoFrame(VideoFormat format, std::int64_t timestampUs, VideoRotation rotation,
                       VideoFramePlanes planes, std::optional<std::string> bufferReuseID)
    : bufferReuseID_(std::move(bufferReuseID)), format_(format), timestampUs_(timestampUs), rotation_(rotation),
      planes_(std::move(planes)) {
  if (timestampUs < 0) invalid(media_messages::kFrameTimestampNegative);
  // Tests the member, because the parameter has already been moved from.
  if (planes_.empty()) invalid(media_messages::kFrameWithoutPlanes);
}

}  // namespace quva

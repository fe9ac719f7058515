#pragma once

#include "Platform/Media/ByteBuffer.h"
#include "Platform/Media/MediaTime.h"
#include "Platform/Media/PixelBuffer.h"

#include <boost/container/small_vector.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quva {

using orvina::platform::ByteBuffer;
using orvina::platform::MediaTime;
using orvina::platform::PixelBuffer;

// The pixel layouts a frame can name. Only nv12 and bgra are produced; the others are values only.
enum class VideoPixelFormat { i420, nv12, nv21, rgba, bgra, argb };
inline constexpr std::array<VideoPixelFormat, 6> kAllVideoPixelFormats = {
    VideoPixelFormat::i420, VideoPixelFormat::nv12, VideoPixelFormat::nv21,
    VideoPixelFormat::rgba, VideoPixelFormat::bgra, VideoPixelFormat::argb};
std::string_view rawValue(VideoPixelFormat format);
std::optional<VideoPixelFormat> videoPixelFormatFromRawValue(std::string_view text);

// Clockwise turns still to be applied by a consumer; the value is the angle in degrees.
enum class VideoRotation { rotation0 = 0, rotation90 = 90, rotation180 = 180, rotation270 = 270 };
inline constexpr std::array<VideoRotation, 4> kAllVideoRotations = {
    VideoRotation::rotation0, VideoRotation::rotation90, VideoRotation::rotation180, VideoRotation::rotation270};
constexpr int degrees(VideoRotation rotation) { return int(rotation); }
std::optional<VideoRotation> videoRotationFromDegrees(int degrees);

// How a picture fills a surface: whole and letterboxed (fit), or covering it and cropped (fill).
enum class VideoContentMode { fit, fill };
inline constexpr std::array<VideoContentMode, 2> kAllVideoContentModes = {VideoContentMode::fit,
                                                                          VideoContentMode::fill};
std::string_view rawValue(VideoContentMode mode);
std::optional<VideoContentMode> videoContentModeFromRawValue(std::string_view text);

struct VideoFormat {
  std::int64_t width = 0;
  std::int64_t height = 0;
  VideoPixelFormat pixelFormat = VideoPixelFormat::nv12;
  friend bool operator==(const VideoFormat&, const VideoFormat&) = default;
};

// One plane of a frame: a window of `byteLength` bytes at `byteOffset` into a shared byte buffer.
// An immutable value; any thread.
class VideoFramePlane {
 public:
  // Without `byteLength` the plane runs to the end of `data`. Throws QuvaError
  // "INVALID_CONFIGURATION" when the window does not lie inside `data` or the stride is not positive.
  VideoFramePlane(ByteBuffer data, std::int64_t stride, std::int64_t byteOffset,
                  std::optional<std::int64_t> byteLength = std::nullopt);

  const ByteBuffer& data() const noexcept { return data_; }
  std::int64_t stride() const noexcept { return stride_; }
  std::int64_t byteOffset() const noexcept { return byteOffset_; }
  std::int64_t byteLength() const noexcept { return byteLength_; }
  // The plane's own bytes.
  std::span<const std::uint8_t> bytes() const noexcept {
    return data_.bytes().subspan(std::size_t(byteOffset_), std::size_t(byteLength_));
  }

  friend bool operator==(const VideoFramePlane&, const VideoFramePlane&) = default;

 private:
  ByteBuffer data_;
  std::int64_t stride_;
  std::int64_t byteOffset_;
  std::int64_t byteLength_;
};

// Room for three planes inside the frame, so that building one allocates nothing.
using VideoFramePlanes = boost::container::small_vector<VideoFramePlane, 3>;

// One local video frame. An immutable value that shares its pixel bytes; any thread.
class VideoFrame {
 public:
  // Throws QuvaError "INVALID_CONFIGURATION" for a negative timestamp or no planes. The planes are
  // not checked against the format: consumers do that.
  VideoFrame(VideoFormat format, std::int64_t timestampUs, VideoRotation rotation, VideoFramePlanes planes,
             std::optional<std::string> bufferReuseID = std::nullopt);

  const std::optional<std::string>& bufferReuseID() const noexcept { return bufferReuseID_; }
  const VideoFormat& format() const noexcept { return format_; }
  std::int64_t timestampUs() const noexcept { return timestampUs_; }
  VideoRotation rotation() const noexcept { return rotation_; }
  const VideoFramePlanes& planes() const noexcept { return planes_; }

  friend bool operator==(const VideoFrame&, const VideoFrame&) = default;

 private:
  std::optional<std::string> bufferReuseID_;
  VideoFormat format_;
  std::int64_t timestampUs_;
  VideoRotation rotation_;
  VideoFramePlanes planes_;
};

// One decoded remote frame; the pixel buffer is shared, not copied. Any thread.
class RealtimeVideoFrame {
 public:
  RealtimeVideoFrame(PixelBuffer pixelBuffer, MediaTime presentationTimeStamp, MediaTime duration)
      : pixelBuffer_(std::move(pixelBuffer)), presentationTimeStamp_(presentationTimeStamp), duration_(duration) {}

  const PixelBuffer& pixelBuffer() const noexcept { return pixelBuffer_; }
  MediaTime presentationTimeStamp() const noexcept { return presentationTimeStamp_; }
  MediaTime duration() const noexcept { return duration_; }

 private:
  PixelBuffer pixelBuffer_;
  MediaTime presentationTimeStamp_;
  MediaTime duration_;
};

// One 10 ms packet of local audio for the RTC engine: 480 mono signed 16-bit little-endian samples
// at 48 kHz (960 bytes), and its time in microseconds.
struct AudioFrame {
  static constexpr int kSampleRate = 48'000;
  static constexpr int kSamplesPerFrame = 480;
  static constexpr int kByteCount = kSamplesPerFrame * 2;

  ByteBuffer data;
  std::int64_t timestampUs = 0;
  friend bool operator==(const AudioFrame&, const AudioFrame&) = default;
};

}  // namespace quva

/*
 * Carries virtual camera failures as exceptions with a fixed text code, so that callers can tell
 * the cases apart without parsing a message.
 */
#pragma once

#include <stdexcept>
#include <string>

namespace orvina::video {

// A virtual camera failure; `code` is one of the texts below.
class MediaFailure : public std::runtime_error {
 public:
  // The base class is initialised before code_, so it copies the text while the parameter is still
  // intact and the move comes second. what() and code() therefore give the same text.
  explicit MediaFailure(std::string code) : std::runtime_error(code), code_(std::move(code)) {}
  // The reference is valid only as long as the exception object.
  const std::string& code() const noexcept { return code_; }

 private:
  std::string code_;
};

namespace media_failure {
inline constexpr const char* kFormatFailed = "camera_format_failed";
inline constexpr const char* kEnumerationFailed = "camera_enumeration_failed";
inline constexpr const char* kPacketInvalid = "camera_packet_invalid";
inline constexpr const char* kSampleFailed = "camera_sample_failed";
inline constexpr const char* kFormatUnsupported = "camera_format_unsupported";
inline constexpr const char* kQueueFailed = "camera_queue_failed";
inline constexpr const char* kStartFailed = "camera_start_failed";
inline constexpr const char* kNotRegistered = "camera_not_registered";
inline constexpr const char* kSinkMissing = "camera_sink_missing";
inline constexpr const char* kPoolFailed = "camera_pool_failed";
inline constexpr const char* kPixelAllocationFailed = "camera_pixel_allocation_failed";
}  // namespace media_failure

}  // namespace orvina::video

#pragma once

#include <string_view>

// The exact texts of the external video input's errors.
namespace quva::external_messages {

// The frame sink ("MEDIA_ERROR"); the prefixes are followed by the failure's description.
inline constexpr std::string_view kFrameFailedPrefix = "External video frame failed: ";
inline constexpr std::string_view kSourceFailedPrefix = "External video source failed: ";
inline constexpr std::string_view kDimensionsMismatch = "External frame dimensions must match source.videoFormat";
inline constexpr std::string_view kPixelFormatUnsupported =
    "External video requires NV12 video-range (420v) or BGRA pixels";

// The external video controller.
inline constexpr std::string_view kAlreadyBound =
    "Stop the current external video stream before creating another one";                        // INVALID_CONFIGURATION
inline constexpr std::string_view kFailedDuringSetup = "External video source failed during setup";  // MEDIA_ERROR
inline constexpr std::string_view kBindingCancelled = "External video binding was cancelled";         // CANCELLED
inline constexpr std::string_view kViewRequired =
    "External video tracks require an QuvaRealtimeVideoView";  // INVALID_CONFIGURATION

}  // namespace quva::external_messages

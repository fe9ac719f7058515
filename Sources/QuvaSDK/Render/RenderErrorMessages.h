#pragma once

#include <string_view>

// The exact texts of the render area's errors and log titles.
namespace quva::render_messages {

// First remote frame wait ("CANCELLED", "RTC_ERROR", "TIMEOUT").
inline constexpr std::string_view kFirstFrameWaitCancelled = "Remote video first frame wait was cancelled";
inline constexpr std::string_view kRemoteVideoStreamUnavailable = "Remote video stream is unavailable";
inline constexpr std::string_view kFirstFrameTimedOut = "Remote video first frame timed out";

// Attaching a view to the remote track ("INVALID_CONFIGURATION").
inline constexpr std::string_view kRemoteTrackNeedsRealtimeView = "Remote tracks require an QuvaRealtimeVideoView";

// Frame interpolation ("FRAME_INTERPOLATION_UNSUPPORTED": the prefix, then " on this device" or
// " for <width> × <height> video"; "MEDIA_ERROR": the prefix, then the failure's description).
inline constexpr std::string_view kInterpolationUnavailablePrefix = "Frame interpolation is unavailable";
inline constexpr std::string_view kInterpolationFailedPrefix = "Frame interpolation failed: ";

// The log record of a pipeline that switched interpolation off.
inline constexpr std::string_view kInterpolationDisabledTitle = "插帧已降级 (Frame Interpolation Disabled)";

// Local preview frames the view cannot show ("MEDIA_ERROR"), and the log title of such a frame.
inline constexpr std::string_view kInvalidPreviewFrame = "Video preview frame is invalid";
inline constexpr std::string_view kDisplayLocalFrameFailedTitle = "显示本地视频帧失败 (Failed to Display Local Video Frame)";

}  // namespace quva::render_messages

#pragma once

#include <string_view>

// Titles of the camera capture back-ends' records (category "Media").
namespace quva::media_log {

inline constexpr std::string_view kCameraFrameProcessingFailed = "摄像头帧处理失败 (Camera Frame Processing Failed)";
// The whole one-line record is this text followed by the error's description.
inline constexpr std::string_view kStopEngineCameraFailedPrefix = "Failed to stop RTC camera capture: ";

}  // namespace quva::media_log

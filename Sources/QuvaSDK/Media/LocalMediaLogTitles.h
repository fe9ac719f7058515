#pragma once

#include <string_view>

// Titles of local media's records: the camera and media controllers (category "Realtime"), the
// external video controller (category "Media") and interaction sampling (category "Interaction").
namespace quva::local_media_log {

inline constexpr std::string_view kStopMicrophoneFailed = "停止麦克风采集失败 (Failed to Stop Microphone Capture)";
inline constexpr std::string_view kAwaitOperationFailed =
    "等待本地媒体操作结束失败 (Failed to Await Local Media Operation Completion)";
inline constexpr std::string_view kStopExternalAudioFailed =
    "停止 RTC 外部音频源失败 (Failed to Stop RTC External Audio Source)";
inline constexpr std::string_view kDetachExternalPreviewFailed =
    "解除外部视频预览失败 (Failed to Detach External Video Preview)";
inline constexpr std::string_view kInteractionSendFailed =
    "发送交互轨迹失败，已丢弃当前采样帧 (Failed to Send Interaction Trajectory; Current Sample Dropped)";

}  // namespace quva::local_media_log

#pragma once

#include <string_view>

// Titles of the rendering failure record (category "Render"), written by
// logRenderingFailure (RenderingFailureLog.h) for the views and two neighbours. The last three are
// English only.
namespace quva::render_log {

inline constexpr std::string_view kAttachViewFailed = "绑定视频视图失败 (Failed to Attach Video View)";
inline constexpr std::string_view kDetachViewFailed = "解除视频视图失败 (Failed to Detach Video View)";
inline constexpr std::string_view kDisplayLocalFrameFailed = "显示本地视频帧失败 (Failed to Display Local Video Frame)";
inline constexpr std::string_view kUpdateNativePreviewFailed = "Failed to update native camera preview";
inline constexpr std::string_view kBindNativePreviewFailed = "Failed to bind native camera preview";
inline constexpr std::string_view kDetachNativePreviewFailed = "Failed to detach native camera preview";

}  // namespace quva::render_log

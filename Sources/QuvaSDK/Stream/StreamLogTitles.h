#pragma once

#include "QuvaSDK/Foundation/Logging/QuvaLogger.h"

#include <string_view>

// Titles and field labels of stream control's records: the room controller and its heartbeat
// (category "Room") and the stream controller (category "Stream").
namespace quva::stream_log {

inline constexpr std::string_view kOutboundRoomSignaling = "发送房间信令 (Outbound Room Signaling)";
inline constexpr LogLabel kContent{"内容：", "Content: "};
inline constexpr std::string_view kRoomHeartbeatFailed = "发送 RTC 房间心跳失败 (Failed to Send RTC Room Heartbeat)";

inline constexpr std::string_view kRollbackLocalVideoFailed =
    "回滚 RTC 本地视频发布失败 (Failed to Roll Back RTC Local Video Publication)";
inline constexpr std::string_view kClearRemoteStreamFailed =
    "清理 RTC 远端生成流失败 (Failed to Clean Up RTC Remote Generation Stream)";
inline constexpr std::string_view kUnsubscribeRemoteAudioFailed =
    "取消订阅 RTC 远端音频失败 (Failed to Unsubscribe from RTC Remote Audio)";
inline constexpr std::string_view kUnsubscribeRemoteVideoFailed =
    "取消订阅 RTC 远端视频失败 (Failed to Unsubscribe from RTC Remote Video)";
inline constexpr std::string_view kUnpublishLocalAudioFailed = "取消发布 RTC 本地音频失败 (Failed to Unpublish RTC Local Audio)";
inline constexpr std::string_view kUnpublishLocalVideoFailed = "取消发布 RTC 本地视频失败 (Failed to Unpublish RTC Local Video)";

}  // namespace quva::stream_log

/*
 * Supplies the bilingual constant text for RTC log records, holding Chinese and English together
 * in one string for a title but as two separate parts for a field label.
 */
#pragma once

#include "QuvaSDK/Foundation/Logging/QuvaLogger.h"

#include <string_view>

// Titles and field labels of the RTC layer's records (category "RTC").
namespace quva::rtc_log {

inline constexpr std::string_view kSendConfigurationFailed = "发送配置失败 (Failed to Send Configuration)";
inline constexpr std::string_view kEngineError = "声网 RTC 错误 (Agora RTC Error)";
inline constexpr std::string_view kUplinkStatistics = "视频上行统计 (Video Uplink Statistics)";
inline constexpr std::string_view kDownlinkStatistics = "视频下行统计 (Video Downlink Statistics)";

// Both parts of a label end in their own separator, so a value can follow directly: a full-width
// colon in Chinese, a colon and a space in English.
inline constexpr LogLabel kSendBitrate{"发送码率：", "Send Bitrate: "};
inline constexpr LogLabel kReceiveBitrate{"接收码率：", "Receive Bitrate: "};
inline constexpr LogLabel kCaptureFrameRate{"采集帧率：", "Capture Frame Rate: "};
inline constexpr LogLabel kEncodeFrameRate{"编码帧率：", "Encode Frame Rate: "};
inline constexpr LogLabel kSendFrameRate{"发送帧率：", "Send Frame Rate: "};
inline constexpr LogLabel kDecodeFrameRate{"解码帧率：", "Decode Frame Rate: "};
inline constexpr LogLabel kRenderFrameRate{"渲染帧率：", "Render Frame Rate: "};
inline constexpr LogLabel kPacketLoss{"视频丢包率：", "Video Packet Loss: "};
inline constexpr LogLabel kEndToEndDelay{"端到端时延：", "End-to-End Delay: "};

}  // namespace quva::rtc_log

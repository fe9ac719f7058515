#pragma once

#include <string_view>

// The texts of the realtime road's own errors and log records, compared verbatim by tests.
namespace quva::realtime_messages {

inline constexpr std::string_view kOperationCancelled = "Realtime operation was cancelled";
inline constexpr std::string_view kOperationInProgress = "Another realtime operation is in progress; wait for it to finish";

inline constexpr std::string_view kServiceErrorChinese = "实时服务错误";
inline constexpr std::string_view kServiceErrorEnglish = "Realtime Service Error";
inline constexpr std::string_view kStopGenerationFailedChinese = "停止实时生成失败";
inline constexpr std::string_view kStopGenerationFailedEnglish = "Failed to Stop Realtime Generation";
inline constexpr std::string_view kStopMicrophoneFailedChinese = "停止麦克风采集失败";
inline constexpr std::string_view kStopMicrophoneFailedEnglish = "Failed to Stop Microphone Capture";
inline constexpr std::string_view kDisconnectFailedChinese = "断开实时连接失败";
inline constexpr std::string_view kDisconnectFailedEnglish = "Failed to Disconnect Realtime";

}  // namespace quva::realtime_messages

namespace quva::realtime_messages {

inline constexpr std::string_view kContextRequired = "A realtime context is required for the first generation";

}  // namespace quva::realtime_messages

/*
 * Fixed texts for realtime errors and log records, held as views of string literals that last as
 * long as the program. Being inline constexpr, they can be included from several sources without
 * duplicate definitions. A caller that needs an owned string copies the view, as
 * operationCancelledError() does.
 */
#pragma once

#include <string_view>

// The texts of the realtime road's own errors and log records, compared verbatim by tests.
namespace quva::realtime_messages {

// The fallback of a lease that was invalidated without an error of its own.
inline constexpr std::string_view kOperationCancelled = "Realtime operation was cancelled";
inline constexpr std::string_view kOperationInProgress = "Another realtime operation is in progress; wait for it to finish";

// Texts ending in Chinese and English are pairs with one meaning; change both together.
inline constexpr std::string_view kServiceErrorChinese = "实时服务错误";
inline constexpr std::string_view kServiceErrorEnglish = "Realtime Service Error";
inline constexpr std::string_view kStopGenerationFailedChinese = "停止实时生成失败";
inline constexpr std::string_view kStopGenerationFailedEnglish = "Failed to Stop Realtime Generation";
inline constexpr std::string_view kStopMicrophoneFailedChinese = "停止麦克风采集失败";
inline constexpr std::string_view kStopMicrophoneFailedEnglish = "Failed to Stop Microphone Capture";
inline constexpr std::string_view kDisconnectFailedChinese = "断开实时连接失败";
inline constexpr std::string_view kDisconnectFailedEnglish = "Failed to Disconnect Realtime";


// Differs from kOperationCancelled only in "connection" for "operation", so the two can't be
// merged while tests compare them verbatim.
inline constexpr std::string_view kConnectionCancelled = "Realtime connection was cancelled";
inline constexpr std::string_view kIncompleteJoinInformation = "Session does not contain complete RTC join information";
// A complete sentence, unlike the next constant, which ends in a space so that a size can follow,
// as in "unavailable for 1280 × 720 video".
inline constexpr std::string_view kInterpolationUnavailableForTarget =
    "Frame interpolation is unavailable for the target size";
// Followed by "<width> × <height> video".
inline constexpr std::string_view kInterpolationUnavailableFor = "Frame interpolation is unavailable for ";

inline constexpr std::string_view kResetRemoteRenderingFailedChinese = "重置远端视频渲染失败";
inline constexpr std::string_view kResetRemoteRenderingFailedEnglish = "Failed to Reset Remote Video Rendering";
inline constexpr std::string_view kRollbackCloseFailedChinese = "连接回滚关闭会话失败";
inline constexpr std::string_view kRollbackCloseFailedEnglish = "Failed to Close Session During Connection Rollback";
inline constexpr std::string_view kAdaptiveQualityChinese = "自动调档";
inline constexpr std::string_view kAdaptiveQualityEnglish = "Adaptive Quality";
inline constexpr std::string_view kAdaptiveQualityFailedChinese = "自动调档失败";
inline constexpr std::string_view kAdaptiveQualityFailedEnglish = "Adaptive Quality Failed";

}  // namespace quva::realtime_messages

namespace quva::realtime_messages {

// A start without a context relies on a stored one, which a first generation doesn't have.
inline constexpr std::string_view kContextRequired = "A realtime context is required for the first generation";

}  // namespace quva::realtime_messages

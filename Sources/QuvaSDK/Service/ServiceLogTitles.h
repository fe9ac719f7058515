#pragma once

#include "QuvaSDK/Foundation/Logging/QuvaLogger.h"

#include <string_view>

// Titles and field labels of the service layer's records: the API request log, the realtime session
// service and the launch-timing recorder.
namespace quva::service_log {

// Follows "<METHOD> <path>" in the title of a failed request (category "API").
inline constexpr std::string_view kRequestFailedSuffix = " 失败 (Request Failed)";
inline constexpr LogLabel kStatus{"状态：", "Status: "};
inline constexpr LogLabel kResponseSize{"响应：", "Response Size: "};
inline constexpr LogLabel kResponseBody{"正文：", "Response Body: "};

// Category "Realtime".
inline constexpr std::string_view kCloseInvalidSessionFailed = "关闭无效会话失败 (Failed to Close Invalid Session)";

inline constexpr std::string_view kStartupTiming = "实时生成启动耗时 (Realtime Generation Startup Timing)";
inline constexpr std::string_view kStartupTimingUnavailable =
    "实时生成启动耗时不可用 (Realtime Generation Startup Timing Unavailable)";
inline constexpr std::string_view kIncompleteStartupTiming =
    "实时生成启动未完成耗时 (Incomplete Realtime Generation Startup Timing)";
inline constexpr std::string_view kStartupFailureTimingUnavailable =
    "实时生成启动失败耗时不可用 (Realtime Generation Startup Failure Timing Unavailable)";
inline constexpr LogLabel kTotalDuration{"总耗时：", "Total Duration: "};
inline constexpr LogLabel kElapsedTime{"已耗时：", "Elapsed Time: "};
inline constexpr LogLabel kCurrentStage{"停留阶段：", "Current Stage: "};
inline constexpr LogLabel kFailureReason{"失败原因：", "Failure Reason: "};

}  // namespace quva::service_log

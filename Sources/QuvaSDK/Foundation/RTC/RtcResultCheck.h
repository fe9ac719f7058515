#pragma once

#include "QuvaSDK/Foundation/RTC/RtcEngineTypes.h"

#include <string_view>

namespace quva {

// The one rule for engine statuses: below 0 throws QuvaError "RTC_ERROR" "<operation> failed:
// <status>" (no API code, no HTTP status); 0 or more is returned unchanged.
RtcEngineStatus checkResult(RtcEngineStatus status, std::string_view operation);

}  // namespace quva

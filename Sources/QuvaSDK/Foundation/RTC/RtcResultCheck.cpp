/*
 * Turns a negative engine status into an exception naming the operation: -2 from "join" reads
 * "join failed: -2".
 */
#include "QuvaSDK/Foundation/RTC/RtcResultCheck.h"

#include "QuvaSDK/Foundation/Errors/QuvaError.h"

#include <string>

namespace quva {

RtcEngineStatus checkResult(RtcEngineStatus status, std::string_view operation) {
  if (status < 0) {
    throw QuvaError(QuvaErrorCode::rtcError, std::string(operation) + " failed: " + std::to_string(status));
  }
  return status;
}

}  // namespace quva

#pragma once

#include "Platform/Async/Cancellation.h"
#include "QuvaSDK/Foundation/Errors/QuvaError.h"

#include <exception>

namespace quva {

// A cancellation as the platform reports it (a cancelled asynchronous operation), or as the SDK does
// ("CANCELLED"): the failures that end a waiting loop quietly instead of being logged.
inline bool isCancellationFailure(const std::exception_ptr& error) {
  if (orvina::platform::isCancellation(error)) return true;
  try {
    std::rethrow_exception(error);
  } catch (const QuvaError& quvaError) {
    return quvaError.code() == QuvaErrorCode::cancelled;
  } catch (...) {
    return false;
  }
}

}  // namespace quva

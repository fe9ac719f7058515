/*
 * Admits packets against a log of sent ones: delayBefore drops expired entries and checks both
 * limits, and record adds a packet once sent.
 */
#include "QuvaSDK/Foundation/RTC/RateLimiter.h"

#include "QuvaSDK/Foundation/Errors/QuvaError.h"

namespace quva {

std::optional<std::chrono::nanoseconds> RateLimiter::delayBefore(std::size_t byteCount, std::uint64_t now) {
  if (byteCount > kMaxBytes) {
    throw QuvaError(QuvaErrorCode::rtcError,
                    "RTC room message packet of " + std::to_string(byteCount) +
                        " bytes exceeds the data stream limit of 29000 bytes per second");
  }
  while (!sent_.empty() && now - sent_.front().time > kWindowNanoseconds - 1) {
    windowBytes_ -= sent_.front().bytes;
    sent_.pop_front();
  }
  if (sent_.size() < kMaxPackets && windowBytes_ + byteCount <= kMaxBytes) return std::nullopt;
  // The log has an entry here, because an empty one passes the check above. If the oldest was sent
  // 400 ms ago, the wait is 600 ms.
  return std::chrono::nanoseconds(kWindowNanoseconds - (now - sent_.front().time));
}

void RateLimiter::record(std::uint64_t now, std::size_t byteCount) {
  sent_.push_back({now, byteCount});
  windowBytes_ += byteCount;
}

}  // namespace quva

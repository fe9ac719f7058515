#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

namespace quva {

// Keeps a data stream within 58 packets and 29000 bytes per rolling second of system uptime. Only
// packets that were sent are counted; asking reserves nothing. Used on its owner's sequence.
class RateLimiter {
 public:
  static constexpr std::size_t kMaxPackets = 58;
  static constexpr std::size_t kMaxBytes = 29000;
  static constexpr std::uint64_t kWindowNanoseconds = 1'000'000'000;

  // None when a packet of `byteCount` may be sent at `nowNanoseconds`; otherwise how long to wait
  // (until the oldest counted packet leaves the window) before asking again. A packet larger than the
  // whole byte budget could never be admitted: throws QuvaError "RTC_ERROR" for it.
  std::optional<std::chrono::nanoseconds> delayBefore(std::size_t byteCount, std::uint64_t nowNanoseconds);

  void record(std::uint64_t nowNanoseconds, std::size_t byteCount);

 private:
  struct Sent {
    std::uint64_t time;
    std::size_t bytes;
  };
  std::deque<Sent> sent_;
  std::size_t windowBytes_ = 0;
};

}  // namespace quva

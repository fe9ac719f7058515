#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>

namespace orvina::platform {

// The time source of the system: monotonic uptime and wall time. Thread-safe. Injected everywhere
// time is read, so that tests drive it by hand.
class Clock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;
  using WallTime = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  virtual WallTime wallNow() const = 0;

  // Uptime in whole milliseconds, as freshness checks compare it.
  std::int64_t uptimeMilliseconds() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch()).count();
  }
  // Wall time in whole milliseconds since 1970, as host-facing time stamps carry it.
  std::int64_t wallMilliseconds() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(wallNow().time_since_epoch()).count();
  }
};

// Suspends the calling coroutine for a span of time. Thread-safe. A cancelled sleep ends with the
// cancellation error of Cancellation.h.
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual boost::asio::awaitable<void> sleepFor(Clock::Duration duration) = 0;
};

// The machine's clocks (steady_clock is CLOCK_MONOTONIC, the uptime).
class SystemClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  WallTime wallNow() const override { return std::chrono::system_clock::now(); }
  static SystemClock& shared();
};

// Sleeps on an Asio steady timer of the calling coroutine's executor.
class AsioSleeper final : public Sleeper {
 public:
  boost::asio::awaitable<void> sleepFor(Clock::Duration duration) override;
  static AsioSleeper& shared();
};

}  // namespace orvina::platform

/*
 * Provides process-wide instances of the system clock and the Asio sleeper, each built on first
 * use.
 */
#include "Platform/Async/Clock.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orvina::platform {

SystemClock& SystemClock::shared() {
  static SystemClock clock;
  return clock;
}

AsioSleeper& AsioSleeper::shared() {
  static AsioSleeper sleeper;
  return sleeper;
}

boost::asio::awaitable<void> AsioSleeper::sleepFor(Clock::Duration duration) {
  // The timer lives in the coroutine frame, so it stays alive until the wait ends.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace orvina::platform

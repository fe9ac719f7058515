/*
 * A coroutine sleeps for the interval and calls the handler in turn until a flag it shares with
 * the timer turns false.
 */
#include "Platform/View/RepeatingTimer.h"

namespace orvina::platform {

namespace {
asio::awaitable<void> repeat(Sleeper& sleeper, Clock::Duration interval, std::shared_ptr<bool> alive,
                             std::function<void()> handler) {
  while (*alive) {
    co_await sleeper.sleepFor(interval);
    // The timer may be invalidated during the sleep, so the flag is read again before the handler
    // runs.
    if (!*alive) co_return;
    handler();
  }
}
}  // namespace

RepeatingTimer::RepeatingTimer(asio::any_io_executor mainExecutor, Sleeper& sleeper, Clock::Duration interval,
                               std::function<void()> handler)
    : interval_(interval) {
  task_ = Task<>::spawn(mainExecutor, repeat(sleeper, interval, alive_, std::move(handler)));
}

void RepeatingTimer::invalidate() {
  if (!*alive_) return;
  *alive_ = false;
  task_.cancel();
}

}  // namespace orvina::platform

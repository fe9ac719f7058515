#pragma once

#include "Platform/Async/Clock.h"
#include "Platform/Async/WaiterList.h"

#include <map>

namespace orvina::platform {

// A clock and sleeper that move only when advance() is called: the test double of Clock and
// Sleeper. Thread-safe. Sleepers whose deadline is reached resume by a post to their executor, so
// a test advances the clock and then polls its io_context.
class ManualClock final : public Clock, public Sleeper {
 public:
  // Uptime starts at 1000 s and wall time at 2026-01-01T00:00:00Z unless given.
  ManualClock();
  ManualClock(TimePoint start, WallTime wallStart);

  TimePoint now() const override;
  WallTime wallNow() const override;
  asio::awaitable<void> sleepFor(Duration duration) override;

  void advance(Duration duration);
  std::size_t sleeperCount() const { return waiters_.parkedCount(); }

 private:
  WaiterList waiters_;
  TimePoint now_;
  WallTime wallNow_;
  std::multimap<TimePoint, WaiterList::Id> deadlines_;
};

}  // namespace orvina::platform

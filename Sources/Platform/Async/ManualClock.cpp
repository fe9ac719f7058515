/*
 * Keeps time that moves only in advance(), which shifts both clocks by the same span and releases
 * the sleepers now due. The lock of waiters_ also guards the two times.
 */
#include "Platform/Async/ManualClock.h"

namespace orvina::platform {

using namespace std::chrono_literals;

ManualClock::ManualClock()
    : ManualClock(TimePoint(1000s), WallTime(std::chrono::seconds(1767225600))) {}

ManualClock::ManualClock(TimePoint start, WallTime wallStart) : now_(start), wallNow_(wallStart) {}

Clock::TimePoint ManualClock::now() const {
  auto lock = waiters_.lock();
  return now_;
}

Clock::WallTime ManualClock::wallNow() const {
  auto lock = waiters_.lock();
  return wallNow_;
}

asio::awaitable<void> ManualClock::sleepFor(Duration duration) {
  TimePoint deadline;
  co_await waiters_.wait(
      [&] {
        // Kept outside the lambda so that the second callback can file the sleeper under it.
        deadline = now_ + duration;
        return duration <= Duration::zero();
      },
      [&](WaiterList::Id id) { deadlines_.emplace(deadline, id); });
}

void ManualClock::advance(Duration duration) {
  auto lock = waiters_.lock();
  now_ += duration;
  wallNow_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(duration);
  // A deadline equal to now_ counts as reached: a 5 s sleep begun at 1000 s ends once now_ is 1005
  // s.
  while (!deadlines_.empty() && deadlines_.begin()->first <= now_) {
    const auto id = deadlines_.begin()->second;
    deadlines_.erase(deadlines_.begin());
    waiters_.release(lock, id);  // ids of cancelled sleepers are no longer parked: no-op
  }
}

}  // namespace orvina::platform

#pragma once

#include "Platform/Async/Clock.h"
#include "Platform/Async/Executor.h"
#include "Platform/Async/Task.h"

#include <functional>
#include <memory>

namespace orvina::platform {

// A timer that calls its handler every `interval` on the main executor, sleeping on the injected
// sleeper (a ManualClock in tests). Main thread only. invalidate() or destruction stops it: after
// either returns the handler is not called again, also when the handler itself invalidates.
class RepeatingTimer {
 public:
  RepeatingTimer(asio::any_io_executor mainExecutor, Sleeper& sleeper, Clock::Duration interval,
                 std::function<void()> handler);
  ~RepeatingTimer() { invalidate(); }
  RepeatingTimer(const RepeatingTimer&) = delete;
  RepeatingTimer& operator=(const RepeatingTimer&) = delete;

  void invalidate();
  bool isValid() const { return *alive_; }
  Clock::Duration interval() const { return interval_; }

 private:
  Clock::Duration interval_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  Task<> task_;
};

}  // namespace orvina::platform

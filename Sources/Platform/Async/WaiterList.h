#pragma once

#include "Platform/Async/Executor.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace orvina::platform {

// Coroutines parked until their owner releases them. Thread-safe.
//
// The list's mutex also guards the owner's own state, so that checking for readiness and parking
// are one step. A released waiter resumes by a post to its own executor, never inline in the
// releasing call. A parked waiter whose coroutine is cancelled leaves the list and resumes with
// operation_aborted. The owner may be destroyed while waiters are parked: they stay parked until
// their coroutines are cancelled or destroyed.
class WaiterList {
 public:
  using Id = std::uint64_t;
  using Lock = std::unique_lock<std::mutex>;

  WaiterList();

  // Under the lock, runs `ready`; when it returns true the caller resumes at once (still posted).
  // Otherwise the caller is parked, `parked` runs with its id (still under the lock), and the
  // caller resumes when released; a release with an error code throws it as a system_error.
  asio::awaitable<void> wait(std::function<bool()> ready, std::function<void(Id)> parked = {});

  Lock lock() const { return Lock(shared_->mutex); }

  // Both take the lock that `lock()` returned, held by the caller.
  void releaseAll(Lock& held, boost::system::error_code ec = {});
  void release(Lock& held, Id id, boost::system::error_code ec = {});

  std::size_t parkedCount() const;

 private:
  using Handler = asio::any_completion_handler<void(boost::system::error_code)>;
  struct Waiter {
    Executor executor;  // the parked coroutine's own executor
    Handler handler;
  };
  struct Shared {
    std::mutex mutex;
    Id nextId = 1;
    std::map<Id, Waiter> waiters;
  };
  static void complete(Waiter waiter, boost::system::error_code ec);

  std::shared_ptr<Shared> shared_;
};

}  // namespace orvina::platform

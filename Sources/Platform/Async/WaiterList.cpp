/*
 * Suspends a coroutine by storing its completion handler in a map under an id, and resumes it by
 * taking that entry out and posting the handler. Release and cancellation both extract the entry
 * under the mutex, so whichever comes first completes the waiter and the other finds nothing.
 * Handlers are posted only after the mutex is let go.
 */
#include "Platform/Async/WaiterList.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace orvina::platform {

WaiterList::WaiterList() : shared_(std::make_shared<Shared>()) {}

void WaiterList::complete(Waiter waiter, boost::system::error_code ec) {
  // The awaitable's handler clears its own cancellation slot when it resumes, on its executor.
  asio::post(waiter.executor, [handler = std::move(waiter.handler), ec]() mutable { std::move(handler)(ec); });
}

asio::awaitable<void> WaiterList::wait(std::function<bool()> ready, std::function<void(Id)> parked) {
  auto initiation = [this, &ready, &parked](auto rawHandler) {
    // Slot and executor must be read before rawHandler is moved into the waiter.
    auto slot = asio::get_associated_cancellation_slot(rawHandler);
    Executor executor = asio::get_associated_executor(rawHandler);
    Waiter waiter{std::move(executor), Handler(std::move(rawHandler))};
    std::unique_lock lock(shared_->mutex);
    if (ready()) {
      lock.unlock();
      complete(std::move(waiter), {});
      return;
    }
    const Id id = shared_->nextId++;
    shared_->waiters.emplace(id, std::move(waiter));
    if (parked) parked(id);
    if (slot.is_connected()) {
      // Holds the list weakly, so a cancellation that arrives after the list's state is gone does
      // nothing.
      slot.assign([weak = std::weak_ptr<Shared>(shared_), id](asio::cancellation_type) {
        auto shared = weak.lock();
        if (!shared) return;
        std::unique_lock cancelLock(shared->mutex);
        auto node = shared->waiters.extract(id);
        cancelLock.unlock();
        if (!node.empty()) complete(std::move(node.mapped()), asio::error::operation_aborted);
      });
    }
  };
  // use_awaitable throws the completion's error code as a system_error.
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
      initiation, asio::use_awaitable);
}

void WaiterList::releaseAll(Lock& held, boost::system::error_code ec) {
  auto waiters = std::move(shared_->waiters);
  shared_->waiters.clear();
  // The lock is open while the handlers are posted, so the owner's state may have changed on
  // return; a coroutine that parks meanwhile enters the emptied map and stays parked.
  held.unlock();
  for (auto& [id, waiter] : waiters) complete(std::move(waiter), ec);
  held.lock();
}

void WaiterList::release(Lock& held, Id id, boost::system::error_code ec) {
  auto node = shared_->waiters.extract(id);
  // An id already released or cancelled is ignored, and the lock is then never let go.
  if (node.empty()) return;
  held.unlock();
  complete(std::move(node.mapped()), ec);
  held.lock();
}

std::size_t WaiterList::parkedCount() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->waiters.size();
}

}  // namespace orvina::platform

/*
 * Carries a one-way cancelled flag and its handlers in a State that token copies and registrations
 * share under one mutex. cancel() sets the flag, then takes handlers out one at a time and runs
 * them unlocked, while runningId and runningThread tell reset() whether it has to wait for one.
 */
#include "Platform/Async/Cancellation.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <utility>

namespace orvina::platform {

void throwCancelled() {
  throw boost::system::system_error(boost::asio::error::operation_aborted);
}

std::exception_ptr cancellationError() {
  return std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted));
}

bool isCancellation(const std::exception& error) {
  const auto* systemError = dynamic_cast<const boost::system::system_error*>(&error);
  return systemError != nullptr && systemError->code() == boost::asio::error::operation_aborted;
}

bool isCancellation(const std::exception_ptr& error) {
  // A null pointer is no cancellation, and it must not reach rethrow_exception, which requires a
  // non-null one.
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return isCancellation(e);
  } catch (...) {
    return false;
  }
}

struct CancellationToken::Registration::State {
  std::mutex mutex;
  std::condition_variable handlerFinished;
  bool cancelled = false;
  std::uint64_t nextId = 1;
  std::map<std::uint64_t, std::function<void()>> handlers;
  std::uint64_t runningId = 0;
  std::thread::id runningThread;
};

CancellationToken::CancellationToken() : state_(std::make_shared<Registration::State>()) {}

void CancellationToken::cancel() const {
  std::unique_lock lock(state_->mutex);
  if (state_->cancelled) return;
  state_->cancelled = true;
  state_->runningThread = std::this_thread::get_id();
  // The map is read afresh on each pass because a handler may change it: with ids 1, 2 and 3, if
  // handler 1 resets registration 2, handler 3 runs next.
  while (!state_->handlers.empty()) {
    auto node = state_->handlers.extract(state_->handlers.begin());
    state_->runningId = node.key();
    lock.unlock();
    node.mapped()();
    lock.lock();
    state_->runningId = 0;
    state_->handlerFinished.notify_all();
  }
}

bool CancellationToken::isCancelled() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

CancellationToken::Registration CancellationToken::onCancel(std::function<void()> handler) const {
  {
    // Testing the flag and inserting under one lock leaves no gap in which cancel() could finish
    // draining and miss this handler.
    std::lock_guard lock(state_->mutex);
    if (!state_->cancelled) {
      const auto id = state_->nextId++;
      state_->handlers.emplace(id, std::move(handler));
      return Registration(state_, id);
    }
  }
  handler();
  return {};
}

CancellationToken::Registration::Registration(Registration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

CancellationToken::Registration& CancellationToken::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

CancellationToken::Registration::~Registration() { reset(); }

void CancellationToken::Registration::reset() {
  if (!state_) return;
  std::unique_lock lock(state_->mutex);
  state_->handlers.erase(id_);
  // A handler may reset its own registration; waiting there would deadlock, since runningId
  // changes only after that handler returns.
  if (state_->runningId == id_ && state_->runningThread != std::this_thread::get_id()) {
    state_->handlerFinished.wait(lock, [&] { return state_->runningId != id_; });
  }
  // Unlock first: dropping the last reference destroys the mutex.
  lock.unlock();
  state_.reset();
  id_ = 0;
}

}  // namespace orvina::platform

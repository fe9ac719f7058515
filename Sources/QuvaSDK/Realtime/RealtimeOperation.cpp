/*
 * A lease turns from valid to invalid once and never back, and operation bodies poll it through
 * ensureCurrent(). Its fields and the request's callback are guarded by a mutex, held only to read
 * or write them.
 */
#include "QuvaSDK/Realtime/RealtimeOperation.h"

#include "QuvaSDK/Realtime/RealtimeMessages.h"

namespace quva {

QuvaError operationCancelledError() {
  return QuvaError(QuvaErrorCode::cancelled, std::string(realtime_messages::kOperationCancelled));
}

void OperationLease::ensureCurrent(const orvina::platform::CancellationToken* task) const {
  std::optional<QuvaError> error;
  {
    std::lock_guard guard(lock_);
    if (valid_) {
      // Reached only while valid, so a terminal error takes precedence over the task's
      // cancellation.
      if (task && task->isCancelled()) orvina::platform::throwCancelled();
      return;
    }
    error = terminalError_;
  }
  throw error ? *error : operationCancelledError();
}

void OperationLease::invalidate(std::optional<QuvaError> error) {
  std::lock_guard guard(lock_);
  valid_ = false;
  // After invalidate(nullopt), a later call can still supply the error; after that it is fixed.
  if (!terminalError_) terminalError_ = std::move(error);
}

bool OperationLease::isValid() const {
  std::lock_guard guard(lock_);
  return valid_;
}

std::optional<QuvaError> OperationLease::terminalError() const {
  std::lock_guard guard(lock_);
  return terminalError_;
}

QuvaError OperationLease::failureError() const {
  auto error = terminalError();
  return error ? *error : operationCancelledError();
}

std::optional<TerminationScope> OperationLease::failureScope() const {
  std::lock_guard guard(lock_);
  return failureScope_;
}

void OperationLease::setFailureScope(std::optional<TerminationScope> scope) {
  std::lock_guard guard(lock_);
  failureScope_ = scope;
}

void GenerationRequest::setCancel(std::function<void()> cancel) {
  std::lock_guard guard(lock_);
  cancel_ = std::move(cancel);
}

void GenerationRequest::cancel() {
  std::function<void()> cancel;
  {
    std::lock_guard guard(lock_);
    cancel = cancel_;
  }
  // Called on a copy outside the lock, so the callback may call setCancel() without deadlock.
  if (cancel) cancel();
}

}  // namespace quva

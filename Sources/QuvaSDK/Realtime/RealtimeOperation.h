#pragma once

#include "Platform/Async/Cancellation.h"
#include "Platform/Async/OneShot.h"
#include "QuvaSDK/Foundation/Errors/QuvaError.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace quva {

// What a realtime operation changes; compared by equality only.
enum class OperationKind { media, connection, generation, cameraSwitch, configuration };

// How far a teardown reaches; a wider scope includes the narrower ones.
enum class TerminationScope : int { generation = -1, connection = 0, all = 1 };

inline TerminationScope widest(TerminationScope a, TerminationScope b) {
  return static_cast<int>(a) >= static_cast<int>(b) ? a : b;
}

// The "CANCELLED" error of a superseded realtime step.
QuvaError operationCancelledError();

// The validity of one operation: invalidated when a termination or the caller's cancellation ends
// it, with the error the operation is to fail with. Thread-safe: bodies on any executor check it,
// the lifecycle manager's strand invalidates it.
class OperationLease {
 public:
  explicit OperationLease(std::optional<TerminationScope> failureScope) : failureScope_(failureScope) {}

  // Throws the terminal error (or "Realtime operation was cancelled") once invalidated; while valid,
  // throws the platform cancellation error when `task` has been cancelled.
  void ensureCurrent(const orvina::platform::CancellationToken* task = nullptr) const;
  // The first error stored stays.
  void invalidate(std::optional<QuvaError> error);

  bool isValid() const;
  std::optional<QuvaError> terminalError() const;
  // The terminal error, else the cancellation error.
  QuvaError failureError() const;

  std::optional<TerminationScope> failureScope() const;
  void setFailureScope(std::optional<TerminationScope> scope);

 private:
  mutable std::mutex lock_;
  bool valid_ = true;
  std::optional<QuvaError> terminalError_;
  std::optional<TerminationScope> failureScope_;
};

// What an operation body receives: its lease and its own task's cancellation.
class RealtimeOperationToken {
 public:
  RealtimeOperationToken(std::shared_ptr<OperationLease> lease, orvina::platform::CancellationToken task)
      : lease_(std::move(lease)), task_(std::move(task)) {}

  // Call after every step that waits on another component.
  void ensureCurrent() const { lease_->ensureCurrent(&task_); }
  // Raises how far a failure of this operation tears down.
  void setFailureScope(TerminationScope scope) const { lease_->setFailureScope(scope); }

  const std::shared_ptr<OperationLease>& lease() const { return lease_; }

 private:
  std::shared_ptr<OperationLease> lease_;
  orvina::platform::CancellationToken task_;
};

// One generation start, a one-shot latch that the next start waits for. Thread-safe; waiters
// resume posted, never inside finish(), so a start admitted after it finds the previous one's
// termination already cleared.
class GenerationRequest {
 public:
  void setCancel(std::function<void()> cancel);
  void cancel();
  void finish() { completion_.countDown(); }
  bool isCompleted() const { return completion_.count() == 0; }
  boost::asio::awaitable<void> waitForCompletion() { return completion_.wait(); }

 private:
  std::mutex lock_;
  std::function<void()> cancel_;
  orvina::platform::Latch completion_{1};
};

}  // namespace quva

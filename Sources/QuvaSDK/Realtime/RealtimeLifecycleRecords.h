#pragma once

// The records the lifecycle manager keeps on its strand; shared by its operation and termination
// halves only.

#include "Platform/Async/Shielded.h"
#include "QuvaSDK/Realtime/QuvaRealtimeLifecycleManager.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quva {

// One admitted run. Lives on the lifecycle manager's strand.
struct QuvaRealtimeLifecycleManager::Operation {
  std::uint64_t id = 0;
  OperationKind kind = OperationKind::media;
  bool background = false;
  std::shared_ptr<GenerationRequest> generationRequest;
  bool didBeginMediaPreparation = false;
  std::optional<RealtimeState> completionState;
  std::shared_ptr<OperationLease> lease;
  std::shared_ptr<orvina::platform::Task<void>> task;
  std::function<void()> cancel = [] {};
  std::function<boost::asio::awaitable<void>()> waitForCompletion;
  std::shared_ptr<orvina::platform::Task<void>> terminationTask;
};

// The one teardown in progress. Lives on the lifecycle manager's strand.
struct QuvaRealtimeLifecycleManager::Termination {
  std::uint64_t id = 0;
  TerminationScope target = TerminationScope::generation;
  RealtimeReason reason = RealtimeReason::normal();
  std::optional<QuvaError> error;
  std::optional<std::string> sessionID;
  std::vector<std::function<boost::asio::awaitable<void>()>> waitForOperations;
  std::shared_ptr<orvina::platform::Task<void>> task;
  std::shared_ptr<orvina::platform::Task<void>> captureStopTask;
};

namespace realtime_lifecycle {

// Whether the running coroutine's caller has cancelled it. Needs throw_if_cancelled(false) to be
// useful after the cancellation.
inline boost::asio::awaitable<bool> callerCancelled() {
  const auto state = co_await boost::asio::this_coro::cancellation_state;
  co_return state.cancelled() != boost::asio::cancellation_type::none;
}

// Lets the spawner of the running coroutine finish recording it: a spawn on the spawner's own
// strand starts inline, up to the first suspension.
inline boost::asio::awaitable<void> yieldOnce() {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

// Waits for `operation` whatever its caller's cancellation. A named no-op, not a braced temporary:
// g++ 12 destroys a braced temporary inside a co_await expression twice.
inline boost::asio::awaitable<void> waitQuietly(boost::asio::awaitable<void> operation) {
  std::function<void()> ignore = [] {};
  co_await orvina::platform::shielded(std::move(operation), std::move(ignore));
}

inline RealtimeState idleState() { return RealtimeState{}; }

// Whether a termination of `target` ends an operation of `kind`.
inline bool isAffected(OperationKind kind, TerminationScope target) {
  switch (target) {
    case TerminationScope::generation:
      return kind == OperationKind::generation || kind == OperationKind::cameraSwitch ||
             kind == OperationKind::configuration;
    case TerminationScope::connection:
      return kind != OperationKind::media;
    case TerminationScope::all:
      return true;
  }
  return true;
}

}  // namespace realtime_lifecycle

}  // namespace quva

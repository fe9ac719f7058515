// Terminations and the failure handling of operations.

#include "Platform/Async/Cancellation.h"
#include "Platform/Async/Shielded.h"
#include "QuvaSDK/Realtime/QuvaRealtimeLifecycleManager.h"
#include "QuvaSDK/Realtime/RealtimeLifecycleRecords.h"

namespace quva {

namespace asio = boost::asio;
using orvina::platform::Task;
using namespace realtime_lifecycle;

namespace {

// Swallows whatever the join throws, so a caller waiting for a teardown still reaches its own
// finish and throw. The task is taken by value, which keeps it alive while this frame is
// suspended.
asio::awaitable<void> joinQuietly(std::shared_ptr<Task<void>> task) {
  try {
    co_await waitQuietly(task->join());
  } catch (...) {
  }
}

}  // namespace

// Starts a termination, or merges the request into the one under way, and returns the task to
// join; the teardown itself runs in performTermination. `origin` is the operation whose own
// failure asks for it, null for a request from outside.
asio::awaitable<QuvaRealtimeLifecycleManager::TaskHandle> QuvaRealtimeLifecycleManager::requestTermination(
    TerminationScope scope, std::optional<QuvaError> error, RealtimeReason reason, std::shared_ptr<Operation> origin) {
  // Only an outside request cancels the pending generation request. A failing operation leaves it,
  // since the pending one may belong to a newer start.
  if (!origin && generationRequest_) {
    generationRequest_->cancel();
    generationRequest_.reset();
  }
  if (termination_) {
    // Merging never narrows the target and keeps the first error; the reason follows only when the
    // new error is the kept one. A plain disconnect joined by error E ends with E and its failure
    // reason; a later, different F changes neither.
    termination_->target = widest(termination_->target, scope);
    if (!termination_->error) termination_->error = error;
    if (error && termination_->error == error) termination_->reason = RealtimeReason::failure(*error);
  } else {
    auto created = std::make_shared<Termination>();
    created->id = nextID_++;
    created->target = scope;
    created->reason = std::move(reason);
    created->error = error;
    termination_ = created;
    created->task = std::make_shared<Task<void>>(
        Task<void>::spawn(strand_, performTerminationWeakly(weak_from_this(), created->id)));
  }
  // A second holder of the record: setState below suspends, and performTermination may reset
  // termination_ before this method returns the task.
  const auto termination = termination_;

  const auto recordOrigin = [&] {
    origin->lease->invalidate(error);
    origin->terminationTask = termination->task;
    termination->waitForOperations.push_back(origin->waitForCompletion);
  };
  const auto active = activeOperation_;
  if (active && active == origin) {
    recordOrigin();
  } else if (active && isAffected(active->kind, termination->target)) {
    // Lease and task are set before the cancel, so when the cancellation reaches handleFailure the
    // operation finds this termination and joins it instead of requesting another.
    active->lease->invalidate(termination->error);
    active->terminationTask = termination->task;
    active->cancel();
    termination->waitForOperations.push_back(active->waitForCompletion);
  } else if (origin) {
    recordOrigin();
  }

  // The capture stop starts with the request, without waiting for operations to end. The null
  // check keeps it to one stop per termination, also when a narrower one is widened to `all`
  // later.
  if (termination->target == TerminationScope::all && !termination->captureStopTask) {
    termination->captureStopTask = std::make_shared<Task<void>>(Task<void>::spawn(strand_, stopLocalCapture_()));
  }
  if (termination->target != TerminationScope::generation) {
    RealtimeState disconnecting{RealtimeConnectionState::disconnecting, state_.sessionID, std::nullopt, std::nullopt};
    co_await setState(std::move(disconnecting));
  }
  co_return termination->task;
}

// Holds the manager weakly until the teardown starts, so a waiting task does not prolong its life;
// from then on `self` keeps it alive to the end. The yield lets requestTermination store the task
// and record its waits even if the spawn starts this body inline.
asio::awaitable<void> QuvaRealtimeLifecycleManager::performTerminationWeakly(
    std::weak_ptr<QuvaRealtimeLifecycleManager> manager, std::uint64_t id) {
  co_await yieldOnce();
  const auto self = manager.lock();
  if (!self) co_return;
  co_await self->performTermination(id);
}

// Cleans up in passes until one has covered everything requested, then publishes the final state.
// The id check makes a task do nothing when its termination is no longer the current one.
asio::awaitable<void> QuvaRealtimeLifecycleManager::performTermination(std::uint64_t id) {
  const auto termination = termination_;
  if (!termination || termination->id != id) co_return;

  TerminationScope scope = termination->target;
  CleanupResult result;
  while (true) {
    if (termination->captureStopTask) co_await joinQuietly(termination->captureStopTask);
    // Taking the list out leaves an empty one, so waits added while this pass is suspended are
    // noticed by the check at its end and do not disturb the iteration.
    const auto waits = std::exchange(termination->waitForOperations, {});
    for (const auto& wait : waits) co_await wait();
    // Read again after the waits, during which the target may have widened. If it widens from
    // `generation` to `connection` during cleanup_, the check below fails and a second pass cleans
    // up `connection`.
    scope = termination->target;
    result = co_await cleanup_(scope, state_.taskID.value_or(std::string()));
    // A later pass that returns no session id must not erase the one an earlier pass found.
    if (result.sessionID) termination->sessionID = result.sessionID;
    if (termination->target == scope && termination->waitForOperations.empty()) break;
  }

  RealtimeState final;
  switch (scope) {
    case TerminationScope::generation:
      final.connectionState = RealtimeConnectionState::connected;
      break;
    case TerminationScope::connection:
      final.connectionState = result.hasLocalMedia ? RealtimeConnectionState::ready : RealtimeConnectionState::idle;
      final.reason = termination->reason;
      break;
    case TerminationScope::all:
      final.connectionState = RealtimeConnectionState::idle;
      final.reason = termination->reason;
      break;
  }
  final.sessionID = termination->sessionID ? termination->sessionID : state_.sessionID;

  // From here to the listener call nothing suspends, so other work on the strand sees the finished
  // operation, the final state and the cleared termination together. A listener that starts
  // something new finds no termination in its way.
  if (activeOperation_ && isAffected(activeOperation_->kind, scope)) finish(activeOperation_);
  const auto previous = state_;
  state_ = final;
  lastTerminationTask_ = termination->task;
  termination_.reset();
  errorManager_->invalidatePendingFailures(scope);
  if (final != previous && stateListener_) co_await callListener(final);
  // Reported once, after the state listener has run. handleFailure therefore reports an error
  // itself only when no termination carries it.
  if (termination->error) QuvaRealtimeErrorManager::report(*termination->error);
}

// Turns the failure of an operation into a teardown, a join or a plain error. Each path finishes
// the operation and throws, so this never returns normally.
asio::awaitable<void> QuvaRealtimeLifecycleManager::handleFailure(std::exception_ptr failure,
                                                                  std::shared_ptr<Operation> operation) {
  const auto& lease = operation->lease;
  // Awaited on its own: g++ 12 mishandles a co_await inside a short-circuit expression.
  const bool callerGaveUp = co_await callerCancelled();
  // An invalid lease or a caller that gave up counts as cancellation even when the failure is a
  // real error, which is then neither converted nor reported here.
  const bool cancelled = isCancellation(failure) || !lease->isValid() || callerGaveUp;
  const auto scope = lease->failureScope();
  if (cancelled) {
    if (operation->terminationTask) {
      co_await joinQuietly(operation->terminationTask);
      finish(operation);
      throw lease->failureError();
    }
    // A termination that has not claimed this operation is still waited for, so that no second one
    // is requested beside it.
    if (termination_) {
      co_await joinQuietly(termination_->task);
      finish(operation);
      throw lease->failureError();
    }
    if (operation->kind == OperationKind::configuration || !scope) {
      finish(operation);
      // Without this the state would stay at `preparing` after abandoned media preparation. Any
      // other state was set by something else and is left alone.
      if (operation->didBeginMediaPreparation && state_.connectionState == RealtimeConnectionState::preparing) {
        co_await setState(idleState());
      }
      throw operationCancelledError();
    }
    // A newer generation start has replaced this one on a live connection. With failure scope
    // `connection`, request A cancelled and B now pending, only the generation is torn down, so B
    // keeps its connection.
    const bool superseded = operation->generationRequest && generationRequest_ &&
                            generationRequest_ != operation->generationRequest &&
                            state_.connectionState == RealtimeConnectionState::connected;
    const auto task = co_await requestTermination(superseded ? TerminationScope::generation : *scope, std::nullopt,
                                                  RealtimeReason::normal(), operation);
    co_await joinQuietly(task);
    finish(operation);
    throw lease->failureError();
  }

  const auto converted = QuvaError::from(failure);
  if (operation->kind != OperationKind::configuration && scope) {
    const auto task = co_await requestTermination(*scope, converted, RealtimeReason::failure(converted), operation);
    co_await joinQuietly(task);
    finish(operation);
    throw converted;
  }
  finish(operation);
  if (operation->didBeginMediaPreparation && state_.connectionState == RealtimeConnectionState::preparing) {
    co_await setState(idleState());
  }
  // No termination was requested on this path, so the error has to be reported here.
  QuvaRealtimeErrorManager::report(converted);
  throw converted;
}

// Leaves `*task` null when there is nothing but local media to end: in `ready` with no operation,
// request or termination, disconnect returns at once and the local stream stays.
asio::awaitable<void> QuvaRealtimeLifecycleManager::beginDisconnectOnStrand(RealtimeReason reason, TaskHandle* task) {
  const auto state = state_.connectionState;
  const bool beyondLocalMedia = (activeOperation_ && activeOperation_->kind != OperationKind::media) ||
                                generationRequest_ || termination_ || state == RealtimeConnectionState::connecting ||
                                state == RealtimeConnectionState::connected ||
                                state == RealtimeConnectionState::generating ||
                                state == RealtimeConnectionState::disconnecting;
  if (beyondLocalMedia) {
    *task = co_await requestTermination(TerminationScope::connection, std::nullopt, std::move(reason), nullptr);
  }
}

asio::awaitable<QuvaRealtimeLifecycleManager::TaskHandle> QuvaRealtimeLifecycleManager::beginDisconnect(
    RealtimeReason reason) {
  const auto self = shared_from_this();
  auto task = std::make_shared<TaskHandle>();
  // The raw pointer stays valid because this frame owns the handle and is suspended until the
  // strand work ends.
  co_await onStrand(beginDisconnectOnStrand(std::move(reason), task.get()));
  co_return *task;
}

asio::awaitable<void> QuvaRealtimeLifecycleManager::disconnect(RealtimeReason reason) {
  const auto task = co_await beginDisconnect(std::move(reason));
  if (task) co_await joinQuietly(task);
}

asio::awaitable<void> QuvaRealtimeLifecycleManager::terminate(TerminationScope scope, RealtimeReason reason) {
  const auto self = shared_from_this();
  const auto task = co_await onStrand(requestTermination(scope, std::nullopt, std::move(reason), nullptr));
  co_await joinQuietly(task);
}

asio::awaitable<void> QuvaRealtimeLifecycleManager::terminate(QuvaError error, TerminationScope target,
                                                              QuvaRealtimeErrorManager::IsCurrent isCurrent) {
  const auto self = shared_from_this();
  auto task = std::make_shared<TaskHandle>();
  // Captures nothing and takes its state as parameters, which are kept in the coroutine's frame;
  // captures would be gone with the temporary lambda before the strand runs it.
  auto work = [](QuvaRealtimeLifecycleManager* manager, QuvaError failure, TerminationScope scope,
                       QuvaRealtimeErrorManager::IsCurrent current, TaskHandle* out) -> asio::awaitable<void> {
    // Checked on the strand, immediately before the request, so a failure that went stale during
    // the hop tears nothing down.
    if (!current()) co_return;
    // A wider termination already under way covers this failure, whose error is then dropped
    // rather than merged. Scope `all` still goes through, because it can widen a `connection`
    // termination.
    if (manager->termination_ && manager->termination_->target != TerminationScope::generation &&
        scope != TerminationScope::all) {
      co_return;
    }
    *out = co_await manager->requestTermination(scope, failure, RealtimeReason::failure(failure), nullptr);
  }(this, std::move(error), target, std::move(isCurrent), task.get());
  co_await onStrand(std::move(work));
  if (*task) co_await joinQuietly(*task);
}

}  // namespace quva

/*
 * Runs the state-changing bodies of a realtime manager one at a time and reports the states they
 * produce. A call enters through runErased, which counts it and passes it to runOperation, or
 * first through runGeneration when a generation start may replace an older one. startOperation
 * then gives the body its own task and lease and fills the single active slot. While the body runs
 * it calls commit or complete with its token, and the end of runOperation either publishes the
 * recorded state or hands the failure to handleFailure. Fields are touched on the strand, but each
 * co_await lets other work in, so conditions are checked again after waits.
 */
#include "QuvaSDK/Realtime/QuvaRealtimeLifecycleManager.h"

#include "Platform/Async/Cancellation.h"
#include "Platform/Async/Shielded.h"
#include "QuvaSDK/Foundation/Errors/CancellationFailure.h"
#include "QuvaSDK/Realtime/RealtimeLifecycleRecords.h"
#include "QuvaSDK/Realtime/RealtimeMessages.h"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

namespace quva {

namespace asio = boost::asio;
using orvina::platform::Task;
using namespace realtime_lifecycle;

std::shared_ptr<QuvaRealtimeLifecycleManager> QuvaRealtimeLifecycleManager::make(
    std::shared_ptr<QuvaRealtimeErrorManager> errorManager, Cleanup cleanup, StopLocalCapture stopLocalCapture,
    Context context) {
  // The constructor is private, so std::make_shared could not reach it. The object has to be owned
  // by a shared_ptr because later calls use shared_from_this().
  return std::shared_ptr<QuvaRealtimeLifecycleManager>(new QuvaRealtimeLifecycleManager(
      std::move(errorManager), std::move(cleanup), std::move(stopLocalCapture), std::move(context)));
}

// The SDK executor is copied, not moved, into its member because the strand's initializer reads
// the same context field again afterwards.
QuvaRealtimeLifecycleManager::QuvaRealtimeLifecycleManager(std::shared_ptr<QuvaRealtimeErrorManager> errorManager,
                                                           Cleanup cleanup, StopLocalCapture stopLocalCapture,
                                                           Context context)
    : errorManager_(std::move(errorManager)),
      cleanup_(std::move(cleanup)),
      stopLocalCapture_(std::move(stopLocalCapture)),
      sdkExecutor_(context.sdkExecutor),
      mainExecutor_(std::move(context.mainExecutor)),
      strand_(asio::make_strand(context.sdkExecutor)) {}

QuvaRealtimeLifecycleManager::~QuvaRealtimeLifecycleManager() = default;

bool QuvaRealtimeLifecycleManager::isCancellation(const std::exception_ptr& error) {
  return isCancellationFailure(error);
}

asio::awaitable<RealtimeState> QuvaRealtimeLifecycleManager::currentState() {
  // The manager is passed as an argument, not captured: arguments are kept in the coroutine frame,
  // while captures live in the closure, a temporary gone at the end of this statement, before the
  // body runs. The other work lambdas here follow the same rule.
  auto work = [](QuvaRealtimeLifecycleManager* self) -> asio::awaitable<RealtimeState> {
    co_return self->state_;
  }(this);
  co_return co_await onStrand(std::move(work));
}

asio::awaitable<void> QuvaRealtimeLifecycleManager::setStateListener(StateListener listener) {
  auto work = [](QuvaRealtimeLifecycleManager* self, StateListener newListener) -> asio::awaitable<void> {
    self->stateListener_ = std::move(newListener);
    // An empty listener only removes the old one. For a present one the call is awaited, so this
    // member returns after the current state has been handed over.
    if (self->stateListener_) co_await self->callListener(self->state_);
  }(this, std::move(listener));
  co_await onStrand(std::move(work));
}

asio::awaitable<void> QuvaRealtimeLifecycleManager::runErased(OperationKind kind,
                                                              std::optional<TerminationScope> failureScope,
                                                              Body<void> body) {
  const auto self = shared_from_this();
  auto work = [](std::shared_ptr<QuvaRealtimeLifecycleManager> manager, OperationKind operationKind,
                       std::optional<TerminationScope> scope, Body<void> operation) -> asio::awaitable<void> {
    // With automatic throwing off, a cancelled caller does not make the next co_await throw, so
    // the steps that follow can still do their bookkeeping. Cancellation is instead tested
    // explicitly through callerCancelled().
    co_await asio::this_coro::throw_if_cancelled(false);
    // Counts the call from here until it has fully ended, including the time it waits for a
    // background step or an older generation. runAdaptiveConfiguration starts nothing while the
    // count is above zero, so no new background step can slip in ahead of a waiting call. Both
    // outcomes must therefore reach the decrement.
    ++manager->foregroundRequests_;
    std::exception_ptr failure;
    try {
      if (operationKind == OperationKind::generation) {
        co_await manager->runGeneration(scope, std::move(operation));
      } else {
        co_await manager->runOperation(operationKind, scope, nullptr, std::move(operation));
      }
    } catch (...) {
      failure = std::current_exception();
    }
    --manager->foregroundRequests_;
    if (failure) std::rethrow_exception(failure);
  }(self, kind, failureScope, std::move(body));
  co_await onStrand(std::move(work));
}

// The same error goes to the error manager and to the caller, so a refusal is reported even if the
// caller drops the exception.
void QuvaRealtimeLifecycleManager::refuseBusy() {
  const QuvaError error(QuvaErrorCode::invalidConfiguration, std::string(realtime_messages::kOperationInProgress));
  QuvaRealtimeErrorManager::report(error);
  throw error;
}

// Named, not built inside a co_await: g++ 12 destroys a temporary of a co_await expression twice.
std::function<void()> QuvaRealtimeLifecycleManager::cancelOnCallerCancel(const std::shared_ptr<Operation>& operation) {
  return [operation] {
    // The lease is invalidated before the task is cancelled, so a body woken by the cancellation
    // already finds its token out of date and cannot commit a state.
    operation->lease->invalidate(std::nullopt);
    operation->cancel();
  };
}

std::shared_ptr<QuvaRealtimeLifecycleManager::Operation> QuvaRealtimeLifecycleManager::startOperation(
    OperationKind kind, bool background, std::shared_ptr<GenerationRequest> request,
    std::optional<TerminationScope> failureScope, Body<void> body) {
  auto operation = std::make_shared<Operation>();
  operation->id = nextID_++;
  operation->kind = kind;
  operation->background = background;
  operation->generationRequest = std::move(request);
  operation->lease = std::make_shared<OperationLease>(failureScope);
  auto taskToken = std::make_shared<orvina::platform::CancellationToken>();
  // The body gets a new strand of its own, not the manager's. It can therefore await commit or
  // complete, which hop to the manager's strand, while runOperation is suspended in its join.
  auto task = std::make_shared<Task<void>>(Task<void>::spawn(
      asio::make_strand(sdkExecutor_),
      [](Body<void> operationBody, std::shared_ptr<OperationLease> lease,
         std::shared_ptr<orvina::platform::CancellationToken> token) -> asio::awaitable<void> {
        // The first step is posted, so the token below is the task's own by then.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        co_await operationBody(RealtimeOperationToken(std::move(lease), *token));
      }(std::move(body), operation->lease, taskToken)));
  *taskToken = task->token();
  operation->task = task;
  operation->cancel = [task] { task->cancel(); };
  // Waits for the end of the task and drops its outcome; the error itself reaches whoever joins
  // the task directly. The coroutine reads the captured task from this closure, so the operation
  // must stay alive while the wait runs.
  operation->waitForCompletion = [task]() -> asio::awaitable<void> {
    try {
      co_await task->join();
    } catch (...) {
    }
  };
  activeOperation_ = operation;
  return operation;
}

asio::awaitable<void> QuvaRealtimeLifecycleManager::runOperation(OperationKind kind,
                                                                 std::optional<TerminationScope> failureScope,
                                                                 std::shared_ptr<GenerationRequest> request,
                                                                 Body<void> body) {
  // A background step never makes a foreground call fail as busy; the call waits for it to end.
  // The local copy keeps the operation alive during the wait, and the finish below is harmless if
  // the step's own caller has already cleared the slot.
  if (activeOperation_ && activeOperation_->background) {
    auto background = activeOperation_;
    co_await waitQuietly(background->waitForCompletion());
    finish(background);
  }
  if (co_await callerCancelled()) orvina::platform::throwCancelled();
  // A newer generation start may have replaced this request during the waits above. It then fails
  // as cancelled, not as busy.
  if (request && request != generationRequest_) throw operationCancelledError();
  // Nothing suspends between this check and startOperation filling the active slot, so two calls
  // cannot both pass. Adding a co_await in between would break that. The last condition keeps
  // other kinds of operation out while a generation request is pending.
  if (termination_ || activeOperation_ || (!request && generationRequest_)) refuseBusy();

  // A generation requested while one is already running counts as a configuration change. For
  // example, the kind stays generation from the ready state but becomes configuration from
  // generating.
  const auto effectiveKind = kind == OperationKind::generation &&
                                     state_.connectionState == RealtimeConnectionState::generating
                                 ? OperationKind::configuration
                                 : kind;
  std::shared_ptr<Operation> operation = startOperation(effectiveKind, false, std::move(request), failureScope, std::move(body));

  std::exception_ptr failure;
  try {
    co_await orvina::platform::shielded(operation->task->join(), cancelOnCallerCancel(operation));
    // A body may return normally although its caller was cancelled or its lease was invalidated
    // meanwhile. Both checks turn such a late success into a failure, so its completion state is
    // not published.
    if (co_await callerCancelled()) orvina::platform::throwCancelled();
    operation->lease->ensureCurrent();
  } catch (...) {
    // The error is stored because co_await is not allowed inside a catch handler, and handling the
    // failure has to be awaited.
    failure = std::current_exception();
  }
  if (!failure) {
    const auto completion = operation->completionState;
    // The slot is released before the state is published, since publishing waits for the listener
    // on the main executor. On failure the operation is passed on while still registered as
    // active.
    finish(operation);
    if (completion) co_await setState(*completion);
    co_return;
  }
  co_await handleFailure(failure, operation);
}

asio::awaitable<void> QuvaRealtimeLifecycleManager::runGeneration(std::optional<TerminationScope> failureScope,
                                                                  Body<void> body) {
  if (co_await callerCancelled()) orvina::platform::throwCancelled();
  // A newer start is let through when it can replace a pending request, even during a termination,
  // or when only a background step is active. A foreground operation without a generation request,
  // such as a media one, refuses it.
  if ((termination_ && !generationRequest_) ||
      (activeOperation_ && !activeOperation_->background && !activeOperation_->generationRequest)) {
    refuseBusy();
  }
  auto previous = generationRequest_;
  auto request = std::make_shared<GenerationRequest>();
  auto task = std::make_shared<Task<void>>(
      Task<void>::spawn(strand_, runGenerationRequest(previous, request, failureScope, std::move(body))));
  // The task's coroutine holds the request, so a strong pointer back to the task would form a
  // cycle.
  request->setCancel([weak = std::weak_ptr<Task<void>>(task)] {
    if (const auto held = weak.lock()) held->cancel();
  });
  generationRequest_ = request;
  // The older request is cancelled only after the new one is installed, so when it resumes it
  // already sees that it was replaced.
  if (previous) previous->cancel();

  std::exception_ptr failure;
  try {
    std::function<void()> cancelRequest = [request] { request->cancel(); };
    co_await orvina::platform::shielded(task->join(), std::move(cancelRequest));
  } catch (...) {
    failure = std::current_exception();
  }
  // A still newer start may have installed its own request during the join, and that one must not
  // be cleared.
  if (generationRequest_ == request) generationRequest_.reset();
  if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> QuvaRealtimeLifecycleManager::runGenerationRequest(
    std::shared_ptr<GenerationRequest> previous, std::shared_ptr<GenerationRequest> request,
    std::optional<TerminationScope> failureScope, Body<void> body) {
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto self = shared_from_this();
  // A spawn on the strand may start inline; the spawner makes this request current first.
  co_await yieldOnce();
  // Starts form a chain: if B replaces A and C replaces B, C waits for B, which waits for A. Each
  // way out below must finish the request, or its successor would keep waiting.
  if (previous) co_await waitQuietly(previous->waitForCompletion());
  if (co_await callerCancelled()) {
    request->finish();
    orvina::platform::throwCancelled();
  }
  std::exception_ptr failure;
  try {
    co_await runOperation(OperationKind::generation, failureScope, request, std::move(body));
  } catch (...) {
    failure = std::current_exception();
  }
  // Needed even though finish() also ends the request: runOperation can throw before it has
  // created an operation, for instance when refused as busy.
  request->finish();
  if (failure) std::rethrow_exception(failure);
}

asio::awaitable<bool> QuvaRealtimeLifecycleManager::runAdaptiveConfiguration(Body<void> body) {
  const auto self = shared_from_this();
  auto work = [](std::shared_ptr<QuvaRealtimeLifecycleManager> manager,
                                 Body<void> operationBody) -> asio::awaitable<bool> {
    co_await asio::this_coro::throw_if_cancelled(false);
    if (manager->termination_ || manager->activeOperation_ || manager->generationRequest_ ||
        manager->foregroundRequests_ != 0 ||
        manager->state_.connectionState != RealtimeConnectionState::generating) {
      co_return false;
    }
    std::shared_ptr<Operation> operation =
        manager->startOperation(OperationKind::configuration, true, nullptr, std::nullopt, std::move(operationBody));
    try {
      co_await orvina::platform::shielded(operation->task->join(), cancelOnCallerCancel(operation));
      operation->lease->ensureCurrent();
    } catch (...) {
      // A failed background step frees the slot and rethrows to its caller. It does not go through
      // handleFailure, so it starts no termination from here.
      manager->finish(operation);
      throw;
    }
    manager->finish(operation);
    co_return true;
  }(self, std::move(body));
  co_return co_await onStrand(std::move(work));
}

void QuvaRealtimeLifecycleManager::finish(std::shared_ptr<Operation> operation) {
  // Compared by id, so finishing an operation a second time or late leaves a newer one in place.
  if (activeOperation_ && activeOperation_->id == operation->id) activeOperation_.reset();
  if (generationRequest_ == operation->generationRequest) generationRequest_.reset();
  if (operation->generationRequest) operation->generationRequest->finish();
}

asio::awaitable<void> QuvaRealtimeLifecycleManager::setState(RealtimeState state) {
  if (state == state_) co_return;
  // Stored before the listener is awaited, because other work on the strand can read the state
  // during that hop. An equal state returned above without notifying anyone.
  state_ = state;
  if (stateListener_) co_await callListener(std::move(state));
}

asio::awaitable<void> QuvaRealtimeLifecycleManager::callListener(RealtimeState state) {
  // Copied because setStateListener may replace the member while the call is on its way to the
  // main executor.
  auto listener = stateListener_;
  auto call = [](StateListener deliver, RealtimeState reported) -> asio::awaitable<void> {
    deliver(reported);
    co_return;
  }(std::move(listener), std::move(state));
  auto hop = orvina::platform::awaitOn(mainExecutor_, std::move(call));
  co_await waitQuietly(std::move(hop));
}

asio::awaitable<void> QuvaRealtimeLifecycleManager::commit(RealtimeState state, Token token) {
  auto work = [](QuvaRealtimeLifecycleManager* self, RealtimeState committed,
                       Token operationToken) -> asio::awaitable<void> {
    operationToken.ensureCurrent();
    const auto& active = self->activeOperation_;
    // The mark is set only on the media operation that owns this token, and before setState
    // suspends, while the reference to the active slot still names that operation.
    if (committed.connectionState == RealtimeConnectionState::preparing && active &&
        active->lease == operationToken.lease() && active->kind == OperationKind::media) {
      active->didBeginMediaPreparation = true;
    }
    co_await self->setState(std::move(committed));
  }(this, std::move(state), std::move(token));
  co_await onStrand(std::move(work));
}

asio::awaitable<void> QuvaRealtimeLifecycleManager::complete(RealtimeState state, Token token) {
  auto work = [](QuvaRealtimeLifecycleManager* self, RealtimeState completion,
                       Token operationToken) -> asio::awaitable<void> {
    operationToken.ensureCurrent();
    if (!self->activeOperation_ || self->activeOperation_->lease != operationToken.lease()) {
      throw operationCancelledError();
    }
    // Only recorded here; runOperation publishes it after the body has succeeded. A later call
    // overwrites an earlier one, and a failure discards it.
    self->activeOperation_->completionState = std::move(completion);
    co_return;
  }(this, std::move(state), std::move(token));
  co_await onStrand(std::move(work));
}

asio::awaitable<void> QuvaRealtimeLifecycleManager::localPreviewDidBecomeReady(std::function<bool()> isCurrent) {
  auto work = [](QuvaRealtimeLifecycleManager* self, std::function<bool()> current) -> asio::awaitable<void> {
    // The caller's check runs here on the strand, next to the state test, so a preview that went
    // stale while the call was hopping is ignored.
    if (self->state_.connectionState != RealtimeConnectionState::preparing || !current()) co_return;
    RealtimeState ready{RealtimeConnectionState::ready, std::nullopt, std::nullopt, std::nullopt};
    if (self->activeOperation_) {
      // With an operation still running, ready replaces whatever completion state it had recorded
      // and appears only if it succeeds. With none, it is published at once.
      self->activeOperation_->completionState = std::move(ready);
    } else {
      co_await self->setState(std::move(ready));
    }
  }(this, std::move(isCurrent));
  co_await onStrand(std::move(work));
}

}  // namespace quva

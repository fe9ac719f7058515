#pragma once

#include "Platform/Async/AwaitOn.h"
#include "Platform/Async/Executor.h"
#include "Platform/Async/Task.h"
#include "QuvaSDK/Realtime/QuvaRealtimeErrorManager.h"
#include "QuvaSDK/Realtime/RealtimeOperation.h"
#include "QuvaSDK/Service/Realtime/RealtimeModels.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quva {

// What a teardown's cleanup found: the service session it ended or saw, and whether a local media
// track is still alive.
struct CleanupResult {
  std::optional<std::string> sessionID;
  bool hasLocalMedia = false;
};

// The arbiter of every change of one realtime manager's state.
//
// How it works: each state-changing call runs as one operation, a body handed in by the caller that
// runs in a task of its own under an OperationLease; one foreground operation runs at a time and a
// second one is refused as busy at once (nothing queues). Generation starts are the exception: a
// newer start cancels the older one and runs after it has fully ended. A failed operation whose
// body raised a failure scope, a disconnect, a close and a forwarded component failure become a
// termination: the one teardown in progress, widened and joined by later requests, which cancels
// the operations it affects, waits for them, runs the cleanup and reports one final state.
//
// Lives on its own strand over the SDK executor; every member hops there, so every member is
// awaited from any executor. The state listener is called on the main executor and awaited, so no
// listener may block on the SDK. Terminations hold the manager weakly: one not yet started when the
// manager goes does nothing; destroying the manager cancels what is still running.
class QuvaRealtimeLifecycleManager : public std::enable_shared_from_this<QuvaRealtimeLifecycleManager> {
 public:
  using Cleanup = std::function<boost::asio::awaitable<CleanupResult>(TerminationScope, std::string)>;
  using StopLocalCapture = std::function<boost::asio::awaitable<void>()>;
  using StateListener = std::function<void(const RealtimeState&)>;
  using Token = RealtimeOperationToken;
  template <class T>
  using Body = std::function<boost::asio::awaitable<T>(Token)>;

  struct Context {
    orvina::platform::Executor sdkExecutor;  // the strand and the bodies run here
    orvina::platform::Executor mainExecutor;  // the state listener runs here
  };

  static std::shared_ptr<QuvaRealtimeLifecycleManager> make(std::shared_ptr<QuvaRealtimeErrorManager> errorManager,
                                                            Cleanup cleanup, StopLocalCapture stopLocalCapture,
                                                            Context context);
  ~QuvaRealtimeLifecycleManager();

  boost::asio::awaitable<RealtimeState> currentState();
  // Replaces the listener; a present one is called at once with the current state.
  boost::asio::awaitable<void> setStateListener(StateListener listener);

  // Runs one operation and returns the body's result; failures as the class comment says.
  template <class T>
  boost::asio::awaitable<T> run(OperationKind kind, std::optional<TerminationScope> failureScope, Body<T> body);

  // Runs one background configuration step only while generating and idle; false when it did not.
  boost::asio::awaitable<bool> runAdaptiveConfiguration(Body<void> body);

  // Reports `state` now on behalf of the token's running operation.
  boost::asio::awaitable<void> commit(RealtimeState state, Token token);
  // Records `state` to report when the token's operation ends successfully.
  boost::asio::awaitable<void> complete(RealtimeState state, Token token);
  // Moves `preparing` to `ready` while `isCurrent` holds, at once or when the running operation succeeds.
  boost::asio::awaitable<void> localPreviewDidBecomeReady(std::function<bool()> isCurrent);

  // Terminations. None fails to its requester.
  // A connection-scope termination when anything beyond local media exists; its task, else none.
  boost::asio::awaitable<std::shared_ptr<orvina::platform::Task<void>>> beginDisconnect(RealtimeReason reason);
  boost::asio::awaitable<void> disconnect(RealtimeReason reason);
  boost::asio::awaitable<void> terminate(TerminationScope scope, RealtimeReason reason);
  // The route of forwarded component failures: stale ones and those a running wider teardown
  // covers are dropped.
  boost::asio::awaitable<void> terminate(QuvaError error, TerminationScope target,
                                         QuvaRealtimeErrorManager::IsCurrent isCurrent);

  // True for the platform cancellation error and a "CANCELLED" QuvaError.
  static bool isCancellation(const std::exception_ptr& error);

 private:
  struct Operation;
  struct Termination;
  using TaskHandle = std::shared_ptr<orvina::platform::Task<void>>;

  QuvaRealtimeLifecycleManager(std::shared_ptr<QuvaRealtimeErrorManager> errorManager, Cleanup cleanup,
                               StopLocalCapture stopLocalCapture, Context context);

  template <class T>
  boost::asio::awaitable<T> onStrand(boost::asio::awaitable<T> body) {
    return orvina::platform::awaitOn(strand_, std::move(body));
  }

  boost::asio::awaitable<void> runErased(OperationKind kind, std::optional<TerminationScope> failureScope,
                                         Body<void> body);
  boost::asio::awaitable<void> runOperation(OperationKind kind, std::optional<TerminationScope> failureScope,
                                            std::shared_ptr<GenerationRequest> request, Body<void> body);
  boost::asio::awaitable<void> runGeneration(std::optional<TerminationScope> failureScope, Body<void> body);
  boost::asio::awaitable<void> runGenerationRequest(std::shared_ptr<GenerationRequest> previous,
                                                    std::shared_ptr<GenerationRequest> request,
                                                    std::optional<TerminationScope> failureScope, Body<void> body);
  std::shared_ptr<Operation> startOperation(OperationKind kind, bool background,
                                            std::shared_ptr<GenerationRequest> request,
                                            std::optional<TerminationScope> failureScope, Body<void> body);
  static std::function<void()> cancelOnCallerCancel(const std::shared_ptr<Operation>& operation);
  [[noreturn]] void refuseBusy();
  // By value: callers pass activeOperation_ itself.
  void finish(std::shared_ptr<Operation> operation);
  boost::asio::awaitable<void> setState(RealtimeState state);
  boost::asio::awaitable<void> callListener(RealtimeState state);

  // Termination and failure handling.
  boost::asio::awaitable<TaskHandle> requestTermination(TerminationScope scope, std::optional<QuvaError> error,
                                                        RealtimeReason reason, std::shared_ptr<Operation> origin);
  static boost::asio::awaitable<void> performTerminationWeakly(std::weak_ptr<QuvaRealtimeLifecycleManager> manager,
                                                               std::uint64_t id);
  boost::asio::awaitable<void> performTermination(std::uint64_t id);
  boost::asio::awaitable<void> handleFailure(std::exception_ptr failure, std::shared_ptr<Operation> operation);
  boost::asio::awaitable<void> beginDisconnectOnStrand(RealtimeReason reason, TaskHandle* task);

  std::shared_ptr<QuvaRealtimeErrorManager> errorManager_;
  Cleanup cleanup_;
  StopLocalCapture stopLocalCapture_;
  orvina::platform::Executor sdkExecutor_;
  orvina::platform::Executor mainExecutor_;
  orvina::platform::Strand strand_;

  RealtimeState state_;
  StateListener stateListener_;
  std::shared_ptr<Operation> activeOperation_;
  std::shared_ptr<GenerationRequest> generationRequest_;
  std::shared_ptr<Termination> termination_;
  // The handle of the last finished termination, kept so its task never destroys its own handle.
  TaskHandle lastTerminationTask_;
  std::int64_t foregroundRequests_ = 0;
  std::uint64_t nextID_ = 1;
};

template <class T>
boost::asio::awaitable<T> QuvaRealtimeLifecycleManager::run(OperationKind kind,
                                                            std::optional<TerminationScope> failureScope,
                                                            Body<T> body) {
  if constexpr (std::is_void_v<T>) {
    co_await runErased(kind, failureScope, std::move(body));
  } else {
    auto result = std::make_shared<std::optional<T>>();
    // Named, not a temporary of the co_await expression: g++ 12 destroys the captures of a lambda
    // converted there to a std::function twice.
    Body<void> erased = [body = std::move(body), result](Token token) -> boost::asio::awaitable<void> {
      result->emplace(co_await body(std::move(token)));
    };
    co_await runErased(kind, failureScope, std::move(erased));
    co_return std::move(**result);
  }
}

}  // namespace quva

/*
 * Lets a test script what an operation does and watch how the lifecycle manager reacts. A
 * ScriptedBody goes in through run or runAdaptive, poll() moves it along, and the results are read
 * from the outcome, `states` and `calls`. Failures forwarded to `errors` come back to the manager
 * as terminations, so that path is exercised too.
 */
#pragma once

// One lifecycle manager whose strand, main executor and operation bodies all run on one hand-polled
// io_context, with a recording cleanup and capture stop, and bodies that hold until released.

#include "Support/AsyncTestSupport.h"
#include "Platform/Async/OneShot.h"
#include "QuvaSDK/Realtime/QuvaRealtimeErrorManager.h"
#include "QuvaSDK/Realtime/QuvaRealtimeLifecycleManager.h"
#include "Support/ScopedLogCapture.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quva::testing {

using orvina::testing::Outcome;
using Manager = QuvaRealtimeLifecycleManager;
using State = RealtimeConnectionState;

inline RealtimeState makeState(State state, std::optional<std::string> session = std::nullopt,
                               std::optional<std::string> task = std::nullopt,
                               std::optional<RealtimeReason> reason = std::nullopt) {
  return RealtimeState{state, std::move(session), std::move(task), std::move(reason)};
}

// A scripted operation body: records that it ran, optionally commits and completes states,
// optionally waits for release(), then checks its token and fails or succeeds.
struct ScriptedBody {
  // Committed in order before `completion` is completed, and both happen before the hold.
  std::vector<RealtimeState> commits;
  std::optional<RealtimeState> completion;
  bool holds = false;
  std::optional<TerminationScope> raiseScope;  // written through the token before the hold
  std::optional<QuvaError> failure;
  bool checksAfterRelease = true;

  int runs = 0;
  bool ended = false;
  std::shared_ptr<orvina::platform::OneShot<bool>> gate = std::make_shared<orvina::platform::OneShot<bool>>();

  void release() { gate->set(true); }
};

// The callbacks given to the manager capture `this`, so a harness has to stay where it was built.
class LifecycleHarness {
 public:
  LifecycleHarness() {
    manager = Manager::make(
        errors,
        [this](TerminationScope scope, std::string taskID) -> boost::asio::awaitable<CleanupResult> {
          // Logged before the gate, so a test can see that cleanup has begun while it is still
          // held up.
          calls.push_back(std::string("cleanup:") + name(scope) + ":" + taskID);
          if (cleanupGate && !cleanupGate->isSettled()) co_await cleanupGate->wait();
          // Read after the wait, so a result changed while the gate is closed still counts.
          co_return cleanupResult;
        },
        [this]() -> boost::asio::awaitable<void> {
          calls.push_back("captureStop");
          co_return;
        },
        {io.get_executor(), io.get_executor()});
    // A strong pointer here would let `errors` keep the manager alive through its own handler. The
    // locked copy holds it just until terminate has finished.
    errors->setFailureHandler([weak = std::weak_ptr<Manager>(manager)](
                                  QuvaError error, TerminationScope target,
                                  QuvaRealtimeErrorManager::IsCurrent isCurrent) -> boost::asio::awaitable<void> {
      if (const auto held = weak.lock()) co_await held->terminate(std::move(error), target, std::move(isCurrent));
    });
    orvina::testing::start(io, manager->setStateListener([this](const RealtimeState& state) { states.push_back(state); }));
    poll();
    // Drops whatever setting the listener reported, so tests begin with an empty list.
    states.clear();
  }

  static const char* name(TerminationScope scope) {
    switch (scope) {
      case TerminationScope::generation: return "generation";
      case TerminationScope::connection: return "connection";
      case TerminationScope::all: return "all";
    }
    return "?";
  }

  void poll() { orvina::testing::runUntilIdle(io); }

  std::shared_ptr<Outcome<void>> run(OperationKind kind, std::shared_ptr<ScriptedBody> body) {
    return orvina::testing::start(io, manager->run<void>(kind, std::nullopt, bodyOf(body)));
  }

  std::shared_ptr<Outcome<bool>> runAdaptive(std::shared_ptr<ScriptedBody> body) {
    return orvina::testing::start(io, manager->runAdaptiveConfiguration(bodyOf(body)));
  }

  // The captures live in the closure, not in the coroutine, so the returned Body must outlive the
  // run. Sharing the script lets the test read `runs` and `ended` afterwards.
  Manager::Body<void> bodyOf(std::shared_ptr<ScriptedBody> body) {
    return [this, body](Manager::Token token) -> boost::asio::awaitable<void> {
      ++body->runs;
      // A destructor sets the flag, so it is set on a return, on a throw and also when a suspended
      // coroutine is destroyed.
      struct Ended {
        ScriptedBody& body;
        ~Ended() { body.ended = true; }
      } ended{*body};
      for (const auto& state : body->commits) co_await manager->commit(state, token);
      if (body->completion) co_await manager->complete(*body->completion, token);
      if (body->raiseScope) token.setFailureScope(*body->raiseScope);
      if (body->holds) co_await body->gate->wait();
      // Comes before the scripted failure: if the token is no longer current, its error wins over
      // `failure`.
      if (body->checksAfterRelease) token.ensureCurrent();
      if (body->failure) throw *body->failure;
    };
  }

  // Runs a connect and a generation start to reach `generating` with session "session-1", task "task-1".
  void reachGenerating() {
    auto connect = std::make_shared<ScriptedBody>();
    connect->commits = {makeState(State::connecting)};
    connect->completion = makeState(State::connected, "session-1");
    auto started = std::make_shared<ScriptedBody>();
    started->completion = makeState(State::generating, "session-1", "task-1");
    // Polled to its end before the generation starts, because a second operation beside a running
    // one can be refused as busy.
    const auto first = run(OperationKind::connection, connect);
    poll();
    const auto second = run(OperationKind::generation, started);
    poll();
    ASSERT_TRUE(first->done && !first->error);
    ASSERT_TRUE(second->done && !second->error) << (second->error ? localizedDescription(second->error) : "not done");
    states.clear();
  }

  RealtimeState current() {
    const auto state = orvina::testing::start(io, manager->currentState());
    poll();
    return *state->value;
  }

  // Declared first, so the capture covers the making of the manager and ends after it is gone.
  ScopedLogCapture logs{QuvaLoggerOption::all, QuvaEnvironment::global};
  boost::asio::io_context io;
  std::shared_ptr<QuvaRealtimeErrorManager> errors = QuvaRealtimeErrorManager::make(io.get_executor());
  std::shared_ptr<Manager> manager;
  std::vector<std::string> calls;
  std::vector<RealtimeState> states;
  CleanupResult cleanupResult{std::string("session-1"), false};
  // Null lets cleanup finish at once; a test sets an unsettled one to hold it.
  std::shared_ptr<orvina::platform::OneShot<bool>> cleanupGate;
};

// The QuvaError an outcome ended with; fails the test for any other ending.
template <class T>
QuvaError errorOf(const Outcome<T>& outcome) {
  // EXPECT, since ASSERT cannot be used in a function that returns a value.
  EXPECT_TRUE(outcome.done);
  try {
    outcome.rethrow();
  } catch (const QuvaError& error) {
    return error;
  } catch (...) {
    ADD_FAILURE() << "not a QuvaError";
  }
  // Reached when nothing was thrown, and also after a foreign exception, which then reports two
  // failures.
  ADD_FAILURE() << "no error";
  return QuvaError(QuvaErrorCode::internalError, "none");
}

inline const QuvaError kBusy(QuvaErrorCode::invalidConfiguration,
                             "Another realtime operation is in progress; wait for it to finish");
inline const QuvaError kCancelled(QuvaErrorCode::cancelled, "Realtime operation was cancelled");

}  // namespace quva::testing

/*
 * Runs a table of scripted teardown scenarios against a lifecycle manager. A case starts
 * operations from ScriptedBody objects, then asks for a teardown through disconnect, terminate, a
 * forwarded component error or a failing body. It polls the loop between steps, so that each
 * request meets the manager in the state the case needs. Where requests must overlap, cleanupGate
 * is created before the cleanup can start and holds it open until the gate is set. The outcome is
 * read from the states, calls and log texts that the harness records.
 */
#include "LifecycleHarness.h"

#include <algorithm>
#include <functional>

namespace quva::testing {
namespace {

// The check makes its own expectations on the harness it is given, so a case is free to script any
// order of requests.
struct TerminationCase {
  const char* name;
  std::function<void(LifecycleHarness&)> check;
};

// GoogleTest finds this by argument-dependent lookup. Without it a failing case would be shown as
// raw bytes instead of by its name.
void PrintTo(const TerminationCase& c, std::ostream* os) { *os << c.name; }

// A connect that commits connecting and then waits, because holds is set. This lets a teardown
// arrive while the connect is still running.
std::shared_ptr<ScriptedBody> heldConnect() {
  auto connect = std::make_shared<ScriptedBody>();
  connect->commits = {makeState(State::connecting)};
  connect->completion = makeState(State::connected, "session-1");
  connect->holds = true;
  return connect;
}

std::size_t count(const std::vector<std::string>& calls, const std::string& call) {
  return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
}

// Each search adds 0 or 1, so a text counts once even if it holds the phrase several times.
std::size_t serviceErrorRecords(LifecycleHarness& h) {
  std::size_t n = 0;
  for (const auto& text : h.logs.sink->texts()) n += text.find("Realtime Service Error") != std::string::npos;
  return n;
}

const TerminationCase kTerminationCases[] = {
    {"disconnect with only a local preview returns at once and reports nothing",
     [](LifecycleHarness& h) {
       auto create = std::make_shared<ScriptedBody>();
       create->completion = makeState(State::ready);
       h.run(OperationKind::media, create);
       h.poll();
       // Drops the states of the media creation, so that the emptiness check below covers the
       // disconnect alone.
       h.states.clear();
       const auto done = orvina::testing::start(h.io, h.manager->disconnect(RealtimeReason::normal()));
       h.poll();
       EXPECT_TRUE(done->done);
       EXPECT_TRUE(h.states.empty());
       EXPECT_TRUE(h.calls.empty());
     }},
    {"close while connecting stops capture at once and cleans up after the connect ended",
     [](LifecycleHarness& h) {
       // The gate has to exist before terminate is called, since the cleanup already starts in the
       // poll that follows.
       h.cleanupGate = std::make_shared<orvina::platform::OneShot<bool>>();
       auto connect = heldConnect();
       const auto outcome = h.run(OperationKind::connection, connect);
       h.poll();
       h.states.clear();
       const auto close = orvina::testing::start(h.io, h.manager->terminate(TerminationScope::all, RealtimeReason::normal()));
       h.poll();
       // No session id here: the connect was still waiting and had not delivered its connected
       // state.
       EXPECT_EQ(h.states, std::vector{makeState(State::disconnecting)});
       EXPECT_TRUE(connect->ended);  // its wait was cancelled
       // The last part of a cleanup entry is the task id. It is empty here because no generation
       // was running; compare "cleanup:generation:task-1" further down.
       EXPECT_EQ(h.calls, (std::vector<std::string>{"captureStop", "cleanup:all:"}));
       EXPECT_FALSE(outcome->done);  // the caller hears once the termination has ended
       h.cleanupGate->set(true);
       h.poll();
       // The connect was scripted to succeed, yet its caller gets the cancellation error because
       // the teardown overtook it.
       EXPECT_EQ(errorOf(*outcome), kCancelled);
       EXPECT_TRUE(close->done);
       EXPECT_EQ(h.states.back(), makeState(State::idle, "session-1", std::nullopt, RealtimeReason::normal()));
     }},
    {"a heartbeat failure during close is absorbed",
     [](LifecycleHarness& h) {
       h.reachGenerating();
       h.cleanupGate = std::make_shared<orvina::platform::OneShot<bool>>();
       const auto close = orvina::testing::start(h.io, h.manager->terminate(TerminationScope::all, RealtimeReason::normal()));
       h.poll();
       // Arrives while the cleanup is held at the gate, and with a narrower scope than the
       // teardown already running. It must add no second cleanup and must not replace the normal
       // reason.
       h.errors->forward(QuvaError(QuvaErrorCode::sessionError, "heartbeat lost"), TerminationScope::connection);
       h.poll();
       h.cleanupGate->set(true);
       h.poll();
       EXPECT_TRUE(close->done);
       EXPECT_EQ(h.calls, (std::vector<std::string>{"captureStop", "cleanup:all:"}));
       EXPECT_EQ(h.states.back(), makeState(State::idle, "session-1", std::nullopt, RealtimeReason::normal()));
       EXPECT_EQ(serviceErrorRecords(h), 0u);
     }},
    {"a generation request does not narrow a connection teardown",
     [](LifecycleHarness& h) {
       h.reachGenerating();
       h.cleanupGate = std::make_shared<orvina::platform::OneShot<bool>>();
       orvina::testing::start(h.io, h.manager->disconnect(RealtimeReason::normal()));
       h.poll();
       // The running connection teardown already covers a generation, so this request changes
       // nothing: one cleanup is recorded, still with connection scope.
       orvina::testing::start(h.io, h.manager->terminate(TerminationScope::generation, RealtimeReason::normal()));
       h.poll();
       h.cleanupGate->set(true);
       h.poll();
       EXPECT_EQ(h.calls, std::vector<std::string>{"cleanup:connection:"});
       EXPECT_EQ(h.states.back(), makeState(State::idle, "session-1", std::nullopt, RealtimeReason::normal()));
     }},
    {"a connection request widens a running generation teardown and the cleanup runs again",
     [](LifecycleHarness& h) {
       h.reachGenerating();
       h.cleanupGate = std::make_shared<orvina::platform::OneShot<bool>>();
       // Local media that survives the cleanup makes the teardown end in ready; the case above,
       // which leaves this unset, ends in idle.
       h.cleanupResult.hasLocalMedia = true;
       orvina::testing::start(h.io, h.manager->terminate(TerminationScope::generation, RealtimeReason::normal()));
       h.poll();
       EXPECT_EQ(h.calls, std::vector<std::string>{"cleanup:generation:task-1"});
       orvina::testing::start(h.io, h.manager->disconnect(RealtimeReason::normal()));
       h.poll();
       // The gate is set once and serves both passes: the generation cleanup finishes, then the
       // connection cleanup runs with the wider scope.
       h.cleanupGate->set(true);
       h.poll();
       // The generation cleanup saw the task id; after `disconnecting` the state has none.
       EXPECT_EQ(h.calls, (std::vector<std::string>{"cleanup:generation:task-1", "cleanup:connection:"}));
       // Widening reports no second disconnecting state. Observers see one teardown with one end,
       // although the cleanup ran twice.
       EXPECT_EQ(h.states, (std::vector{makeState(State::disconnecting, "session-1"),
                                        makeState(State::ready, "session-1", std::nullopt, RealtimeReason::normal())}));
     }},
    {"of two component failures the first error is given, kept as the reason and logged once",
     [](LifecycleHarness& h) {
       const auto outcome = h.run(OperationKind::connection, heldConnect());
       h.poll();
       h.cleanupGate = std::make_shared<orvina::platform::OneShot<bool>>();
       const QuvaError first(QuvaErrorCode::rtcError, "first");
       const QuvaError second(QuvaErrorCode::rtcError, "second");
       h.errors->forward(first, TerminationScope::connection);
       h.poll();
       // Widens the teardown from connection to all while the first one is in progress. The scope
       // grows, but the first error stays the reason.
       h.errors->forward(second, TerminationScope::all);
       h.poll();
       h.cleanupGate->set(true);
       h.poll();
       EXPECT_EQ(errorOf(*outcome), first);
       EXPECT_EQ(h.states.back(), makeState(State::idle, "session-1", std::nullopt, RealtimeReason::failure(first)));
       EXPECT_EQ(serviceErrorRecords(h), 1u);
       EXPECT_EQ(count(h.calls, "cleanup:all:"), 1u);
     }},
    {"a connection teardown with a local stream ends ready and a new connect follows",
     [](LifecycleHarness& h) {
       h.reachGenerating();
       h.cleanupResult.hasLocalMedia = true;
       orvina::testing::start(h.io, h.manager->disconnect(RealtimeReason::normal()));
       h.poll();
       EXPECT_EQ(h.current(), makeState(State::ready, "session-1", std::nullopt, RealtimeReason::normal()));
       auto connect = std::make_shared<ScriptedBody>();
       // No commits are scripted, so this body goes straight to connected.
       connect->completion = makeState(State::connected, "session-2");
       const auto again = h.run(OperationKind::connection, connect);
       h.poll();
       // Ending without an error shows that the finished teardown no longer blocks or cancels new
       // operations.
       EXPECT_TRUE(again->done && !again->error);
     }},
    {"a start failing after raising its scope ends with its error as the reason",
     [](LifecycleHarness& h) {
       auto connect = std::make_shared<ScriptedBody>();
       connect->completion = makeState(State::connected, "session-1");
       h.run(OperationKind::connection, connect);
       h.poll();
       auto start = std::make_shared<ScriptedBody>();
       // Makes the failing body ask for a connection teardown, so the failure runs a cleanup
       // instead of only being handed to the caller.
       start->raiseScope = TerminationScope::connection;
       start->failure = QuvaError(QuvaErrorCode::apiError, "no capacity", 40301, 403);
       const auto outcome = h.run(OperationKind::generation, start);
       h.poll();
       EXPECT_EQ(errorOf(*outcome), *start->failure);
       EXPECT_EQ(h.calls, std::vector<std::string>{"cleanup:connection:"});
       EXPECT_EQ(h.current(),
                 makeState(State::idle, "session-1", std::nullopt, RealtimeReason::failure(*start->failure)));
       EXPECT_EQ(serviceErrorRecords(h), 1u);
     }},
    {"a failed creation that committed preparing ends idle, with or without a scope",
     [](LifecycleHarness& h) {
       // Both passes use the same harness, which is why the calls are cleared first. The second
       // pass also shows that a creation can start again after the first failure.
       for (const auto scope : {std::optional<TerminationScope>(), std::optional(TerminationScope::all)}) {
         h.calls.clear();
         auto create = std::make_shared<ScriptedBody>();
         create->commits = {makeState(State::preparing)};
         create->raiseScope = scope;
         create->failure = QuvaError(QuvaErrorCode::mediaError, "no camera");
         const auto outcome = h.run(OperationKind::media, create);
         h.poll();
         EXPECT_EQ(errorOf(*outcome), *create->failure);
         EXPECT_EQ(h.current().connectionState, State::idle);
         // Without a scope no cleanup is needed, so nothing is called. With scope all there are
         // two calls, as in the close cases above: the capture stop and the cleanup.
         EXPECT_EQ(h.calls.size(), scope ? 2u : 0u);
       }
     }},
};

class TerminationTest : public ::testing::TestWithParam<TerminationCase> {};

// The harness is built per case, so no state, gate or log record carries over from one scenario to
// the next.
TEST_P(TerminationTest, Behaves) {
  LifecycleHarness harness;
  GetParam().check(harness);
}

// No name generator is given, so the tests are numbered by table position. Inserting a case in the
// middle shifts the numbers after it.
INSTANTIATE_TEST_SUITE_P(Terminations, TerminationTest, ::testing::ValuesIn(kTerminationCases));

}  // namespace
}  // namespace quva::testing

/*
 * Drives the lifecycle manager through a table of scenarios, each a named lambda that gets its own
 * harness. A scenario scripts bodies with the states they commit, an optional hold and an ending,
 * hands them to the harness as operations of some kind, and polls to let the work advance. What is
 * then checked is the outcome given to the caller, how often each body ran, and the states and
 * cleanup calls the harness recorded. A held body stays unfinished until it is released and the
 * harness is polled again, so the order of release and poll calls fixes which operations overlap.
 */
#include "LifecycleHarness.h"

#include <functional>

namespace quva::testing {
namespace {

struct LifecycleCase {
  const char* name;
  std::function<void(LifecycleHarness&)> check;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the scenario's name in
// failure output. Without it the struct, which has no stream operator, would appear as raw bytes.
void PrintTo(const LifecycleCase& c, std::ostream* os) { *os << c.name; }

const LifecycleCase kOperationCases[] = {
    {"second connect is refused as busy and the first is undisturbed",
     [](LifecycleHarness& h) {
       auto first = std::make_shared<ScriptedBody>();
       first->commits = {makeState(State::connecting)};
       first->completion = makeState(State::connected, "session-1");
       // The hold keeps the first connect in progress, so the second one meets an operation that
       // is still running.
       first->holds = true;
       const auto running = h.run(OperationKind::connection, first);
       h.poll();
       const auto second = h.run(OperationKind::connection, std::make_shared<ScriptedBody>());
       h.poll();
       EXPECT_EQ(errorOf(*second), kBusy);
       // Checked before the release: the refusal has to come back on its own, without ending or
       // cancelling the connect that is under way.
       EXPECT_FALSE(running->done);
       first->release();
       h.poll();
       EXPECT_TRUE(running->done && !running->error);
       // The whole list is compared, so a state reported on behalf of the refused connect would
       // also fail here.
       EXPECT_EQ(h.states, (std::vector{makeState(State::connecting), makeState(State::connected, "session-1")}));
       EXPECT_EQ(first->runs, 1);
     }},
    {"a user level change waits for a running adaptive step",
     [](LifecycleHarness& h) {
       h.reachGenerating();
       auto adaptive = std::make_shared<ScriptedBody>();
       adaptive->holds = true;
       const auto step = h.runAdaptive(adaptive);
       h.poll();
       auto user = std::make_shared<ScriptedBody>();
       const auto change = h.run(OperationKind::configuration, user);
       h.poll();
       // Zero runs while the step is held shows that the change is queued, neither refused nor run
       // alongside the step.
       EXPECT_EQ(user->runs, 0);
       adaptive->release();
       h.poll();
       // An adaptive outcome carries a bool: true when the step ran, false when it was declined.
       // Declining is not an error.
       EXPECT_TRUE(step->done && !step->error && *step->value);
       EXPECT_TRUE(change->done && !change->error);
       EXPECT_EQ(user->runs, 1);
     }},
    {"no adaptive step outside generating",
     [](LifecycleHarness& h) {
       auto adaptive = std::make_shared<ScriptedBody>();
       const auto step = h.runAdaptive(adaptive);
       h.poll();
       EXPECT_FALSE(*step->value);
       EXPECT_EQ(adaptive->runs, 0);
     }},
    {"no adaptive step while a foreground call waits",
     [](LifecycleHarness& h) {
       h.reachGenerating();
       auto running = std::make_shared<ScriptedBody>();
       // A held adaptive step keeps the configuration call waiting behind it, which is the
       // situation the second adaptive step has to meet.
       running->holds = true;
       const auto first = h.runAdaptive(running);
       h.poll();
       const auto waiting = h.run(OperationKind::configuration, std::make_shared<ScriptedBody>());
       h.poll();
       auto adaptive = std::make_shared<ScriptedBody>();
       const auto second = h.runAdaptive(adaptive);
       h.poll();
       // The second step is declined at once, before anything is released. It does not line up
       // behind the waiting foreground call.
       EXPECT_FALSE(*second->value);
       EXPECT_EQ(adaptive->runs, 0);
       running->release();
       h.poll();
       EXPECT_TRUE(waiting->done && !waiting->error);
     }},
    {"of two quick starts the first is cancelled and the second runs after its termination",
     [](LifecycleHarness& h) {
       auto connect = std::make_shared<ScriptedBody>();
       connect->completion = makeState(State::connected, "session-1");
       h.run(OperationKind::connection, connect);
       h.poll();
       // Drops the reports of the connect, so that the final comparison sees just what the two
       // starts produce.
       h.states.clear();
       auto first = std::make_shared<ScriptedBody>();
       first->holds = true;
       first->raiseScope = TerminationScope::connection;
       const auto firstStart = h.run(OperationKind::generation, first);
       h.poll();
       // The gate must be in place before the second start, because that start sets off the
       // cleanup. Holding the cleanup open exposes the interval in which the second body must not
       // run yet.
       h.cleanupGate = std::make_shared<orvina::platform::OneShot<bool>>();
       auto second = std::make_shared<ScriptedBody>();
       second->completion = makeState(State::generating, "session-1", "task-2");
       const auto secondStart = h.run(OperationKind::generation, second);
       h.poll();
       // The first start was cancelled; its scope is set, so its own generation is torn down, and the
       // second waits for that termination to end.
       EXPECT_EQ(second->runs, 0);
       EXPECT_EQ(h.calls, std::vector<std::string>{"cleanup:generation:"});
       h.cleanupGate->set(true);
       h.poll();
       EXPECT_EQ(errorOf(*firstStart), kCancelled);
       EXPECT_TRUE(secondStart->done && !secondStart->error);
       EXPECT_EQ(second->runs, 1);
       // The cancelled start leaves no report of its own; the only new state is the second start's
       // task.
       EXPECT_EQ(h.states, (std::vector{makeState(State::generating, "session-1", "task-2")}));
     }},
    {"a start while generating runs as a change and tears nothing down when it fails",
     [](LifecycleHarness& h) {
       h.reachGenerating();
       auto change = std::make_shared<ScriptedBody>();
       // The body raises its scope and then fails, yet no cleanup follows, because a generation
       // was already running before this call. The failure goes to the caller alone.
       change->raiseScope = TerminationScope::connection;
       change->failure = QuvaError(QuvaErrorCode::apiError, "refused");
       const auto outcome = h.run(OperationKind::generation, change);
       h.poll();
       EXPECT_EQ(errorOf(*outcome), *change->failure);
       EXPECT_TRUE(h.calls.empty());
       EXPECT_TRUE(h.states.empty());
       EXPECT_EQ(h.current().connectionState, State::generating);
     }},
    {"one report per state and the current state once on registration",
     [](LifecycleHarness& h) {
       auto body = std::make_shared<ScriptedBody>();
       // Two commits and the completion name the same state three times, and a single report is
       // expected.
       body->commits = {makeState(State::preparing), makeState(State::preparing)};
       body->completion = makeState(State::preparing);
       h.run(OperationKind::media, body);
       h.poll();
       EXPECT_EQ(h.states, std::vector{makeState(State::preparing)});
       // A listener registered later hears the current state once, although nothing has changed
       // since the first report.
       std::vector<RealtimeState> second;
       orvina::testing::start(h.io, h.manager->setStateListener([&](const RealtimeState& s) { second.push_back(s); }));
       h.poll();
       EXPECT_EQ(second, std::vector{makeState(State::preparing)});
     }},
    {"preview ready is reported only when the creating operation succeeds",
     [](LifecycleHarness& h) {
       // Both passes share one harness. The failing pass goes first and ends idle, so the second
       // creation starts from idle again.
       for (const bool succeeds : {false, true}) {
         auto create = std::make_shared<ScriptedBody>();
         create->commits = {makeState(State::preparing)};
         create->holds = true;
         if (!succeeds) create->failure = QuvaError(QuvaErrorCode::mediaError, "no camera");
         const auto outcome = h.run(OperationKind::media, create);
         h.poll();
         h.states.clear();
         orvina::testing::start(h.io, h.manager->localPreviewDidBecomeReady([] { return true; }));
         h.poll();
         // The preview is ready but the creating operation is still held, so nothing may be
         // reported yet. After the release the pending readiness becomes ready on success and is
         // dropped for idle on failure.
         EXPECT_TRUE(h.states.empty());
         create->release();
         h.poll();
         EXPECT_EQ(h.states, std::vector{makeState(succeeds ? State::ready : State::idle)}) << succeeds;
       }
     }},
    {"a body that succeeds after invalidation fails with the termination's error",
     [](LifecycleHarness& h) {
       auto connect = std::make_shared<ScriptedBody>();
       connect->commits = {makeState(State::connecting)};
       connect->completion = makeState(State::connected, "session-1");
       connect->holds = true;
       connect->checksAfterRelease = false;
       const auto outcome = h.run(OperationKind::connection, connect);
       h.poll();
       const QuvaError failure(QuvaErrorCode::rtcError, "frames stopped");
       h.errors->forward(failure, TerminationScope::connection);
       h.poll();
       // The body ignores its cancellation and still returns.
       connect->release();
       h.poll();
       EXPECT_EQ(errorOf(*outcome), failure);
       EXPECT_EQ(h.states.back(), makeState(State::idle, "session-1", std::nullopt, RealtimeReason::failure(failure)));
       // The last state alone would not reveal a connected report that was overwritten a moment
       // later, so every recorded state is checked.
       for (const auto& state : h.states) EXPECT_NE(state.connectionState, State::connected);
     }},
};

class LifecycleManagerTest : public ::testing::TestWithParam<LifecycleCase> {};

TEST_P(LifecycleManagerTest, Behaves) {
  // A new harness for each parameter keeps states, calls and held operations of one scenario out
  // of the next.
  LifecycleHarness harness;
  GetParam().check(harness);
}

// No name generator is given, so the generated test names end in the array index. Inserting or
// reordering scenarios changes which name or filter selects which case.
INSTANTIATE_TEST_SUITE_P(Operations, LifecycleManagerTest, ::testing::ValuesIn(kOperationCases));

}  // namespace
}  // namespace quva::testing

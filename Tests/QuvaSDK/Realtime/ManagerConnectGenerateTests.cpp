// The realtime manager's connect, disconnect, heartbeat failure, generation starts, condition change,
// camera switch and remote audio volume, over the real orchestration managers and recording fakes
// at the component boundary (ManagerHarness), on one hand-polled io_context and a manual clock.

#include "ManagerHarness.h"

#include "QuvaSDK/Realtime/RealtimeManagerMessages.h"
#include "QuvaSDK/Realtime/RealtimeMessages.h"
#include "Support/RealtimeStatePrinter.h"

#include <cmath>
#include <limits>

namespace quva::testing {
namespace {

using namespace std::chrono_literals;
using State = RealtimeConnectionState;
namespace messages = realtime_manager_messages;

// A table row pairs an error code with its message text. Most refusals here are configuration
// errors; starting without an open connection is the one expected as an RTC error.
QuvaError invalid(std::string_view message) { return QuvaError(QuvaErrorCode::invalidConfiguration, std::string(message)); }
QuvaError rtc(std::string_view message) { return QuvaError(QuvaErrorCode::rtcError, std::string(message)); }

const RealtimeContext kContext("a portrait in oil");

// Compares whole entries, so the session or task id after the colon has to match as well.
bool contains(const std::vector<std::string>& calls, const std::string& entry) {
  return std::find(calls.begin(), calls.end(), entry) != calls.end();
}

// One manager over the harness, with the steps most tests begin with.
struct Road {
  ManagerHarness h;

  // An external stream made through the manager and connected.
  RealtimeMediaStream connected(RealtimeVideoFormat format = ManagerHarness::format(1920, 1080)) {
    const auto stream = h.createExternal(format);
    const auto outcome = h.await(h.manager->connect(stream));
    // ASSERT macros need a function returning void, so a failed connect is recorded here and the
    // helper still returns its stream.
    EXPECT_FALSE(outcome->error) << localizedDescription(outcome->error);
    // Later checks on states and calls therefore cover only what the test does after the
    // connection is up.
    h.states.clear();
    h.calls->clear();
    return stream;
  }
  // The current local stream, as the media controller holds it.
  RealtimeMediaStream local() const { return {"stream-local", h.media->track}; }
};

// Inheriting the road gives single-scenario tests direct access to the harness. Table tests build
// a separate road for each row, because connections, ids and recorded calls persist within one
// harness.
class ManagerConnectGenerateTest : public ::testing::Test, public Road {};

template <class T>
std::shared_ptr<Outcome<void>> erased(const std::shared_ptr<Outcome<T>>& outcome) {
  // This is a snapshot without the value: it does not follow the source outcome if that one ends
  // later, so pass an outcome that is already done. It lets starts that return a stream share a
  // table with starts that return nothing.
  auto result = std::make_shared<Outcome<void>>();
  result->done = outcome->done;
  result->error = outcome->error;
  return result;
}

// Precondition failures of a connect: each leaves the state as it was and commits nothing.
TEST_F(ManagerConnectGenerateTest, ConnectRefusalsLeaveTheStateAsItWas) {
  // The arrange step brings the manager to the starting state and returns the stream to connect.
  // The state field is what must still hold after the refusal.
  struct Case {
    const char* name;
    std::function<RealtimeMediaStream(Road&)> arrange;
    QuvaError expected;
    State state;
  };
  const std::vector<Case> cases = {
      {"second connect", [](auto& t) { return t.connected(); }, invalid(messages::kConnectionAlreadyOpen),
       State::connected},
      {"stream of another manager",
       [](auto& t) {
         t.h.createExternal(ManagerHarness::format(1920, 1080));
         t.h.states.clear();
         // This stream has the same id as the manager's own, "stream-local", but a different track
         // object. An id comparison alone would accept it.
         return ManagerHarness::localStream(ManagerHarness::format(1920, 1080), std::nullopt);
       },
       invalid(messages::kForeignLocalStream), State::ready},
      {"stream without a track",
       [](auto& t) {
         t.h.createExternal(ManagerHarness::format(1920, 1080));
         t.h.states.clear();
         // The id matches here too; the missing track is enough to have the stream refused as
         // foreign.
         return RealtimeMediaStream{"stream-local", nullptr};
       },
       invalid(messages::kForeignLocalStream), State::ready},
      {"track without a format",
       [](auto& t) {
         // Scripts the media controller directly, because the harness helper builds its track with
         // a format.
         t.h.media->nextStream = RealtimeMediaStream{"stream-local", std::make_shared<RealtimeVideoTrack>("video-external")};
         const auto created = t.h.await(t.h.manager->createExternalVideoStream(nullptr, std::nullopt));
         t.h.states.clear();
         return created->value.value_or(RealtimeMediaStream{});
       },
       invalid(messages::kLocalFormatUnavailable), State::ready},
  };
  for (const auto& c : cases) {
    // The first row leaves an open connection behind, which would change the result of every later
    // row if the manager were shared.
    Road fresh;
    const auto stream = c.arrange(fresh);
    const auto outcome = fresh.h.await(fresh.h.manager->connect(stream));
    EXPECT_EQ(quvaErrorOf(outcome->error), c.expected) << c.name;
    // Each arrange step ends with the states cleared, so an empty list means that the connect
    // itself reported nothing.
    EXPECT_TRUE(fresh.h.states.empty()) << c.name;
    EXPECT_EQ(fresh.h.current().connectionState, c.state) << c.name;
  }
}

TEST_F(ManagerConnectGenerateTest, ConnectReportsConnectingThenConnectedAndDisconnectEndsReady) {
  const auto stream = h.createExternal(ManagerHarness::format(1920, 1080));
  h.states.clear();
  const auto remote = h.await(h.manager->connect(stream));
  ASSERT_FALSE(remote->error) << localizedDescription(remote->error);
  EXPECT_EQ(remote->value->id, "stream-remote");
  // The connecting state has no session id because the service has not answered yet; the id
  // arrives together with connected.
  EXPECT_EQ(h.states, (std::vector<RealtimeState>{{State::connecting, {}, {}, {}}, {State::connected, "session-1", {}, {}}}));
  // The uplink encoder gets the prepared quality's format before the session exists.
  ASSERT_FALSE(h.encoding->formats.empty());

  h.states.clear();
  h.await(h.manager->disconnect());
  // Disconnecting keeps the local stream, so the manager goes back to ready and not to idle. The
  // id of the ended session stays in the state.
  EXPECT_EQ(h.states, (std::vector<RealtimeState>{{State::disconnecting, "session-1", {}, {}},
                                                  {State::ready, "session-1", {}, RealtimeReason::normal()}}));
  // An exact count, since closing the same session twice would still pass a simple search for the
  // entry.
  EXPECT_EQ(std::count(h.calls->begin(), h.calls->end(), "session.close:session-1"), 1);

  h.states.clear();
  h.await(h.manager->disconnect());
  EXPECT_TRUE(h.states.empty()) << "nothing to disconnect";
  // Close goes further than disconnect and takes the manager from ready to idle.
  h.await(h.manager->close());
  EXPECT_EQ(h.current().connectionState, State::idle);
}

TEST_F(ManagerConnectGenerateTest, AConnectThatCompletesAfterCloseFailsCancelled) {
  const auto stream = h.createExternal(ManagerHarness::format(1920, 1080));
  // The gate has to be set before the connect begins, as the service looks at it while creating
  // the session. It parks the connect between connecting and connected.
  h.session->createGate = std::make_shared<orvina::platform::OneShot<bool>>();
  // Started and polled by hand: the harness's await expects the operation to end in one poll,
  // which a gated connect cannot do.
  const auto connecting = h.start(h.manager->connect(stream));
  h.poll();
  ASSERT_EQ(h.current().connectionState, State::connecting);
  const auto closing = h.start(h.manager->close());
  h.poll();
  // Opened after the close was requested, so the service delivers a valid session to a connect
  // that is no longer wanted. The connect must end as cancelled and must not bring the manager
  // back to connected.
  h.session->createGate->set(true);
  h.poll();
  ASSERT_TRUE(connecting->done && closing->done);
  EXPECT_EQ(quvaErrorOf(connecting->error).code(), QuvaErrorCode::cancelled);
  EXPECT_EQ(h.current().connectionState, State::idle);
}

TEST_F(ManagerConnectGenerateTest, OnlyTheCurrentSessionsHeartbeatFailureEndsTheConnection) {
  connected();
  // The lookup throws if no heartbeat was started for the session. The handler is copied so that
  // it can be called after its session has ended.
  const auto first = h.session->heartbeatFailures.at("session-1");
  h.await(h.manager->disconnect());
  // The local stream outlives the disconnect and is connected again. The service counts its
  // sessions, so this one is "session-2".
  const auto remote = h.await(h.manager->connect(local()));
  ASSERT_FALSE(remote->error) << localizedDescription(remote->error);
  h.states.clear();

  const QuvaError inactive(QuvaErrorCode::rtcError, "Session is no longer active");
  // Plays a late failure from the old session's heartbeat, delivered while its successor is
  // connected.
  h.await(first("session-1", inactive));
  EXPECT_TRUE(h.states.empty()) << "an earlier session's heartbeat changes nothing";
  EXPECT_EQ(h.current().connectionState, State::connected);

  h.await(h.session->heartbeatFailures.at("session-2")("session-2", inactive));
  ASSERT_FALSE(h.states.empty());
  // The failure ends the connection but not the local stream, so the manager returns to ready with
  // the failure as the reason.
  EXPECT_EQ(h.states.back(), (RealtimeState{State::ready, "session-2", {}, RealtimeReason::failure(inactive)}));
}

TEST_F(ManagerConnectGenerateTest, AFirstStartNeedsAContextUntilTheConnectionHasOne) {
  connected();
  const auto refused = h.await(h.manager->startGeneration(std::optional<RealtimeContext>{}));
  EXPECT_EQ(quvaErrorOf(refused->error), invalid(realtime_messages::kContextRequired));
  // The entire state is compared: a refused start neither ends the connection nor leaves a failure
  // reason behind.
  EXPECT_EQ(h.current(), (RealtimeState{State::connected, "session-1", {}, {}}));

  ASSERT_FALSE(h.await(h.manager->startGeneration(kContext))->error);
  const auto generating = h.current();
  EXPECT_EQ(generating.connectionState, State::generating);
  // Without a context the running generation gets the stored one as its new condition.
  ASSERT_FALSE(h.await(h.manager->startGeneration(std::optional<RealtimeContext>{}))->error);
  // One change for two successful starts: the first opened the generation, and only the second was
  // sent to the room as a new condition.
  ASSERT_EQ(h.stream->room()->conditionChanges.size(), 1u);
  EXPECT_EQ(h.stream->room()->conditionChanges[0].context, kContext);

  // The stored context belongs to the connection. After a reconnect a start without one is refused
  // again, although the same manager had a context before.
  h.await(h.manager->disconnect());
  const auto again = h.await(h.manager->connect(local()));
  ASSERT_FALSE(again->error) << localizedDescription(again->error);
  EXPECT_EQ(quvaErrorOf(h.await(h.manager->startGeneration(std::optional<RealtimeContext>{}))->error),
            invalid(realtime_messages::kContextRequired));
}

TEST_F(ManagerConnectGenerateTest, StartingFromALocalStreamConnectsThenGenerates) {
  const auto stream = h.createExternal(ManagerHarness::format(1920, 1080));
  h.states.clear();
  const auto remote = h.await(h.manager->startGeneration(stream, kContext));
  ASSERT_FALSE(remote->error) << localizedDescription(remote->error);
  EXPECT_EQ(remote->value->id, "stream-remote");
  // Stops the test before the indexed checks below would read past the end.
  ASSERT_EQ(h.states.size(), 3u);
  EXPECT_EQ(h.states[0], (RealtimeState{State::connecting, {}, {}, {}}));
  EXPECT_EQ(h.states[1], (RealtimeState{State::connected, "session-1", {}, {}}));
  EXPECT_EQ(h.states[2], (RealtimeState{State::generating, "session-1", "task-1", {}}));

  // Again while generating: a condition change for the running task, no new state.
  h.states.clear();
  const RealtimeContext next("a portrait in ink", "reference-2.png");
  ASSERT_FALSE(h.await(h.manager->startGeneration(stream, next))->error);
  // A change keeps the running task, so state and task id stay as they are and no second
  // generation appears.
  EXPECT_TRUE(h.states.empty());
  ASSERT_EQ(h.stream->room()->conditionChanges.size(), 1u);
  EXPECT_EQ(h.stream->room()->conditionChanges[0].taskID, "task-1");
  EXPECT_EQ(h.stream->room()->conditionChanges[0].context, next);
  EXPECT_EQ(h.current().taskID, "task-1");
}

TEST_F(ManagerConnectGenerateTest, GenerationStartRefusals) {
  struct Case {
    const char* name;
    // Returns an outcome that has already ended, because the loop below reads its error at once.
    std::function<std::shared_ptr<Outcome<void>>(Road&)> act;
    QuvaError expected;
  };
  const std::vector<Case> cases = {
      {"start on a ready manager",
       [](auto& t) {
         t.h.createExternal(ManagerHarness::format(1920, 1080));
         return t.h.await(t.h.manager->startGeneration(kContext));
       },
       rtc(messages::kConnectionNotOpen)},
      {"local stream of another manager",
       [](auto& t) {
         t.h.createExternal(ManagerHarness::format(1920, 1080));
         const auto foreign = ManagerHarness::localStream(ManagerHarness::format(1920, 1080), std::nullopt);
         return erased(t.h.await(t.h.manager->startGeneration(foreign, kContext)));
       },
       invalid(messages::kForeignLocalStream)},
      {"first start from a local stream without a context",
       [](auto& t) {
         const auto stream = t.h.createExternal(ManagerHarness::format(1920, 1080));
         // The missing context must be noticed before connecting. Otherwise the call would open a
         // session, and the check on session creation below would fail.
         return erased(t.h.await(t.h.manager->startGeneration(stream, std::optional<RealtimeContext>{})));
       },
       invalid(realtime_messages::kContextRequired)},
  };
  for (const auto& c : cases) {
    Road fresh;
    const auto outcome = c.act(fresh);
    EXPECT_EQ(quvaErrorOf(outcome->error), c.expected) << c.name;
    // Each row creates a local stream first, so ready is the state that a refusal has to leave
    // untouched.
    EXPECT_EQ(fresh.h.current().connectionState, State::ready) << c.name;
    EXPECT_FALSE(std::any_of(fresh.h.calls->begin(), fresh.h.calls->end(),
                             [](const std::string& call) { return call.starts_with("session.create"); }))
        << c.name << ": no connection was made";
  }
}

TEST_F(ManagerConnectGenerateTest, PaddingFollowsTheAspectRatioOfTheGenerationSize) {
  struct Case {
    RealtimeVideoFormat local;
    std::string generationSize;
    bool padding;
  };
  // Padding depends on shape and not on size. 1280x720 and 1920x1080 are both 16:9 (1.78), so
  // scaling needs none; 1280x800 is 1.6 against 1.78 and has to be padded. The square input gets a
  // square generation size and stays unpadded.
  const Case cases[] = {{ManagerHarness::format(1280, 720), "1920x1080", false},
                        {ManagerHarness::format(1920, 1080), "1920x1080", false},
                        {ManagerHarness::format(1000, 1000), "1408x1408", false},
                        {ManagerHarness::format(1280, 800), "1920x1080", true}};
  for (const auto& c : cases) {
    // A new road for each row also makes index 0 below the generation of that row.
    Road fresh;
    fresh.connected(c.local);
    ASSERT_FALSE(fresh.h.await(fresh.h.manager->startGeneration(kContext))->error) << sizeName(c.local);
    ASSERT_EQ(fresh.h.stream->generations.size(), 1u);
    const auto& generation = fresh.h.stream->generations[0];
    EXPECT_EQ(sizeName(generation.videoFormat), c.generationSize) << sizeName(c.local);
    EXPECT_EQ(generation.videoFormat.fps, c.local.fps);
    EXPECT_EQ(generation.paddingContain, c.padding) << sizeName(c.local);
  }
}

// The stream controller's confirmation timeout and the render controller's first-frame timeout
// both end the connection with the failure as its reason, and stop the task that was begun.
TEST_F(ManagerConnectGenerateTest, AStartThatIsNotConfirmedOrShownEndsTheConnection) {
  struct Case {
    const char* name;
    // Applied after the connection is up, so that the generation start is what fails and not the
    // connect before it.
    std::function<void(Road&)> arrange;
    QuvaErrorCode code;
  };
  const std::vector<Case> cases = {
      {"confirmation times out", [](Road& r) { r.h.stream->confirmAtOnce = false; }, QuvaErrorCode::timeout},
      {"first frame never shown", [](Road& r) { r.h.render->failing.insert("render.waitUntilRemoteFrameReady"); },
       QuvaErrorCode::rtcError},
  };
  for (const auto& c : cases) {
    Road fresh;
    fresh.connected();
    c.arrange(fresh);
    const auto outcome = fresh.h.await(fresh.h.manager->startGeneration(kContext));
    // The error is taken from the caller's outcome and then expected as the state's reason, so
    // both must carry the same failure.
    const QuvaError failure = quvaErrorOf(outcome->error);
    EXPECT_EQ(failure.code(), c.code) << c.name;
    EXPECT_EQ(fresh.h.current(), (RealtimeState{State::ready, "session-1", {}, RealtimeReason::failure(failure)}))
        << c.name;
    // The calls were cleared once connected, so these entries come from the failed start: the
    // begun task is stopped and its session closed.
    EXPECT_TRUE(contains(*fresh.h.calls, "stream.stopGeneration:task-1")) << c.name;
    EXPECT_TRUE(contains(*fresh.h.calls, "session.close:session-1")) << c.name;
  }
}

TEST_F(ManagerConnectGenerateTest, CameraSwitchRefusalsAreReportedAndThrown) {
  // While a start is pending (signalled, not yet confirmed), outside `generating`.
  connected();
  // Sets the flag on the fake stream controller without starting anything, so the manager's state
  // stays connected while a task appears to be pending. The refusal therefore cannot come from the
  // state alone.
  h.stream->generationTask = true;
  const auto outcome = h.await(h.manager->switchCamera("camera-2"));
  EXPECT_EQ(quvaErrorOf(outcome->error), invalid(messages::kSwitchWhileStarting));
  // Guards the access to the last entry below, which would be undefined on an empty list.
  ASSERT_FALSE(h.logs.sink->texts().empty());
  EXPECT_NE(h.logs.sink->texts().back().find("Realtime Service Error"), std::string::npos);
  EXPECT_EQ(h.current().connectionState, State::connected);
}

TEST_F(ManagerConnectGenerateTest, CameraSwitchIsRefusedWhileConnecting) {
  const auto stream = h.createExternal(ManagerHarness::format(1920, 1080));
  h.session->createGate = std::make_shared<orvina::platform::OneShot<bool>>();
  const auto connecting = h.start(h.manager->connect(stream));
  h.poll();
  // Counted after the connect has begun, so its own log lines are not taken for the refusal's.
  const auto written = h.logs.sink->texts().size();
  const auto outcome = h.await(h.manager->switchCamera("camera-2"));
  EXPECT_EQ(quvaErrorOf(outcome->error), invalid(messages::kSwitchWhileTransitioning));
  EXPECT_GT(h.logs.sink->texts().size(), written) << "the refusal is logged";
  // Lets the held connect finish, to show that the refused switch did not disturb it.
  h.session->createGate->set(true);
  h.poll();
  EXPECT_FALSE(connecting->error) << "the connect goes on";
}

TEST_F(ManagerConnectGenerateTest, CameraSwitchWhileGeneratingRestartsTheGenerationAfterAPause) {
  // The stream needs a camera device here; the external streams used by the other tests carry
  // none.
  h.media->nextStream = ManagerHarness::localStream(ManagerHarness::format(1920, 1080), ManagerHarness::camera());
  const auto created = h.await(h.manager->createLocalCameraStream(ManagerHarness::format(1920, 1080), std::nullopt,
                                                                   false, false));
  ASSERT_FALSE(created->error) << localizedDescription(created->error);
  ASSERT_FALSE(h.await(h.manager->startGeneration(*created->value, kContext))->error);
  ASSERT_EQ(h.current().taskID, "task-1");
  h.states.clear();
  h.calls->clear();

  // Must be scripted before the switch starts, since the media controller hands it out during the
  // call.
  h.media->nextSwitchStream = ManagerHarness::localStream(ManagerHarness::format(1920, 1080), ManagerHarness::camera());
  const auto switching = h.start(h.manager->switchCamera("camera-2"));
  h.poll();
  // Only the generation is stopped. The session stays open, so the state drops to connected
  // without a task id and no reconnect is reported.
  EXPECT_EQ(h.states, (std::vector<RealtimeState>{{State::connected, "session-1", {}, {}}}));
  EXPECT_TRUE(contains(*h.calls, "stream.stopGeneration:task-1"));
  EXPECT_FALSE(switching->done) << "waits 500 ms before the next start";
  // Time moves only when the manual clock is advanced, so both sides of the limit can be tested:
  // still waiting at 499 ms, finished at 500 ms.
  h.clock.advance(499ms);
  h.poll();
  EXPECT_FALSE(switching->done);
  h.clock.advance(1ms);
  h.poll();
  ASSERT_TRUE(switching->done);
  ASSERT_FALSE(switching->error) << localizedDescription(switching->error);
  // Compares the track object itself: the caller must get the track the media controller now
  // holds, not the one from before the switch.
  EXPECT_EQ(switching->value->videoTrack, h.media->track);
  // A new task id shows a real restart, in contrast to a condition change, which keeps the id.
  EXPECT_EQ(h.states.back(), (RealtimeState{State::generating, "session-1", "task-2", {}}));
  EXPECT_EQ(h.stream->generations.back().context, kContext) << "the stored context is reused";
}

TEST_F(ManagerConnectGenerateTest, RemoteAudioVolumeAcceptsOnlyZeroToOne) {
  struct Case {
    float volume;
    bool accepted;
    // The value read back after the call. All rows share one manager, so a rejected volume must
    // leave the value of the row before it, and the order of the rows matters.
    float reads;
  };
  // Accepted values are kept to two decimals: 0.556 reads back as 0.56. The limits apply to the
  // value as given, since 1.0001 would round to 1.00 and pass. NaN compares false with everything,
  // so a check written only as "below 0 or above 1" would let it through.
  const Case cases[] = {{0.5f, true, 0.5f},
                        {0.0f, true, 0.0f},
                        {1.0f, true, 1.0f},
                        {-0.0f, true, 0.0f},
                        {0.556f, true, 0.56f},
                        {1.0001f, false, 0.56f},
                        {-0.01f, false, 0.56f},
                        {std::numeric_limits<float>::quiet_NaN(), false, 0.56f}};
  for (const auto& c : cases) {
    const auto outcome = h.await(h.manager->setRemoteAudioVolume(c.volume));
    if (c.accepted) {
      EXPECT_FALSE(outcome->error) << c.volume;
    } else {
      EXPECT_EQ(quvaErrorOf(outcome->error), invalid(messages::kAudioVolumeOutOfRange)) << c.volume;
    }
    EXPECT_FLOAT_EQ(*h.await(h.manager->remoteAudioVolume())->value, c.reads) << c.volume;
  }
  // The volume still stands at 0.56 from the table, so reading zero shows that creating the stream
  // reset it.
  h.createExternal(ManagerHarness::format(1920, 1080));
  EXPECT_FLOAT_EQ(*h.await(h.manager->remoteAudioVolume())->value, 0.0f) << "a new local stream starts muted";
}

TEST_F(ManagerConnectGenerateTest, AStateListenerHearsTheCurrentStateAtOnce) {
  connected();
  std::vector<RealtimeState> heard;
  h.await(h.manager->setStateListener([&](const RealtimeState& state) { heard.push_back(state); }));
  // Exactly one report, the state at registration; the earlier connecting state is not replayed.
  EXPECT_EQ(heard, (std::vector<RealtimeState>{{State::connected, "session-1", {}, {}}}));
  // An empty function removes the listener. The disconnect that follows changes the state, so an
  // unchanged count shows that nothing more is delivered.
  h.await(h.manager->setStateListener({}));
  h.await(h.manager->disconnect());
  EXPECT_EQ(heard.size(), 1u);
  EXPECT_EQ(h.manager->options(), (RealtimeConfiguration{RealtimeModel::q2_1, false, true}));
}

}  // namespace
}  // namespace quva::testing

// Connect, rollback and disconnect of the connection manager over recording fakes.

#include "ConnectionHarness.h"

#include "QuvaSDK/Realtime/RealtimeMessages.h"

namespace quva {
namespace {

using testing::ConnectionFixture;
using testing::expectError;
using testing::videoFormat;
using Strings = std::vector<std::string>;

// Teardown steps while no remote track is registered: the "-" stands where a registered track
// shows its id, as in "resetRemoteTrack:bot-7". closeSession is left out because it follows only
// when there is a session to close, so the tests append it themselves.
const Strings kTeardownWithoutTrack = {"stopHeartbeat", "resetRemoteTrack:-", "resetQuality", "resetStream", "leave"};

// Takes `a` by value, so appending never alters the table rows or the shared constant. Nested
// calls build a longer sequence from left to right.
Strings joined(Strings a, const Strings& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class ConnectionManagerTest : public ConnectionFixture {};

TEST_F(ConnectionManagerTest, ConnectTakesItsStepsInOrderAndDisconnectUndoesThem) {
  EXPECT_FALSE(value(manager_->currentRemoteStream()));
  EXPECT_EQ(value(manager_->currentSessionID()), "");

  // The done check must stop the test here: a connect that is still suspended has neither a value
  // nor an error to read below.
  const auto outcome = connect();
  ASSERT_TRUE(outcome->done);
  outcome->rethrow();
  // The session has to come first, since the room and bot names that configureRoom and join use
  // are taken from it. The remote track is registered last, so a failure in the join leaves none
  // to reset.
  EXPECT_EQ(calls(), (Strings{"createSession", "configureRoom:room-1:bot-7", "join:room-1", "publish:video",
                              "startHeartbeat:session-1", "registerRemoteTrack:bot-7:1080x1920"}));
  EXPECT_EQ(outcome->value->id, "stream-remote");
  // Compares pointers, not contents: the caller's stream and the render controller must share one
  // track object, so that a later change of its format is seen by both.
  EXPECT_EQ(outcome->value->videoTrack, render_->registeredTrack);
  const auto stream = value(manager_->currentRemoteStream());
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->id, "stream-remote");
  EXPECT_EQ(stream->videoTrack, render_->registeredTrack);
  EXPECT_EQ(value(manager_->currentSessionID()), "session-1");

  // The remote view's trajectories reach the interaction controller.
  auto submitted = start(render_->listener(InteractionFrame{{{1, 2}}, {10, 20}}));
  EXPECT_TRUE(submitted->done);
  EXPECT_EQ(interaction_->submitted.size(), 1u);

  log_->clear();
  // The returned id is that of the session just closed. It has to be kept aside before the state
  // is cleared, as currentSessionID is already empty afterwards.
  EXPECT_EQ(value(manager_->disconnect()), std::optional<std::string>("session-1"));
  EXPECT_EQ(calls(), (Strings{"stopHeartbeat", "resetRemoteTrack:bot-7", "resetQuality", "resetStream", "leave",
                              "closeSession:session-1"}));
  EXPECT_FALSE(value(manager_->currentRemoteStream()));
  EXPECT_EQ(value(manager_->currentSessionID()), "");
  EXPECT_FALSE(value(manager_->currentTargetSize()));
}

TEST_F(ConnectionManagerTest, RemoteTrackTakesTheBotNameAndTheTargetSize) {
  struct Row {
    std::string name;
    std::optional<std::string> botName;
    std::optional<RealtimeSize> target;
    std::string trackID;
    std::int64_t width, height;
  };
  // The first two rows pass no target, so the track keeps the local 1080x1920. The third asks for
  // 720x1280 and the track reports that size, while the registration in the log still says
  // 1080x1920.
  const std::vector<Row> rows = {
      {"bot name", "bot-7", std::nullopt, "bot-7", 1080, 1920},
      {"no bot name", std::nullopt, std::nullopt, "video-remote", 1080, 1920},
      {"target size", "bot-7", RealtimeSize{720, 1280}, "bot-7", 720, 1280},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Set before the connect, which reads it from the created session, and set in each row,
    // because the value of the row before stays in the fake.
    session_->session.connection->botName = row.botName;
    log_->clear();
    const auto outcome = connect(videoFormat(1080, 1920), row.target);
    outcome->rethrow();
    const auto& track = outcome->value->videoTrack;
    EXPECT_EQ(track->id(), row.trackID);
    auto expected = videoFormat(row.width, row.height);
    EXPECT_EQ(track->videoFormat(), expected);
    EXPECT_FALSE(track->position());
    EXPECT_FALSE(track->device());
    // The render controller always gets the local media size.
    EXPECT_EQ(calls().back(), "registerRemoteTrack:" + row.trackID + ":1080x1920");
    // Without a requested target this stays empty instead of falling back to the local size. It
    // must be read before the disconnect, which clears it.
    EXPECT_EQ(value(manager_->currentTargetSize()), row.target);
    value(manager_->disconnect());
  }
}

TEST_F(ConnectionManagerTest, AFailureWhileCurrentRollsBackAndClosesTheNewSession) {
  struct Row {
    std::string name;
    std::function<void()> script;
    Strings stepsBeforeRollback;
    QuvaErrorCode code;
    std::string message;
  };
  // Both rows fail before a remote track exists, which is why the expected teardown is the one
  // with "-".
  const std::vector<Row> rows = {
      {"no join information", [this] { session_->session.connection.reset(); }, {"createSession"},
       QuvaErrorCode::sessionError, "Session does not contain complete RTC join information"},
      {"join fails",
       [this] { stream_->room->joinFailure = QuvaError(QuvaErrorCode::rtcError, "RTC join room failed"); },
       {"createSession", "configureRoom:room-1:bot-7", "join:room-1"}, QuvaErrorCode::rtcError,
       "RTC join room failed"},
  };
  // A copy of the complete session, put back for each row. The first row strips the join
  // information, and without the copy the second would fail there and never reach the join.
  const auto session = session_->session;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    session_->session = session;
    row.script();
    log_->clear();
    const auto outcome = connect();
    expectError(*outcome, row.code, row.message);
    // With no join information this reads createSession, the five teardown steps, then
    // closeSession:session-1. The teardown runs whole, including "leave", even though no room was
    // configured or joined.
    EXPECT_EQ(calls(), joined(joined(row.stepsBeforeRollback, kTeardownWithoutTrack), {"closeSession:session-1"}));
    EXPECT_EQ(value(manager_->currentSessionID()), "");
    EXPECT_FALSE(value(manager_->currentTargetSize()));
  }
}

TEST_F(ConnectionManagerTest, AStaleCallerOnlyClosesTheNewSession) {
  struct Row {
    std::string name;
    std::function<testing::Gate()> hold;
    Strings steps;
  };
  // Each assignment stores the gate in the fake and also yields it, so the test holds the same
  // gate the fake waits on.
  const std::vector<Row> rows = {
      {"during createSession", [this] { return session_->createGate = std::make_shared<orvina::platform::OneShot<bool>>(); },
       {"createSession"}},
      {"during join", [this] { return stream_->room->joinGate = std::make_shared<orvina::platform::OneShot<bool>>(); },
       {"createSession", "configureRoom:room-1:bot-7", "join:room-1"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    session_->createGate.reset();
    stream_->room->joinGate.reset();
    const auto gate = row.hold();
    log_->clear();
    // The row before left this false, and a connect that starts out stale would not show what
    // happens when the caller turns stale midway.
    current_ = true;
    const auto outcome = connect(videoFormat(1080, 1920), RealtimeSize{720, 1280});
    EXPECT_FALSE(outcome->done);
    // Turns stale before the gate opens, so the held step itself succeeds and the connect finds
    // out only when it resumes, which poll() lets it do.
    current_ = false;
    gate->set(true);
    poll();
    expectError(*outcome, QuvaErrorCode::cancelled, "Realtime connection was cancelled");
    // For the join row: createSession, configureRoom, join, closeSession. Nothing is published
    // after the join and no teardown step runs; only the session this connect created is closed.
    EXPECT_EQ(calls(), joined(row.steps, {"closeSession:session-1"}));
  }
}

TEST_F(ConnectionManagerTest, DisconnectTearsDownEverythingBeforeItsCloseCanFail) {
  // Without a session: the whole teardown, no close, no id.
  EXPECT_EQ(value(manager_->disconnect()), std::nullopt);
  EXPECT_EQ(calls(), kTeardownWithoutTrack);

  connected();
  session_->closeFailure = QuvaError(QuvaErrorCode::networkError, "The network connection was lost");
  const auto outcome = start(manager_->disconnect());
  // The close failure reaches the caller, yet the id and stream checked below are gone, so a
  // failed close does not leave the manager half connected.
  expectError(*outcome, QuvaErrorCode::networkError, "The network connection was lost");
  EXPECT_EQ(calls(), (Strings{"stopHeartbeat", "resetRemoteTrack:bot-7", "resetQuality", "resetStream", "leave",
                              "closeSession:session-1"}));
  EXPECT_EQ(value(manager_->currentSessionID()), "");
  EXPECT_FALSE(value(manager_->currentRemoteStream()));
}

TEST_F(ConnectionManagerTest, TargetSizeChangesOnlyAnActiveConnection) {
  value(manager_->updateTargetSize({720, 1280}, videoFormat(1080, 1920)));
  EXPECT_FALSE(value(manager_->currentTargetSize()));

  connected();
  // The 24 fps tells the two inputs apart: the track ends at 720x1280 from the size argument and
  // at 24 fps from the format argument.
  value(manager_->updateTargetSize({720, 1280}, videoFormat(1080, 1920, 24)));
  EXPECT_EQ(value(manager_->currentTargetSize()), (RealtimeSize{720, 1280}));
  EXPECT_EQ(render_->registeredTrack->videoFormat(), videoFormat(720, 1280, 24));
  EXPECT_TRUE(calls().empty());
}

TEST_F(ConnectionManagerTest, RollbackFailuresAreLoggedInBothLanguages) {
  struct Row {
    std::string name;
    QuvaEnvironment environment;
    bool closeFails;  // else the rendering reset fails
    std::string title;
    std::string reason;
  };
  const std::vector<Row> rows = {
      {"reset, Chinese", QuvaEnvironment::china, false,
       "重置远端视频渲染失败 (Failed to Reset Remote Video Rendering)", "└─ 原因：render gone"},
      {"reset, English", QuvaEnvironment::global, false,
       "重置远端视频渲染失败 (Failed to Reset Remote Video Rendering)", "└─ Reason: render gone"},
      {"close, Chinese", QuvaEnvironment::china, true,
       "连接回滚关闭会话失败 (Failed to Close Session During Connection Rollback)", "└─ 原因：close refused"},
      {"close, English", QuvaEnvironment::global, true,
       "连接回滚关闭会话失败 (Failed to Close Session During Connection Rollback)", "└─ Reason: close refused"},
  };
  // Makes every connect below fail once its session exists, so that both the rendering reset and
  // the session close are run in each row.
  session_->session.connection.reset();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    logs_.use(row.environment, QuvaLoggerOption::business);
    logs_.sink->clear();
    // Both failures are cleared first so that a row causes just one. A reset failure left from an
    // earlier row would add a second record to the close rows.
    render_->resetFailure.reset();
    session_->closeFailure.reset();
    if (row.closeFails) {
      session_->closeFailure = QuvaError(QuvaErrorCode::apiError, "close refused");
    } else {
      render_->resetFailure = QuvaError(QuvaErrorCode::mediaError, "render gone");
    }
    // The failed connect rolls back and closes; neither failure replaces the connect's own.
    expectError(*connect(), QuvaErrorCode::sessionError, "Session does not contain complete RTC join information");
    const auto records = logs_.sink->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].category, "QuvaSDK");
    EXPECT_EQ(records[0].text, "[Quva][Realtime] " + row.title + "\n[Quva][Realtime] " + row.reason);
  }
}

}  // namespace
}  // namespace quva

/*
 * Drives an RtcManager against a fake engine to pin down what happens when leases, joins, room
 * events and preview commands overlap. A test starts a coroutine, polls main_ and io_ until both
 * are idle, then reads the Outcome, the listener's records and the fake engine's call counts. Time
 * comes from a manual clock, so a timeout or a retry needs an advance followed by a poll. A join
 * needs initialize() first, and the engine's reply has to be set before the join starts. Two
 * derived fixtures begin from a busy engine and from a running camera capture.
 */
#include "QuvaSDK/Foundation/RTC/RtcManager.h"

#include "Platform/Async/Task.h"
#include "QuvaSDK/Foundation/RTC/RtcAdapterTestSupport.h"
#include "Support/QuvaErrorExpectations.h"

#include <boost/asio/this_coro.hpp>

#include <future>
#include <thread>

namespace quva {
namespace {

using namespace std::chrono_literals;
using orvina::platform::Task;
using orvina::testing::Outcome;
using quva::testing::expectQuvaError;
using quva::testing::FakeRtcEngine;

// ASSERT_TRUE returns from this helper, not from the test, so an unfinished outcome skips the
// error comparison while the calling test runs on.
void expectFailure(const Outcome<void>& outcome, QuvaErrorCode code, std::string_view message) {
  ASSERT_TRUE(outcome.done);
  expectQuvaError([&] { outcome.rethrow(); }, code, message);
}

// One object serves as both event listener and quality listener. It appends in arrival order, so a
// test can compare whole vectors and notice an extra, missing or reordered callback.
struct RecordingListener final : RtcEventListener, RtcQualityListener {
  void onRemoteVideoPublished(const std::string& userID, bool published) override {
    publications.emplace_back(userID, published);
  }
  void onRtcFailure(const QuvaError& error) override { failures.push_back(error); }
  // Keeps the uplink level and drops the downlink: an event with good uplink and poor downlink is
  // recorded as good.
  void onNetworkQuality(RtcQualityLevel uplink, RtcQualityLevel) override { qualities.push_back(uplink); }
  void onUplinkVideoStatistics(const UplinkVideoStatistics&) override {}
  void onDownlinkVideoStatistics(const DownlinkVideoStatistics&) override {}
  void onPerformanceAlarm(bool, int, int, int) override {}

  std::vector<std::pair<std::string, bool>> publications;
  std::vector<QuvaError> failures;
  std::vector<RtcQualityLevel> qualities;
};

// The engine, its callbacks and the manager's background tasks run on io_; the main thread is
// main_, polled separately, so that a test can act between a room event and its notification.
class RtcManagerTest : public quva::testing::RtcAdapterFixture {
 protected:
  // Handed to the manager and also used to advance the clock, so the timeout test stays exact if
  // this value changes.
  static constexpr auto kJoinTimeout = 15s;

  // Work on one context can post work to the other, so rounds repeat until one runs nothing on
  // either. The sum matters: with || a busy io_ would keep main_ from being polled in that round.
  // The clock does not move here, so sleeping coroutines stay asleep.
  void pollAll() {
    while (orvina::testing::runUntilIdle(io_) + orvina::testing::runUntilIdle(main_) > 0) {
    }
  }

  // Managers made here share engines_, so a second one competes for the same engine lease as
  // manager_.
  std::shared_ptr<RtcManager> makeManager() {
    return RtcManager::make(engines_, kJoinTimeout, {main_.get_executor(), io_.get_executor(), &clock_});
  }

  // May return an outcome that is not done, when the operation still waits for the clock, the
  // lease or an engine event. Callers check done before they rely on the result.
  std::shared_ptr<Outcome<void>> run(boost::asio::awaitable<void> operation) {
    auto outcome = orvina::testing::start(main_, std::move(operation));
    pollAll();
    return outcome;
  }

  // The rethrow turns a failed initialization into an exception, which ends the test instead of
  // letting it go on without an engine.
  void initialize() {
    const auto outcome = run(manager_->initialize());
    ASSERT_TRUE(outcome->done);
    outcome->rethrow();
  }

  // The reply is set before joinRoom() starts because the join is polled to idle in the same call.
  // With std::nullopt the join stays pending, and the test can then time it out, cancel it or emit
  // the joined event by hand.
  std::shared_ptr<Outcome<void>> join(std::optional<RtcUid> reply = 7, std::string roomID = "room") {
    engine()->setJoinReply(reply);
    return run(manager_->joinRoom({std::move(roomID), "me", "token"}));
  }

  std::shared_ptr<FakeRtcEngine> engine() const { return provider_->engine(); }

  // Declaration order counts: makeManager() reads main_ and engines_, so both must be constructed
  // before manager_. Destruction runs in reverse, which drops manager_ while main_ still exists.
  boost::asio::io_context main_;
  std::shared_ptr<RtcEngineManager> engines_ = RtcEngineManager::make("app", provider_, runtime());
  std::shared_ptr<RtcManager> manager_ = makeManager();
  std::shared_ptr<RecordingListener> listener_ = std::make_shared<RecordingListener>();
};

TEST_F(RtcManagerTest, ConcurrentInitializationsShareOneLease) {
  const auto first = orvina::testing::start(main_, manager_->initialize());
  const auto second = orvina::testing::start(main_, manager_->initialize());
  pollAll();
  ASSERT_TRUE(first->done && second->done);
  first->rethrow();
  second->rethrow();
  // The configuration count is the evidence of sharing: it is 1 after two overlapping calls and
  // still 1 after a third call on an initialized manager.
  EXPECT_EQ(provider_->configurations().size(), 1u);
  EXPECT_TRUE(manager_->isInitialized());
  initialize();  // already initialized: returns at once
  EXPECT_EQ(provider_->configurations().size(), 1u);
}

class RtcManagerLeaseTest : public RtcManagerTest {
 protected:
  // Another holder has the engine, so the manager's lease task waits in the queue.
  void SetUp() override {
    const auto held = orvina::testing::start(io_, engines_->acquire());
    pollAll();
    // The acquire has finished by now, so the value is set. The lease is copied out because
    // release() needs it long after this local outcome is gone.
    holder_ = *held->value;
  }

  std::shared_ptr<const RtcEngineLease> holder_;
};

TEST_F(RtcManagerLeaseTest, ACancelledOnlyWaiterReleasesTheLeaseItWasGranted) {
  // Spawned as a Task because the test needs a handle to cancel; the outcome of join() then shows
  // how the waiter ended.
  auto waiter = Task<void>::spawn(main_.get_executor(), manager_->initialize());
  const auto outcome = orvina::testing::start(main_, waiter.join());
  pollAll();
  engines_->release(holder_);  // grants the lease to the manager's lease task
  // No poll separates release() from cancel(), so the waiter is cancelled after the grant but
  // before the initialization could finish. A poll in between would let it succeed and the test
  // would miss this window.
  waiter.cancel();
  pollAll();
  expectFailure(*outcome, QuvaErrorCode::cancelled, "RTC initialization was cancelled");
  EXPECT_FALSE(manager_->isInitialized());
  EXPECT_FALSE(engines_->isLent());  // nothing blocks the next acquire

  // A fresh manager on the same engines_ proves that the lease can really be taken again, beyond
  // what isLent() reports.
  const auto other = makeManager();
  const auto next = run(other->initialize());
  ASSERT_TRUE(next->done);
  next->rethrow();
}

TEST_F(RtcManagerLeaseTest, CancellingOneOfTwoWaitersLeavesTheLeaseToTheOther) {
  auto cancelledWaiter = Task<void>::spawn(main_.get_executor(), manager_->initialize());
  const auto cancelledOutcome = orvina::testing::start(main_, cancelledWaiter.join());
  const auto other = orvina::testing::start(main_, manager_->initialize());
  pollAll();
  // Cancelled while the lease is still held elsewhere. Two waiters share one queued lease task, so
  // that task must survive as long as one of them remains.
  cancelledWaiter.cancel();
  pollAll();
  EXPECT_EQ(engines_->waiterCount(), 1u);  // the lease task still waits
  engines_->release(holder_);
  pollAll();
  expectFailure(*cancelledOutcome, QuvaErrorCode::cancelled, "RTC initialization was cancelled");
  ASSERT_TRUE(other->done);
  other->rethrow();
  EXPECT_TRUE(manager_->isInitialized());
}

TEST_F(RtcManagerLeaseTest, DestroyDuringInitializationFailsTheWaitersAndGivesTheLeaseBack) {
  const auto waiter = orvina::testing::start(main_, manager_->initialize());
  pollAll();
  run(manager_->destroy());
  expectFailure(*waiter, QuvaErrorCode::cancelled, "RTC initialization was cancelled");
  EXPECT_EQ(engines_->waiterCount(), 0u);
  // destroy() has already taken the lease task out of the queue, so this release finds nobody to
  // grant to and the engine ends up unlent.
  engines_->release(holder_);
  pollAll();
  EXPECT_FALSE(engines_->isLent());
  initialize();  // a new lease after destroy()
  EXPECT_TRUE(engines_->isLent());
}

TEST_F(RtcManagerTest, JoinFailsAfterExactlyTheJoinTimeoutAndALateJoinedEventChangesNothing) {
  initialize();
  const auto joining = join(std::nullopt);
  // The clock stands at 14.999 s after this step and the join must still be pending; the next
  // millisecond reaches 15 s and fails it.
  clock_.advance(kJoinTimeout - 1ms);
  pollAll();
  EXPECT_FALSE(joining->done);
  clock_.advance(1ms);
  pollAll();
  expectFailure(*joining, QuvaErrorCode::timeout, "RTC join room timed out");
  EXPECT_EQ(engine()->callCount("leaveChannelEx"), 1u);
  EXPECT_FALSE(manager_->hasRoom());

  // The engine answers after the manager has given up. Accepting this event would revive a room
  // whose caller was already told that the join failed.
  engine()->emitChannelEvent("room", [](RtcEngineDelegate& d) { d.onJoinChannelSuccess("room", 7, 0); });
  pollAll();
  EXPECT_FALSE(manager_->hasRoom());
  // Shows that the timed-out attempt left no active room behind; otherwise this join would be
  // refused with "RTC room is already active".
  const auto again = join();
  ASSERT_TRUE(again->done);
  again->rethrow();
  EXPECT_TRUE(manager_->hasRoom());
}

TEST_F(RtcManagerTest, LeavingWhileJoiningCancelsTheJoin) {
  initialize();
  const auto joining = join(std::nullopt);
  // The clock is not advanced, so the failure below comes from leaveRoom() and not from the join
  // timeout.
  run(manager_->leaveRoom());
  expectFailure(*joining, QuvaErrorCode::cancelled, "RTC join room was cancelled");
  EXPECT_FALSE(manager_->hasRoom());
}

TEST_F(RtcManagerTest, RefusesBlankIdsAndASecondJoinWithoutTouchingTheFirst) {
  initialize();
  // Each pair has one blank and one valid value, so the room ID and the account are checked
  // separately. Whitespace alone counts as empty.
  for (const auto& [roomID, account] : {std::pair{" ", "me"}, std::pair{"room", "\n\t"}}) {
    const auto outcome = run(manager_->joinRoom({roomID, account, "token"}));
    expectFailure(*outcome, QuvaErrorCode::invalidConfiguration, "RTC room ID and user account cannot be empty");
  }
  EXPECT_EQ(engine()->callCount("joinChannelEx"), 0u);

  const auto first = join(std::nullopt);
  const auto second = join(7, "other");
  expectFailure(*second, QuvaErrorCode::rtcError, "RTC room is already active");
  // The first join is completed by its own event after the second was refused, which shows that
  // the refusal did not end or replace the pending room.
  engine()->emitChannelEvent("room", [](RtcEngineDelegate& d) { d.onJoinChannelSuccess("room", 7, 0); });
  pollAll();
  ASSERT_TRUE(first->done);
  first->rethrow();
}

TEST_F(RtcManagerTest, AJoinWhoseCallerIsAlreadyCancelledFailsWithTheConvertedCancellation) {
  initialize();
  // The manager and the sleeper come in as parameters because those are kept in the coroutine
  // frame, whereas captures would live in the lambda object. The sleeper is a reference to the
  // fixture's clock_, which outlives the task.
  auto body = [](std::shared_ptr<RtcManager> manager, orvina::platform::Sleeper& sleeper) -> boost::asio::awaitable<void> {
    // By default an Asio coroutine throws at its next co_await once it is cancelled. Switching
    // that off lets this body reach joinRoom() with the cancellation already set.
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    try {
      // The clock is not advanced in this test, so cancel() is what ends the sleep. The empty
      // handler swallows that error and the body carries on as a cancelled caller.
      co_await sleeper.sleepFor(1h);
    } catch (...) {
    }
    const RoomJoinConfiguration configuration{"room", "me", "token"};
    co_await manager->joinRoom(configuration);
  };
  auto task = Task<void>::spawn(main_.get_executor(), body(manager_, clock_));
  const auto outcome = orvina::testing::start(main_, task.join());
  pollAll();
  task.cancel();
  pollAll();
  ASSERT_TRUE(outcome->done);
  try {
    outcome->rethrow();
    ADD_FAILURE() << "expected a failure";
  } catch (const QuvaError& error) {
    // The expected code is internalError, unlike the cancelled code that a join gets when
    // leaveRoom() interrupts it.
    EXPECT_EQ(error.code(), QuvaErrorCode::internalError);
  }
  EXPECT_EQ(engine()->callCount("joinChannelEx"), 0u);
}

TEST_F(RtcManagerTest, ARoomFailureFailsAPendingJoinAndIsReportedOnceJoined) {
  manager_->setEventListener(listener_);
  initialize();
  const auto joining = join(std::nullopt);
  engine()->emitChannelEvent("room", [](RtcEngineDelegate& d) { d.onRequestToken(); });
  pollAll();
  expectFailure(*joining, QuvaErrorCode::rtcError, "Agora RTC token expired");

  join()->rethrow();
  engine()->emitChannelEvent("room", [](RtcEngineDelegate& d) { d.onRequestToken(); });
  pollAll();
  // Exactly one failure is recorded although the token request came twice: the first went to the
  // pending join's caller, and the second, with no join left to fail, went to the listener. The
  // room stays joined after it.
  EXPECT_EQ(listener_->failures, std::vector<QuvaError>{QuvaError(QuvaErrorCode::rtcError, "Agora RTC token expired")});
  EXPECT_TRUE(manager_->hasRoom());
}

TEST_F(RtcManagerTest, DropsAPublicationWhoseRoomWasLeftBeforeTheMainThreadRanIt) {
  manager_->setEventListener(listener_);
  manager_->setQualityListener(listener_);
  initialize();
  join()->rethrow();
  // Room events carry the numeric uid, while the listener is told the account, so 42 has to be
  // known as "bot" before the video event.
  engine()->addUser(42, "bot");
  engine()->emitChannelEvent("room", [](RtcEngineDelegate& d) { d.onUserEnableVideo(true, 42); });
  engine()->emitChannelEvent("room", [](RtcEngineDelegate& d) {
    d.onNetworkQuality(0, RtcNetworkQuality::good, RtcNetworkQuality::poor);
  });
  orvina::testing::runUntilIdle(io_);
  orvina::testing::runUntilIdle(main_);
  EXPECT_EQ(listener_->publications, (std::vector<std::pair<std::string, bool>>{{"bot", true}}));
  EXPECT_EQ(listener_->qualities, std::vector<RtcQualityLevel>{RtcQualityLevel::good});

  engine()->emitChannelEvent("room", [](RtcEngineDelegate& d) { d.onUserEnableVideo(false, 42); });
  orvina::testing::runUntilIdle(io_);  // the notification is queued for the main thread
  // Started on io_ rather than through run(), which would also poll main_ and could deliver the
  // queued notification before the room is left.
  const auto left = orvina::testing::start(io_, manager_->leaveRoom());
  orvina::testing::runUntilIdle(io_);
  ASSERT_TRUE(left->done);
  orvina::testing::runUntilIdle(main_);
  // The queued unpublish did reach main_, but its room was gone by then, so the earlier
  // publication remains the sole entry.
  EXPECT_EQ(listener_->publications.size(), 1u);
}

// What each operation does without an engine lease, and with a lease but without a room.
TEST_F(RtcManagerTest, FailsOrDoesNothingWithoutAnEngineOrARoom) {
  const RemoteStream stream{"room", "bot"};
  // The two optionals hold the expected message for each stage, and an empty one means that the
  // call must not throw. switchCameraCapture, for instance, first reports the missing engine and,
  // once there is one, the missing capture.
  struct Case {
    std::string name;
    std::function<void(RtcManager&)> operation;
    std::optional<std::string> withoutEngine;  // none: succeeds
    std::optional<std::string> withoutRoom;
  };
  const std::string noEngine = "RTC engine is not initialized";
  const std::string noRoom = "RTC room is not joined";
  const auto frame = quva::testing::nv12Frame(16, 16);
  // Stopping, unpublishing, clearing and discarding succeed quietly in both stages, so cleanup
  // code may call them at any time. The cases run in this order on one manager, so a case starts
  // from the state left by those above it.
  const std::vector<Case> cases{
      {"configureVideoEncoding", [](RtcManager& m) { m.configureVideoEncoding({640, 360, 15, 0, 800, {}}); }, noEngine, {}},
      {"configureLocalVideoMirror", [](RtcManager& m) { m.configureLocalVideoMirror(true); }, noEngine, {}},
      {"useExternalVideoSource", [](RtcManager& m) { m.useExternalVideoSource(); }, noEngine, {}},
      {"startAudioCapture", [](RtcManager& m) { m.startAudioCapture(); }, noEngine, {}},
      {"stopAudioCapture", [](RtcManager& m) { m.stopAudioCapture(); }, {}, {}},
      {"startExternalAudioSource", [](RtcManager& m) { m.startExternalAudioSource(); }, noEngine, {}},
      {"stopExternalAudioSource", [](RtcManager& m) { m.stopExternalAudioSource(); }, {}, {}},
      {"pushExternalVideoFrame", [&](RtcManager& m) { m.pushExternalVideoFrame(frame); }, noEngine, {}},
      {"pushExternalAudioFrame", [](RtcManager& m) { m.pushExternalAudioFrame(quva::testing::audioFrame(960)); },
       noEngine, {}},
      {"stopCameraCapture", [](RtcManager& m) { m.stopCameraCapture(); }, {}, {}},
      {"switchCameraCapture", [](RtcManager& m) { m.switchCameraCapture("cam"); }, noEngine,
       "Native camera capture is not running"},
      {"publishLocalVideo", [](RtcManager& m) { m.publishLocalVideo(); }, noRoom, noRoom},
      {"unpublishLocalVideo", [](RtcManager& m) { m.unpublishLocalVideo(); }, {}, {}},
      {"publishLocalAudio", [](RtcManager& m) { m.publishLocalAudio(); }, noRoom, noRoom},
      {"unpublishLocalAudio", [](RtcManager& m) { m.unpublishLocalAudio(); }, {}, {}},
      {"subscribeRemoteVideo", [](RtcManager& m) { m.subscribeRemoteVideo("bot", true); }, noRoom, noRoom},
      {"subscribeRemoteAudio", [](RtcManager& m) { m.subscribeRemoteAudio("bot", true); }, noRoom, noRoom},
      {"setRemoteAudioVolume", [](RtcManager& m) { m.setRemoteAudioVolume(100, "bot"); }, noRoom, noRoom},
      {"setRemoteVideoFrameListener", [&](RtcManager& m) { m.setRemoteVideoFrameListener([](const auto&) {}, stream); },
       "Remote stream is unavailable", "Remote stream is unavailable"},
      {"clearRemoteVideoFrameListener", [&](RtcManager& m) { m.setRemoteVideoFrameListener({}, stream); }, {}, {}},
      {"setRemoteAudioFrameListener", [&](RtcManager& m) { m.setRemoteAudioFrameListener([](const auto&) {}, stream); },
       "Remote audio stream is unavailable", "Remote audio stream is unavailable"},
      {"clearRemoteAudioFrameListener", [&](RtcManager& m) { m.setRemoteAudioFrameListener({}, stream); }, {}, {}},
      {"sendRoomMessage", [](RtcManager& m) { m.sendRoomMessage("{}", true, std::nullopt); }, noRoom, noRoom},
      {"discardPendingMessages", [](RtcManager& m) { m.discardPendingMessages(std::nullopt); }, {}, {}},
  };
  // Compares the message and not the error code. An exception other than QuvaError escapes from
  // here and fails the test.
  const auto check = [&](const Case& c, const std::optional<std::string>& expected, const char* stage) {
    SCOPED_TRACE(c.name + " " + stage);
    if (expected) {
      try {
        c.operation(*manager_);
        ADD_FAILURE() << "expected: " << *expected;
      } catch (const QuvaError& error) {
        EXPECT_EQ(error.message(), *expected);
      }
    } else {
      EXPECT_NO_THROW(c.operation(*manager_));
    }
  };
  // This pass has to come before initialize(), since nothing in the test gives the lease back
  // afterwards.
  for (const auto& c : cases) check(c, c.withoutEngine, "without engine");
  initialize();
  for (const auto& c : cases) check(c, c.withoutRoom, "without room");
  // Checked apart from the table because it returns a coroutine, which must be run to produce its
  // error.
  expectFailure(*run(manager_->awaitPendingMessages()), QuvaErrorCode::rtcError, noRoom);
}

TEST_F(RtcManagerTest, ChecksRangesBeforeTakingAnyLock) {
  // 101 and -1 are the nearest values outside the range. Nothing is initialized or joined here, so
  // getting the range error instead of "RTC room is not joined" shows that the argument is checked
  // first.
  for (const int volume : {101, -1}) {
    expectQuvaError([&] { manager_->setRemoteAudioVolume(volume, "bot"); }, QuvaErrorCode::invalidConfiguration,
                    "RTC audio volume must be between 0 and 100");
  }
  expectQuvaError([&] { manager_->configureVideoEncoding({640, 360, 0, 0, 800, {}}); },
                  QuvaErrorCode::invalidConfiguration, "Video width, height, and frame rate must be positive");
}

TEST_F(RtcManagerTest, PassesRemoteFramesOnlyForTheJoinedRoom) {
  initialize();
  join()->rethrow();
  engine()->addUser(42, "bot");
  int received = 0;
  manager_->setRemoteVideoFrameListener([&](const RealtimeVideoFrame&) { ++received; }, {"room", "bot"});
  // The user is the same but the room is not the joined one, so the room ID has to match as well.
  expectQuvaError([&] { manager_->setRemoteVideoFrameListener([](const auto&) {}, {"other", "bot"}); },
                  QuvaErrorCode::rtcError, "Remote stream is unavailable");
  const auto send = [&] {
    engine()->emitRemoteVideoFrame(RtcOutputVideoFrame{quva::testing::nv12Picture(4, 4), 1}, 42, "room");
    pollAll();
  };
  send();
  EXPECT_EQ(received, 1);
  run(manager_->leaveRoom());
  // The same frame is emitted again with the listener still set; leaving the room is enough to
  // stop delivery.
  send();
  EXPECT_EQ(received, 1);
}

class RtcManagerPreviewTest : public RtcManagerTest {
 protected:
  void SetUp() override {
    initialize();
    manager_->startCameraCapture({"cam", 640, 360, 15}, {}, {});
  }

  // Holds the manager's operation lock from another thread, inside an engine call.
  void holdOperationLock() {
    // The hook blocks inside the engine call that stopAudioCapture() makes, which keeps the
    // manager's lock taken until release_ is set.
    engine()->setCallHookOnce("enableLocalAudio", [this] {
      entered_.set_value();
      release_.get_future().wait();
    });
    holder_ = std::thread([this] { manager_->stopAudioCapture(); });
    // Waits until the other thread is inside the hook. Without this the test could issue its
    // preview command before the lock is held.
    entered_.get_future().wait();
  }

  void releaseOperationLock() {
    // The promise must be set before join(), or both threads would wait for each other. After
    // join() the call has returned and the lock is free.
    release_.set_value();
    holder_.join();
  }

  void advance() {
    clock_.advance(16ms);
    pollAll();
  }

  // A promise can be set once, so a test can hold and release the lock a single time.
  std::promise<void> entered_;
  std::promise<void> release_;
  std::thread holder_;
  std::shared_ptr<RtcVideoView> view_ = std::make_shared<RtcVideoView>();
};

TEST_F(RtcManagerPreviewTest, RetriesAnAttachEvery16MillisecondsUntilTheLockIsFree) {
  holdOperationLock();
  manager_->attachCameraPreview(view_, VideoContentMode::fit, false);  // does not block
  advance();
  advance();
  // Two attempts, at 16 and 32 ms, found the lock taken. Releasing it attaches nothing by itself;
  // the attempt at 48 ms does.
  releaseOperationLock();
  EXPECT_TRUE(engine()->canvases().empty());
  advance();
  ASSERT_EQ(engine()->canvases().size(), 1u);
  EXPECT_EQ(engine()->canvases()[0].view, view_);
}

TEST_F(RtcManagerPreviewTest, ANewerCommandSupersedesThePendingOne) {
  holdOperationLock();
  manager_->attachCameraPreview(view_, VideoContentMode::fit, false);
  manager_->detachCameraPreview(std::make_shared<RtcVideoView>());  // not the requested view: nothing
  // Replaces the pending attach because it names the requested view. Were the attach still
  // pending, the first advance() after the release would bind the view.
  manager_->detachCameraPreview(view_);
  releaseOperationLock();
  advance();
  advance();
  EXPECT_TRUE(engine()->canvases().empty());  // the attach never ran; the detach found nothing bound
}

}  // namespace
}  // namespace quva

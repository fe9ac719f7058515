/*
 * Tests a room, made by the platform, against the scripted engine. A test scripts the engine's
 * answers, calls the room, plays engine callbacks and polls the io_context, which brings the
 * results to the listener. Events collect in one vector of the fixture, which tests compare or
 * clear between steps. Callbacks are queued, so a check made before a poll sees the state before
 * delivery. The last test runs the engine on a thread pool instead and has to wait for its join.
 */
#include "QuvaSDK/Foundation/RTC/AgoraRtcRoom.h"

#include "Support/QuvaErrorExpectations.h"
#include "QuvaSDK/Foundation/RTC/RtcAdapterTestSupport.h"

#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <thread>

namespace quva {
namespace {

using quva::testing::expectQuvaError;
using quva::testing::FakeRtcEngine;
using Event = RtcRoomEvent;
using Publication = RtcRoomEvent::Publication;

class AgoraRtcRoomTest : public quva::testing::RtcAdapterFixture {
 protected:
  // The engine is read from the provider after makePlatform(), which also empties its call log, so
  // the log of a test starts at createRoom().
  void SetUp() override {
    platform_ = makePlatform();
    engine_ = provider_->engine();
    room_ = platform_->createRoom("room");
    room_->setEventListener([this](const Event& event) { events_.push_back(event); });
  }

  // With a number, the engine answers the join with that uid and the poll delivers the answer.
  // With std::nullopt no answer comes and the join stays open, so a test can send
  // onJoinChannelSuccess itself.
  void join(std::optional<RtcUid> reply = 7) {
    engine_->setJoinReply(reply);
    room_->join({"room", "me", "token"});
    poll();
  }

  // Queues the callback for the delegate of channel "room" and polls, so its effects are visible
  // on return. A test that needs the callback still pending calls emitChannelEvent() directly.
  void emit(std::function<void(RtcEngineDelegate&)> callback) {
    engine_->emitChannelEvent("room", std::move(callback));
    poll();
  }

  std::shared_ptr<AgoraRtcPlatform> platform_;
  std::shared_ptr<FakeRtcEngine> engine_;
  std::shared_ptr<RtcRoom> room_;
  std::vector<Event> events_;
};

// The join is left unanswered at first, so the request and the refusals of a room that is still
// joining can be checked before the engine reports.
TEST_F(AgoraRtcRoomTest, JoinsWithClosedMediaOptionsAndCompletesWhenTheEngineReports) {
  join(std::nullopt);
  ASSERT_EQ(engine_->joins().size(), 1u);
  const auto joinRequest = engine_->joins()[0];
  EXPECT_EQ(joinRequest.token, "token");
  EXPECT_EQ(joinRequest.userAccount, "me");
  // The options are compared as one value, so a single publish or subscribe flag that is not off
  // fails the check.
  EXPECT_EQ(joinRequest.options, (RtcChannelMediaOptions{.channelProfile = RtcChannelProfile::liveBroadcasting,
                                                         .clientRoleType = RtcClientRole::broadcaster,
                                                         .publishCameraTrack = false,
                                                         .publishCustomVideoTrack = false,
                                                         .publishMicrophoneTrack = false,
                                                         .publishCustomAudioTrack = false,
                                                         .autoSubscribeAudio = false,
                                                         .autoSubscribeVideo = false}));
  EXPECT_TRUE(events_.empty());
  // A join request alone does not allow publishing; the refusal is thrown to the caller and adds
  // no event.
  expectQuvaError([&] { room_->publishLocalVideo(true); }, QuvaErrorCode::rtcError, "RTC room is not joined");

  // A joined event that arrives twice completes the join once.
  emit([](RtcEngineDelegate& d) { d.onJoinChannelSuccess("room", 7, 0); });
  emit([](RtcEngineDelegate& d) { d.onJoinChannelSuccess("room", 7, 0); });
  EXPECT_EQ(events_, std::vector<Event>{Event{RtcRoomEvent::Joined{}}});
  // The data stream is created while the join completes, so a count of 1 shows that the second
  // report did not run the completion again.
  EXPECT_EQ(engine_->callCount("createDataStreamEx"), 1u);
  expectQuvaError([&] { room_->join({"room", "me", "token"}); }, QuvaErrorCode::rtcError,
                  "RTC room cannot be joined");
}

// A wrong room id is refused inside join() and thrown. An error after the engine's answer comes
// when join() has already returned, so it can only reach the listener, as a Failure event.
TEST_F(AgoraRtcRoomTest, RefusesAnotherRoomIdAndReportsAFailedJoinCompletionAsAFailureEvent) {
  expectQuvaError([&] { room_->join({"other", "me", "token"}); }, QuvaErrorCode::rtcError,
                  "RTC room cannot be joined");
  // The status counts for one call. The engine answers the join, createDataStreamEx then gives -3,
  // and the completion stops there with one Failure and no Joined.
  engine_->setStatusOnce("createDataStreamEx", -3);
  join();
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(std::get<RtcRoomEvent::Failure>(events_[0].value).error,
            QuvaError(QuvaErrorCode::rtcError, "createDataStreamEx failed: -3"));
  // The room stays not joined; a later joined event completes it.
  emit([](RtcEngineDelegate& d) { d.onJoinChannelSuccess("room", 7, 0); });
  EXPECT_EQ(events_.back(), Event{RtcRoomEvent::Joined{}});
}

// A publication needs both the account behind the uid and a completed join. For uid 42 the video
// comes first, the account second and the join last, so the room has to hold the publication back
// until then.
TEST_F(AgoraRtcRoomTest, ReportsPublicationOnlyOnceTheAccountIsKnownAndAfterTheJoin) {
  join(std::nullopt);
  emit([](RtcEngineDelegate& d) { d.onUserEnableVideo(true, 42); });  // account unknown, room not joined
  emit([](RtcEngineDelegate& d) { d.onUserInfoUpdated(42, RtcUserInfo{42, "bot"}); });
  EXPECT_TRUE(events_.empty());

  emit([](RtcEngineDelegate& d) { d.onJoinChannelSuccess("room", 7, 0); });
  // Joined comes before the publication that was held back, so a listener hears of remote users
  // only in a joined room.
  EXPECT_EQ(events_, (std::vector<Event>{Event{RtcRoomEvent::Joined{}}, Event{Publication{"bot", true}}}));

  // A user whose account the engine can look up is reported as soon as it is known.
  emit([](RtcEngineDelegate& d) { d.onUserMuteVideo(false, 43); });
  // Still the 2 events from above, because the engine knows no account for uid 43 yet.
  EXPECT_EQ(events_.size(), 2u);
  // addUser() only fills the engine's lookup table. The onUserJoined callback makes the room ask
  // again, and the video state remembered for uid 43 is then reported.
  engine_->addUser(43, "second");
  emit([](RtcEngineDelegate& d) { d.onUserJoined(43, 0); });
  EXPECT_EQ(events_.back(), (Event{Publication{"second", true}}));
  // Going offline counts as the end of the publication and is reported under the account, although
  // the callback carries only the uid.
  emit([](RtcEngineDelegate& d) { d.onUserOffline(42, RtcUserOfflineReason::quit); });
  EXPECT_EQ(events_.back(), (Event{Publication{"bot", false}}));
}

TEST_F(AgoraRtcRoomTest, TurnsStatisticsIntoEventsAndDropsThoseOfUnknownUsers) {
  join();
  events_.clear();
  emit([](RtcEngineDelegate& d) {
    d.onLocalVideoStats(RtcLocalVideoStats{.encoderOutputFrameRate = 15, .encodedFrameWidth = 640,
                                           .encodedFrameHeight = 360},
                        RtcVideoSourceType::custom);
  });
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<RtcRoomEvent::UplinkStatistics>(events_[0].value));

  // The figures are the same as before except for the adaptation indication, so the Performance
  // event with 640, 360 and 15 is due to that field alone.
  emit([](RtcEngineDelegate& d) {
    d.onLocalVideoStats(RtcLocalVideoStats{.encoderOutputFrameRate = 15, .encodedFrameWidth = 640,
                                           .encodedFrameHeight = 360,
                                           .qualityAdaptIndication = RtcQualityAdaptIndication::downBandwidth},
                        RtcVideoSourceType::custom);
  });
  EXPECT_EQ(events_.back(), (Event{RtcRoomEvent::Performance{true, 640, 360, 15}}));

  // Remote statistics carry a uid, while the event names an account. The first report for uid 99
  // is dropped and not kept: after addUser() only the second one arrives, hence one event.
  events_.clear();
  emit([](RtcEngineDelegate& d) { d.onRemoteVideoStats(RtcRemoteVideoStats{.uid = 99, .width = 320}); });
  EXPECT_TRUE(events_.empty());
  engine_->addUser(99, "bot");
  emit([](RtcEngineDelegate& d) { d.onRemoteVideoStats(RtcRemoteVideoStats{.uid = 99, .width = 320}); });
  ASSERT_EQ(events_.size(), 1u);
  const auto& downlink = std::get<RtcRoomEvent::DownlinkStatistics>(events_[0].value).statistics;
  EXPECT_EQ(downlink.userID, "bot");
  EXPECT_EQ(downlink.width, 320);
}

// Of four frames only the first gets through: 2 is from another user, 3 from another channel and 4
// comes after destroy(). The presentation time identifies each frame in the received list.
TEST_F(AgoraRtcRoomTest, RoutesRemoteFramesOnlyToTheListenerOfThatUserInThisChannel) {
  join();
  engine_->addUser(42, "bot");
  std::vector<std::int64_t> received;
  room_->setRemoteVideoFrameListener([&](const RealtimeVideoFrame& frame) { received.push_back(frame.presentationTimeStamp().value()); },
                                     "bot");
  EXPECT_TRUE(engine_->hasVideoFrameDelegate());
  const auto send = [&](RtcUid uid, std::string channel, std::int64_t time) {
    engine_->emitRemoteVideoFrame(RtcOutputVideoFrame{quva::testing::nv12Picture(4, 4), time}, uid, std::move(channel));
    poll();
  };
  send(42, "room", 1);
  send(43, "room", 2);
  send(42, "other", 3);
  room_->destroy();
  send(42, "room", 4);
  EXPECT_EQ(received, std::vector<std::int64_t>{1});
}

// A media listener that throws ends its counted call all the same: destroy() from another thread
// then returns instead of waiting for a call that is over.
TEST_F(AgoraRtcRoomTest, AThrowingMediaListenerDoesNotHoldDestroy) {
  // For each case the loop joins a room, calls listen to install a throwing listener and then emit
  // to queue one frame for it.
  struct Case {
    const char* name;
    std::function<void()> listen;
    std::function<void()> emit;
  };
  const auto fail = [] { throw std::runtime_error("listener failed"); };
  const Case cases[] = {
      {"video",
       [&] { room_->setRemoteVideoFrameListener([&](const RealtimeVideoFrame&) { fail(); }, "bot"); },
       [&] { engine_->emitRemoteVideoFrame(RtcOutputVideoFrame{quva::testing::nv12Picture(4, 4), 1}, 42, "room"); }},
      {"audio",
       [&] { room_->setRemoteAudioFrameListener([&](const RtcRemoteAudioFrame&) { fail(); }, "bot"); },
       [&] {
         // The buffer size follows from the frame's figures: 480 * 2 * 1 = 960 bytes.
         engine_->emitPlaybackAudioFrame(std::vector<std::uint8_t>(960), RtcEngineAudioFrame{{}, 480, 2, 1, 48000, 1},
                                         "room", 42);
       }},
  };
  engine_->addUser(42, "bot");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp() already made the room for the first case; a destroyed room cannot serve the second.
    if (&c != &cases[0]) room_ = platform_->createRoom("room");  // the last one is closed
    join();
    c.listen();
    c.emit();
    // The engine delivers on io_, so the listener's exception leaves through poll() on the test
    // thread.
    EXPECT_THROW(poll(), std::runtime_error);
    // Both cases share one engine and its call log, so the count is compared with this starting
    // value.
    const auto leaves = engine_->callCount("leaveChannelEx");
    std::thread other([&] { room_->destroy(); });
    // If the throwing call still counted as running, destroy() would keep waiting and the test
    // would hang here.
    other.join();
    EXPECT_EQ(engine_->callCount("leaveChannelEx"), leaves + 1);
  }
}

// Sending before the join throws to the caller. A refusal by the engine comes after the message
// was queued, so it is reported as a Failure event.
TEST_F(AgoraRtcRoomTest, SendsMessagesOnTheOrderedStreamAndReportsASendFailureToTheListener) {
  expectQuvaError([&] { room_->sendMessage("{}", true, std::nullopt); }, QuvaErrorCode::rtcError,
                  "RTC room is not joined");
  join();
  events_.clear();
  // With nothing queued the wait must end by itself, without an error for rethrow() to throw.
  auto waitEmpty = orvina::testing::start(io_, room_->awaitPendingMessages());
  poll();
  EXPECT_TRUE(waitEmpty->done);
  waitEmpty->rethrow();

  room_->sendMessage(R"({"event":"heartbeat"})", true, std::nullopt);
  auto wait = orvina::testing::start(io_, room_->awaitPendingMessages());
  poll();
  ASSERT_TRUE(wait->done);
  ASSERT_EQ(engine_->streamMessages().size(), 1u);
  // Uid 7 comes from the join reply and forms the connection together with the channel name.
  EXPECT_EQ(engine_->streamMessages()[0].connection, (RtcConnection{"room", 7}));

  engine_->setStatusOnce("sendStreamMessageEx", -5);
  room_->sendMessage(R"({"event":"stop"})", true, std::nullopt);
  poll();
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(std::get<RtcRoomEvent::Failure>(events_[0].value).error,
            QuvaError(QuvaErrorCode::rtcError, "sendStreamMessageEx failed: -5"));
}

// Callers name an account, but the engine wants a uid, so the room looks the account up first. An
// unknown account throws before the volume call is made.
TEST_F(AgoraRtcRoomTest, FailsAccountOperationsForUnknownAccounts) {
  join();
  expectQuvaError([&] { room_->setRemoteAudioVolume(50, "ghost"); }, QuvaErrorCode::rtcError,
                  "RTC user account is not available: ghost");
  EXPECT_EQ(engine_->callCount("adjustUserPlaybackSignalVolumeEx"), 0u);
  engine_->addUser(5, "bot");
  room_->subscribeRemoteVideo("bot", true);
  // Subscribing turns into mute=false. The leading 5 is the uid found for "bot"; uid=7 is the
  // local user of the connection.
  EXPECT_EQ(engine_->calls().back(), (FakeRtcEngine::Call{"muteRemoteVideoStreamEx", "5 mute=false channel=room uid=7"}));
}

TEST_F(AgoraRtcRoomTest, DestroyLeavesOnceAndSilencesQueuedEvents) {
  join();
  events_.clear();
  // Queued without the poll that emit() adds, so the callback is still pending when the room is
  // destroyed and released.
  engine_->emitChannelEvent("room", [](RtcEngineDelegate& d) { d.onRequestToken(); });
  room_->destroy();
  room_->destroy();
  room_.reset();  // the queued callback must find nothing to call
  poll();
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(engine_->callCount("leaveChannelEx"), 1u);
  EXPECT_FALSE(engine_->hasAudioFrameDelegate());
}

TEST_F(AgoraRtcRoomTest, DestroyOfARoomNeverJoinedCallsNoEngineOperation) {
  // Calls made by createRoom() must not count; destroy() without a join has no channel to leave.
  engine_->clearCalls();
  room_->destroy();
  EXPECT_TRUE(engine_->calls().empty());
}

// Engine callbacks on foreign threads while the room is destroyed and dropped: the sinks and the
// bridge outlive any callback that is running, and nothing reaches the listeners afterwards.
TEST(AgoraRtcRoomThreadsTest, DestroyingTheRoomWhileEngineThreadsDeliverIsSafe) {
  boost::asio::io_context io;
  // Two threads serve all three engine executors, so callbacks can run in parallel with each other
  // and with the test thread.
  boost::asio::thread_pool engineThreads(2);
  orvina::platform::ManualClock clock;
  quva::testing::FakeRtcEngineProvider provider(
      FakeRtcEngine::Threads{engineThreads.get_executor(), engineThreads.get_executor(), engineThreads.get_executor()});
  auto platform = AgoraRtcPlatform::create("app", provider, RtcRuntime{io.get_executor(), &clock, &clock});
  const auto engine = provider.engine();
  engine->addUser(42, "bot");
  engine->setJoinReply(7);
  auto room = platform->createRoom("room");
  std::atomic<int> frames = 0;
  std::atomic<bool> destroyed = false;
  std::atomic<int> framesAfterDestroy = 0;
  room->join({"room", "me", "token"});
  const auto concrete = std::dynamic_pointer_cast<AgoraRtcRoom>(room);
  while (!concrete->isJoined()) {  // the join reply comes from an engine thread
    // poll() leaves the io_context stopped when it runs out of work, and a stopped one runs
    // nothing until restart().
    io.restart();
    io.poll();
    std::this_thread::yield();
  }
  room->setRemoteVideoFrameListener(
      [&](const RealtimeVideoFrame&) {
        ++frames;
        if (destroyed) ++framesAfterDestroy;
      },
      "bot");
  // Nothing waits for these deliveries, so destroy() below can meet some that are queued or
  // running.
  for (int i = 0; i < 200; ++i) {
    engine->emitRemoteVideoFrame(RtcOutputVideoFrame{quva::testing::nv12Picture(4, 4), i}, 42, "room");
    engine->emitChannelEvent("room", [](RtcEngineDelegate& d) { d.onUserEnableVideo(true, 42); });
  }
  room->destroy();
  // Set only after destroy() has returned: a frame delivered during destroy() is allowed and
  // counts in frames alone.
  destroyed = true;
  room.reset();
  platform.reset();
  // Lets the pool finish its queued callbacks before the counter is read; the final poll then runs
  // what they posted to io.
  engineThreads.join();
  io.restart();
  io.poll();
  EXPECT_EQ(framesAfterDestroy, 0);
}

}  // namespace
}  // namespace quva

/*
 * Tests the scripted engine on which the room tests are built. Callbacks are posted to the
 * executors given at construction, so a test makes a call, sees that nothing has arrived, runs the
 * io_context and then reads the events. A bridge turns delegate callbacks into values that the
 * fixture collects. Answers are scripted by operation name, and a provider hands out one shared
 * engine until it is destroyed.
 */
#include "Support/FakeRtcEngine.h"

#include "QuvaSDK/Foundation/RTC/RtcCameraEventSink.h"
#include "QuvaSDK/Foundation/RTC/RtcRemoteVideoSink.h"
#include "QuvaSDK/Foundation/RTC/RtcRoomEventBridge.h"
#include "Support/AsyncTestSupport.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace quva {
namespace {

using orvina::testing::runUntilIdle;
using quva::testing::FakeRtcEngine;
using quva::testing::FakeRtcEngineProvider;

class FakeRtcEngineTest : public ::testing::Test {
 protected:
  // The engine refers to its delegates weakly, so a test must hold the returned bridge for as long
  // as it wants events.
  std::shared_ptr<RtcRoomEventBridge> makeBridge() {
    return std::make_shared<RtcRoomEventBridge>([this](RtcRoomEventBridge::Event event) { events_.push_back(event); });
  }

  boost::asio::io_context io_;
  std::shared_ptr<FakeRtcEngine> engine_ = std::make_shared<FakeRtcEngine>(io_.get_executor());
  std::vector<RtcRoomEventBridge::Event> events_;
};

TEST_F(FakeRtcEngineTest, AnswersAJoinLaterNeverInsideTheCall) {
  const auto bridge = makeBridge();
  engine_->setJoinReply(7);
  EXPECT_EQ(engine_->joinChannelEx("token", "room", "user", bridge, {.autoSubscribeVideo = false}), 0);
  // The call has answered 0, but the join result is still queued, so a caller cannot rely on it
  // when joinChannelEx() returns.
  EXPECT_TRUE(events_.empty());
  runUntilIdle(io_);
  EXPECT_EQ(events_, std::vector<RtcRoomEventBridge::Event>{RtcRoomEventBridge::Joined{7}});
  ASSERT_EQ(engine_->joins().size(), 1u);
  EXPECT_EQ(engine_->joins()[0].token, "token");
  EXPECT_EQ(engine_->joins()[0].options.autoSubscribeVideo, false);

  engine_->emitChannelEvent("room", [](RtcEngineDelegate& d) { d.onUserJoined(42, 0); });
  engine_->leaveChannelEx("room", "user");  // leaving silences what is still queued
  runUntilIdle(io_);
  // Still only the Joined event: the onUserJoined queued before the leave was dropped.
  EXPECT_EQ(events_.size(), 1u);
}

TEST_F(FakeRtcEngineTest, HoldsDelegatesWeakly) {
  auto bridge = makeBridge();
  const std::weak_ptr<RtcRoomEventBridge> weak = bridge;
  engine_->joinChannelEx("token", "room", "user", bridge, {});
  engine_->emitChannelEvent("room", [](RtcEngineDelegate& d) { d.onRequestToken(); });
  // This was the last strong reference, so the queued callback finds no delegate when it runs.
  bridge.reset();
  EXPECT_TRUE(weak.expired());
  runUntilIdle(io_);
  EXPECT_TRUE(events_.empty());
}

// setStatus() holds until clearStatus(), while setStatusOnce() answers one call and then gives way
// to the default 0.
TEST_F(FakeRtcEngineTest, ScriptedStatusesAnswerEveryOperation) {
  engine_->setStatus("updateChannelEx", -3);
  engine_->setStatusOnce("enableLocalVideo", -5);
  engine_->setStatus("setVideoFrameDelegate", -1);
  EXPECT_EQ(engine_->updateChannelEx({}, {"room", 1}), -3);
  EXPECT_EQ(engine_->updateChannelEx({}, {"room", 1}), -3);
  EXPECT_EQ(engine_->enableLocalVideo(true), -5);
  EXPECT_EQ(engine_->enableLocalVideo(true), 0);
  // This operation answers with a bool, so the scripted -1 becomes false and the observer is not
  // stored.
  EXPECT_FALSE(engine_->setVideoFrameDelegate(std::make_shared<RtcVideoFrameObserver>()));
  EXPECT_FALSE(engine_->hasVideoFrameDelegate());
  engine_->clearStatus("updateChannelEx");
  EXPECT_EQ(engine_->updateChannelEx({}, {"room", 1}), 0);

  // Starts at -1, so the 4 can only have been written by the engine through the reference; the
  // return value carries the status.
  int streamId = -1;
  engine_->setNextDataStreamId(4);
  EXPECT_EQ(engine_->createDataStreamEx(streamId, {}, {"room", 1}), 0);
  EXPECT_EQ(streamId, 4);
  EXPECT_EQ(engine_->createCustomAudioTrack(RtcAudioTrackType::direct, {}), 0);
  engine_->setStatusOnce("createCustomAudioTrack", -2);
  // One return value carries either a track id or a negative status. The first call created track
  // 0; the refused one gives -2 and adds no track, so the set stays {0}.
  EXPECT_EQ(engine_->createCustomAudioTrack(RtcAudioTrackType::direct, {}), -2);
  EXPECT_EQ(engine_->customAudioTracks(), std::set<int>{0});

  engine_->addUser(42, "bot");
  EXPECT_EQ(engine_->getUserInfoByUidEx(42, {"room", 1}), (RtcUserInfo{42, "bot"}));
  EXPECT_EQ(engine_->getUserInfoByUserAccountEx("bot", {"room", 1}), (RtcUserInfo{42, "bot"}));
  EXPECT_EQ(engine_->getUserInfoByUidEx(43, {"room", 1}), std::nullopt);
  // Two calls answered -3 and one, after clearStatus(), answered 0: refused calls are counted as
  // well.
  EXPECT_EQ(engine_->callCount("updateChannelEx"), 3u);
}

TEST_F(FakeRtcEngineTest, DeliversMediaOnItsOwnThreads) {
  boost::asio::thread_pool videoThread(1);
  // Only video gets the pool. The other two executors stay on io_, which this test does not run.
  const auto engine = std::make_shared<FakeRtcEngine>(
      FakeRtcEngine::Threads{io_.get_executor(), videoThread.get_executor(), io_.get_executor()});
  std::atomic<bool> onForeignThread = false;
  const auto testThread = std::this_thread::get_id();
  const auto sink = std::make_shared<RtcRemoteVideoSink>([&](RtcUid, const std::string&, const RealtimeVideoFrame&) {
    onForeignThread = std::this_thread::get_id() != testThread;
  });
  const auto observer = std::make_shared<RtcVideoFrameObserver>();
  observer->setRemote(sink);
  ASSERT_TRUE(engine->setVideoFrameDelegate(observer));
  // A 2 by 2 NV12 picture takes 6 bytes: 4 of luma at offset 0, then one row of 2 chroma bytes at
  // offset 4.
  const auto picture = orvina::platform::PixelBuffer::wrap(
      orvina::platform::PixelFormat::nv12VideoRange, 2, 2, ByteBuffer(std::vector<std::uint8_t>(6, 1)),
      {{0, 2, 2, 2}, {4, 2, 1, 1}});
  engine->emitRemoteVideoFrame({picture, 5}, 42, "room");
  // Waits for the posted frame, so the flag is final. It would also stay false if no frame had
  // arrived.
  videoThread.join();
  EXPECT_TRUE(onForeignThread);
}

TEST(FakeRtcEngineProviderTest, SharesOneEngineUntilDestroyedAndCanRefuse) {
  boost::asio::io_context io;
  FakeRtcEngineProvider provider(io.get_executor());
  provider.onCreate([](FakeRtcEngine& engine) { engine.setStatus("enableVideo", 1); });
  const auto cameraEvents = RtcCameraEventSink::create(io.get_executor());
  const auto engine = provider.sharedEngine({"app", RtcChannelProfile::liveBroadcasting}, cameraEvents);
  ASSERT_TRUE(engine);
  EXPECT_EQ(provider.sharedEngine({"app"}, cameraEvents), engine);
  EXPECT_EQ(engine->enableVideo(), 1);

  // The engine-wide delegate hears the camera.
  bool ready = false;
  // The sink needs an open session before the camera event, or there is no callable to tell.
  cameraEvents->beginSession([&] { ready = true; }, [](const QuvaError&) {});
  provider.engine()->emitEngineEvent([](RtcEngineDelegate& d) {
    d.onLocalVideoStateChanged(RtcLocalVideoStreamState::capturing, 0, RtcVideoSourceType::cameraPrimary);
  });
  runUntilIdle(io);
  EXPECT_TRUE(ready);

  provider.destroySharedEngine();
  // The test still holds the old engine, which now answers kNotInitialized in place of the
  // scripted 1.
  EXPECT_EQ(engine->enableVideo(), FakeRtcEngine::kNotInitialized);
  EXPECT_EQ(provider.destroyCount(), 1u);
  provider.refuseCreation(true);
  EXPECT_EQ(provider.sharedEngine({"app"}, cameraEvents), nullptr);
  // All three requests were recorded: the one that created the engine, the one that shared it and
  // the refused one.
  EXPECT_EQ(provider.configurations().size(), 3u);
}

}  // namespace
}  // namespace quva

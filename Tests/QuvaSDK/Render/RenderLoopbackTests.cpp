// The render controller on the real road: two peers publish through loopback engines and a room hub
// in this process; the user's RTC manager hands their frames to the controller, whose pipeline and
// deliveries run on io_ and whose main thread is main_. Engines and hub run on their own threads, so
// waits poll with a generous bound.

#include "Platform/RtcLoopback/LoopbackRoomHub.h"
#include "Platform/RtcLoopback/LoopbackRtcEngine.h"
#include "Platform/RtcLoopback/RoomToken.h"
#include "QuvaSDK/Foundation/RTC/RtcManager.h"
#include "QuvaSDK/Render/RenderController.h"
#include "QuvaSDK/Render/VideoRenderRegistry.h"
#include "Support/AsyncTestSupport.h"
#include "Support/LoopbackRtcNetwork.h"
#include "Support/LoopbackRtcRecorders.h"
#include "Support/PostedWork.h"
#include "Support/RecordingRealtimeVideoView.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

namespace quva {
namespace {

using namespace std::chrono_literals;
using namespace orvina::platform::rtc_loopback;

// The hub, every peer's engine manager and every token are built with this same app id.
constexpr const char* kAppId = "loopback-render-test";
constexpr const char* kSecret = "hub-only-secret";
constexpr const char* kRoom = "room-1";

// What the host listener received, from the delivery strand.
class HostRecorder {
 public:
  void add(const RealtimeMediaFrame& frame) {
    std::lock_guard guard(mutex_);
    frames_.push_back(frame);
  }
  // Returns a copy taken under the lock, so a test can walk the frames while the delivery strand
  // goes on adding new ones.
  std::vector<RealtimeMediaFrame> frames() const {
    std::lock_guard guard(mutex_);
    return frames_;
  }
  // Filters one snapshot by stream and by content type, video or audio. Arrival order is kept, so
  // front() of the result is the first frame of that kind the host got for the stream.
  template <class Content>
  std::vector<RealtimeMediaFrame> of(const std::string& streamID) const {
    std::vector<RealtimeMediaFrame> result;
    for (const auto& frame : frames()) {
      if (frame.streamID == streamID && std::holds_alternative<Content>(frame.content)) result.push_back(frame);
    }
    return result;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<RealtimeMediaFrame> frames_;
};

// The user's publications, from the main thread.
class Publications final : public RtcEventListener {
 public:
  // Only the start of a publication is noted and an unpublish removes nothing, so has() answers
  // whether the user has ever published, not whether the user still does.
  void onRemoteVideoPublished(const std::string& userID, bool published) override {
    std::lock_guard guard(mutex_);
    if (published) published_.push_back(userID);
  }
  void onRtcFailure(const QuvaError&) override {}
  bool has(const std::string& userID) const {
    std::lock_guard guard(mutex_);
    return std::find(published_.begin(), published_.end(), userID) != published_.end();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> published_;
};

// One participant's chain of provider, engine manager and RTC manager. All three are null until
// join() fills them, which is why teardown checks the manager first.
struct Peer {
  std::shared_ptr<LoopbackRtcEngineProvider> provider;
  std::shared_ptr<RtcEngineManager> engines;
  std::shared_ptr<RtcManager> manager;
};

class RenderLoopbackTest : public ::testing::Test {
 protected:
  // The controller goes first, since it was given the user's manager. destroy() is a coroutine
  // that finishes only while both contexts are polled, so it has to run here, before the members
  // are torn down. Peers that never joined are skipped.
  ~RenderLoopbackTest() override {
    controller_.reset();
    for (auto* peer : {&user_, &first_, &second_}) {
      if (peer->manager) run(peer->manager->destroy());
    }
  }

  // Work on one context may post to the other, so the loop ends only after a pass in which neither
  // had anything to run.
  void pollAll() {
    while (orvina::testing::runUntilIdle(io_) + orvina::testing::runUntilIdle(main_) > 0) {
    }
  }
  // Each attempt runs the nudge first and then drains both contexts, so whatever the nudge pushed
  // can already be delivered when the condition is next checked.
  bool eventually(const std::function<bool()>& condition, const std::function<void()>& nudge = {}) {
    return orvina::testing::eventually(condition, [&] {
      if (nudge) nudge();
      pollAll();
    });
  }
  // Starts the operation on the main context and polls until it ends. An error stays in the
  // outcome: callers that need success must call rethrow() on it, while teardown leaves it there.
  std::shared_ptr<orvina::testing::Outcome<void>> run(boost::asio::awaitable<void> operation) {
    auto outcome = orvina::testing::start(main_, std::move(operation));
    EXPECT_TRUE(eventually([&] { return outcome->done; }));
    return outcome;
  }
  // The assertion returns only from this helper, so a test goes on after a failure here.
  void onMain(const std::function<void()>& work) {
    ASSERT_TRUE(orvina::testing::runPosted(main_, work, [&] { pollAll(); }));
  }

  // Takes a peer from nothing to being in the room. Each step is waited for and rethrown, so a
  // failed initialization or join stops the test instead of showing up later as missing media. The
  // token expires an hour after the manual clock's wall time, the clock the hub is given too, so
  // real time plays no part in its validity.
  void join(Peer& peer, const std::string& account) {
    peer.provider = std::make_shared<LoopbackRtcEngineProvider>(orvina::testing::loopbackEngineOptions(hub_, clock_));
    peer.engines = RtcEngineManager::make(kAppId, peer.provider, RtcRuntime{io_.get_executor(), &clock_, &clock_});
    peer.manager = RtcManager::make(peer.engines, 15s, {main_.get_executor(), io_.get_executor(), &clock_});
    run(peer.manager->initialize())->rethrow();
    const auto token = mintRoomToken(kSecret, {kAppId, kRoom, account, clock_.wallNow() + 3600s});
    run(peer.manager->joinRoom({kRoom, account, token}))->rethrow();
  }

  // A peer standing in for the service's bot: external video and a custom audio track.
  void publish(Peer& peer) {
    // The encoding and both external sources are set before anything is published.
    peer.manager->configureVideoEncoding({64, 36, 30, 100, 400});
    peer.manager->useExternalVideoSource();
    peer.manager->startExternalAudioSource();
    peer.manager->publishLocalVideo();
    peer.manager->publishLocalAudio();
  }
  void subscribe(const std::string& account) {
    user_.manager->subscribeRemoteVideo(account, true);
    user_.manager->subscribeRemoteAudio(account, true);
  }
  // One 40 ms step of synthetic media from `peer`: a picture and four 10 ms audio packets.
  void pushMedia(Peer& peer) {
    // An NV12 picture takes one and a half bytes per pixel: 64 * 36 * 3 / 2 = 3456. The fill value
    // changes with each step and stays within 16 to 215, so it fits a byte: at 1000 ms it is 16 +
    // 25 = 41, at 1040 ms it is 42.
    std::vector<std::uint8_t> bytes(std::size_t(64 * 36 * 3 / 2), std::uint8_t(16 + mediaMs_ / 40 % 200));
    const ByteBuffer data(std::move(bytes));
    // Both planes are windows into the one buffer with a stride of 64: luma is the first 2304
    // bytes, and the interleaved chroma is the 1152 bytes after it, 18 rows. Media time is in
    // milliseconds and the frame wants microseconds, so 1000 becomes 1000000.
    peer.manager->pushExternalVideoFrame(
        VideoFrame(VideoFormat{64, 36, VideoPixelFormat::nv12}, mediaMs_ * 1000, VideoRotation::rotation0,
                   VideoFramePlanes{VideoFramePlane(data, 64, 0, 64 * 36), VideoFramePlane(data, 64, 64 * 36, 64 * 18)}));
    // The packets start 0, 10, 20 and 30 ms into the step. With the caller's 40 ms advance the
    // next step continues without a gap: 1000 to 1030, then 1040.
    for (int i = 0; i < 4; ++i) {
      peer.manager->pushExternalAudioFrame(
          {ByteBuffer(std::vector<std::uint8_t>(std::size_t(AudioFrame::kByteCount), 1)), (mediaMs_ + i * 10) * 1000});
    }
  }

  // Declared ahead of the hub, the contexts and the peers, which hold its address or run work that
  // does, so it is destroyed after them.
  orvina::platform::ManualClock clock_;
  LoopbackRoomHub hub_{{kAppId, kSecret, 0, &clock_, &clock_}};
  boost::asio::io_context main_;
  boost::asio::io_context io_;
  Peer user_;
  Peer first_;
  Peer second_;
  std::shared_ptr<RenderController> controller_;
  HostRecorder host_;
  // The media time of the next step, shared by both publishers. pushMedia() only reads it; the
  // caller advances it once both have sent.
  std::int64_t mediaMs_ = 1000;
};

TEST_F(RenderLoopbackTest, TheHostGetsOneStreamPerPublisherWithFlaggedStartsGrowingTimesAndSharedPixels) {
  join(user_, "user");
  const auto publications = std::make_shared<Publications>();
  // The listener is in place before the bots join, so their publications can reach it.
  user_.manager->setEventListener(publications);
  join(first_, "bot-1");
  join(second_, "bot-2");
  publish(first_);
  publish(second_);
  ASSERT_TRUE(eventually([&] { return publications->has("bot-1") && publications->has("bot-2"); }));
  subscribe("bot-1");
  subscribe("bot-2");

  RenderController::Options options;
  options.rtcManager = user_.manager;
  options.mainExecutor = main_.get_executor();
  options.backgroundExecutor = io_.get_executor();
  options.sleeper = &clock_;
  controller_ = RenderController::make(std::move(options));
  const auto view = std::make_shared<quva::testing::RecordingRealtimeVideoView>();
  const auto track = std::make_shared<RealtimeVideoTrack>("remote");
  onMain([&] {
    controller_->setRemoteMediaFrameListener([this](const RealtimeMediaFrame& frame) { host_.add(frame); });
    controller_->registerRemoteTrack(track, {64, 36}, [](InteractionFrame) -> boost::asio::awaitable<void> { co_return; });
    controller_->setRemoteStream(RemoteStream{kRoom, "bot-1"});
    VideoRenderRegistry::shared().binding(*track)->attach(view, VideoContentMode::fit);
  });
  // Started before any media is pushed, so the wait has to be ended by a frame that arrives later.
  const auto firstWait = orvina::testing::start(main_, controller_->waitUntilRemoteFrameReady());

  // Both peers send, 40 ms of media a step, in step with the clock that the links' budgets run on;
  // only the first one's stream is the remote stream.
  const auto sendBoth = [&] {
    pushMedia(first_);
    pushMedia(second_);
    mediaMs_ += 40;
    clock_.advance(40ms);
  };
  // Kept outside the condition because the failure message and the checks below need it too.
  std::string firstID;
  ASSERT_TRUE(eventually([&] {
    const auto frames = host_.frames();
    // Without this check front() would be called on an empty vector.
    if (frames.empty()) return false;
    firstID = frames.front().streamID;
    return host_.of<RealtimeVideoFrame>(firstID).size() >= 5 && host_.of<RealtimeAudioFrame>(firstID).size() >= 5;
  }, sendBoth)) << host_.of<RealtimeVideoFrame>(firstID).size() << " video, " << host_.of<RealtimeAudioFrame>(firstID).size()
                << " audio, view " << view->remoteFrameCount();
  EXPECT_TRUE(firstWait->done);
  EXPECT_NO_THROW(firstWait->rethrow());

  // Both peers were sending the whole time, so a single id here shows that the second peer's media
  // was held back from the host.
  for (const auto& frame : host_.frames()) EXPECT_EQ(frame.streamID, firstID);
  const auto video = host_.of<RealtimeVideoFrame>(firstID);
  const auto audio = host_.of<RealtimeAudioFrame>(firstID);
  EXPECT_TRUE(video.front().isDiscontinuous);
  EXPECT_TRUE(audio.front().isDiscontinuous);
  // Times must grow strictly within video and within audio; the two are not compared with each
  // other.
  for (const auto* frames : {&video, &audio}) {
    for (std::size_t i = 1; i < frames->size(); ++i) {
      EXPECT_GT((*frames)[i].presentationTimeStamp(), (*frames)[i - 1].presentationTimeStamp());
    }
  }
  // The view and the host hold the same picture: nothing was copied on the way.
  onMain([&] {
    ASSERT_TRUE(view->lastRemoteFrame().has_value());
    // The view keeps only its last picture while the host has the whole list, so one match
    // anywhere in it is enough.
    bool shared = false;
    for (const auto& frame : host_.of<RealtimeVideoFrame>(firstID)) {
      shared = shared || std::get<RealtimeVideoFrame>(frame.content)
                             .pixelBuffer()
                             .sharesPixelsWith(view->lastRemoteFrame()->pixelBuffer());
    }
    EXPECT_TRUE(shared);
  });

  // The second peer's stream: a new id, and nothing more of the first.
  onMain([&] { controller_->setRemoteStream(RemoteStream{kRoom, "bot-2"}); });
  // Counted after the switch has run on the main thread, so frames of the first stream recorded up
  // to then are left out of the checks below.
  const auto seenBefore = host_.frames().size();
  std::string secondID;
  ASSERT_TRUE(eventually([&] {
    const auto frames = host_.frames();
    // Until the list has grown, back() would still be a frame of the first stream and give the
    // wrong id.
    if (frames.size() <= seenBefore) return false;
    secondID = frames.back().streamID;
    return host_.of<RealtimeVideoFrame>(secondID).size() >= 3 && host_.of<RealtimeAudioFrame>(secondID).size() >= 3;
  }, sendBoth));
  EXPECT_NE(secondID, firstID);
  const auto after = host_.frames();
  for (std::size_t i = seenBefore; i < after.size(); ++i) EXPECT_EQ(after[i].streamID, secondID);
  EXPECT_TRUE(host_.of<RealtimeVideoFrame>(secondID).front().isDiscontinuous);
}

}  // namespace
}  // namespace quva

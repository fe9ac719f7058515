// An external source bound by the external video controller publishes through a real RTC manager
// over a loopback engine to a second manager in one room of a hub in this process. The SDK side runs
// on io_contexts polled by the test; engines, hub and the source's pushing thread run on their own
// threads, so waits on them poll with a generous bound.

#include "Platform/Async/ManualClock.h"
#include "Platform/RtcLoopback/LoopbackRoomHub.h"
#include "Platform/RtcLoopback/LoopbackRtcEngine.h"
#include "Platform/RtcLoopback/RoomToken.h"
#include "QuvaSDK/Foundation/RTC/RtcManager.h"
#include "QuvaSDK/Media/External/ExternalVideoController.h"
#include "QuvaSDK/Media/MediaController.h"
#include "Support/AsyncTestSupport.h"
#include "Support/LoopbackRtcNetwork.h"
#include "Support/LoopbackRtcRecorders.h"
#include "Support/QuvaErrorExpectations.h"
#include "Support/ScriptableExternalSource.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <gtest/gtest.h>

#include <mutex>

namespace quva {
namespace {

using namespace std::chrono_literals;
using orvina::platform::ManualClock;
using namespace orvina::platform::rtc_loopback;
using testing::ScriptableExternalSource;

// The hub, the engine manager and the minted tokens take this same id, so a change here keeps the
// three in step.
constexpr const char* kAppId = "external-video-loopback";
// Goes to the hub and into token minting. The managers under test are handed the finished token
// and not the secret.
constexpr const char* kSecret = "hub-only-secret";
constexpr const char* kRoom = "room-external";

// Plain numbers copied out inside the frame listener, so the checks on the test thread do not have
// to hold on to a pixel buffer.
struct ReceivedFrame {
  std::int32_t width = 0;
  std::int32_t height = 0;
  // Presentation time converted to a timescale of 1,000,000.
  std::int64_t timeUs = 0;
};

class ExternalVideoLoopbackTest : public ::testing::Test {
 protected:
  // The managers are destroyed in the destructor body because run() still needs both io_contexts,
  // the hub and the clock, and members go away only after the body ends. A test that uses one
  // manager leaves the other null, hence the check. The outcome is not rethrown, so an error from
  // destroy stays unreported here; a destroy that does not finish in time does fail the test.
  ~ExternalVideoLoopbackTest() override {
    for (const auto& manager : {sender_, receiver_}) {
      if (manager) run(manager->destroy());
    }
  }

  // Work on one context can post to the other, so both are drained repeatedly until a whole pass
  // runs nothing. The sum makes both calls run in every pass; a short-circuiting || would skip
  // main_ whenever io_ had work.
  void pollAll() {
    while (orvina::testing::runUntilIdle(io_) + orvina::testing::runUntilIdle(main_) > 0) {
    }
  }
  // The nudge runs before the polling in each round, so work it triggers can be picked up in that
  // same round. An empty nudge is skipped.
  bool eventually(const std::function<bool()>& condition, const std::function<void()>& nudge = {}) {
    return orvina::testing::eventually(condition, [&] {
      if (nudge) nudge();
      pollAll();
    });
  }
  // Starts the operation on main_ and polls until it is done. An error stays inside the outcome
  // until the caller calls rethrow(), which lets a test examine an expected failure. On a timeout
  // the expectation fails, but the unfinished outcome is still returned.
  template <class T>
  std::shared_ptr<orvina::testing::Outcome<T>> run(boost::asio::awaitable<T> operation) {
    auto outcome = orvina::testing::start(main_, std::move(operation));
    EXPECT_TRUE(eventually([&] { return outcome->done; }));
    return outcome;
  }

  // Each call builds its own provider and engine manager over the shared hub and clock, so the two
  // managers of a test have no engine in common and frames must travel through the hub.
  std::shared_ptr<RtcManager> makeManager() {
    auto provider = std::make_shared<LoopbackRtcEngineProvider>(orvina::testing::loopbackEngineOptions(hub_, clock_));
    auto engines = RtcEngineManager::make(kAppId, provider, RtcRuntime{io_.get_executor(), &clock_, &clock_});
    return RtcManager::make(engines, 15s, {main_.get_executor(), io_.get_executor(), &clock_});
  }
  // Initialisation comes before joining, and both results are rethrown, so a broken setup ends the
  // test here instead of as a missing frame later.
  void join(const std::shared_ptr<RtcManager>& manager, const std::string& account) {
    run(manager->initialize())->rethrow();
    // The token names the room and the account, so it must be minted with the same values that
    // joinRoom gets. It lasts an hour on the manual clock, which this fixture does not advance, so
    // it cannot run out while a test waits.
    const auto token = mintRoomToken(kSecret, {kAppId, kRoom, account, clock_.wallNow() + 3600s});
    run(manager->joinRoom({kRoom, account, token}))->rethrow();
  }

  // The frame callbacks hold the manager by shared pointer and push straight into it. The error
  // callback captures the fixture and looks up onError at the time of the call, so a test may
  // replace onError after the controller has been built.
  std::shared_ptr<ExternalVideoController> makeController(const std::shared_ptr<RtcManager>& manager) {
    return std::make_shared<ExternalVideoController>(
        manager, std::make_shared<MediaService>(RealtimeModel::q2_1), main_.get_executor(),
        [manager](const VideoFrame& frame) { manager->pushExternalVideoFrame(frame); },
        [manager](const AudioFrame& frame) { manager->pushExternalAudioFrame(frame); },
        [this](const QuvaError& error) { onError(error); });
  }

  std::shared_ptr<ScriptableExternalSource> makeSource(std::int64_t width, std::int64_t height, bool hasAudio = false) {
    ScriptableExternalSource::Options options;
    options.videoFormat = testing::videoFormatOf(width, height);
    options.hasAudio = hasAudio;
    return std::make_shared<ScriptableExternalSource>(options);
  }

  // Returns a copy made under the lock, because the listener may append a frame while the test is
  // reading.
  std::vector<ReceivedFrame> received() const {
    std::lock_guard guard(mutex_);
    return received_;
  }

  // Declared before the hub, which keeps pointers to it: the clock must be constructed first and
  // destroyed last.
  ManualClock clock_;
  LoopbackRoomHub hub_{{kAppId, kSecret, 0, &clock_, &clock_}};
  boost::asio::io_context main_;
  boost::asio::io_context io_;
  // Declared after the contexts whose executors the managers use, so these references are dropped
  // before the contexts are destroyed.
  std::shared_ptr<RtcManager> sender_;
  std::shared_ptr<RtcManager> receiver_;
  // Does nothing by default, so tests that expect no error need not set it.
  std::function<void(const QuvaError&)> onError = [](const QuvaError&) {};
  mutable std::mutex mutex_;
  std::vector<ReceivedFrame> received_;
};

// Follows the whole path: source, controller, sending manager, hub, receiving manager, listener.
// It then checks that a stop cuts the path off at the source.
TEST_F(ExternalVideoLoopbackTest, PushedFramesReachTheSubscriberAtTheResolvedSizeUntilStop) {
  sender_ = makeManager();
  receiver_ = makeManager();
  join(sender_, "user");
  join(receiver_, "bot");
  const auto controller = makeController(sender_);
  // 320x180 is below the model's pixel floor: it is sent scaled up to the resolved size.
  const auto source = makeSource(320, 180);
  const auto created = run(controller->create(source, std::nullopt));
  created->rethrow();
  // The size is read from the created track instead of being written down here, so the test does
  // not depend on the exact result of the scaling. It must exceed 57,600 pixels (320 x 180) and
  // have a width divisible by four.
  const auto resolved = *created->value->videoTrack->videoFormat();
  EXPECT_GT(resolved.width * resolved.height, 320 * 180);
  EXPECT_EQ(resolved.width % 4, 0);
  // The encoder gets the resolved size, not the source's 320x180, because that is the size of the
  // frames that are pushed.
  sender_->configureVideoEncoding({resolved.width, resolved.height, 30, 100, 2000});
  sender_->publishLocalVideo();
  // The account must match the one the sender joined with, here and in the listener's key below.
  receiver_->subscribeRemoteVideo("user", true);
  receiver_->setRemoteVideoFrameListener(
      [this](const RealtimeVideoFrame& frame) {
        std::lock_guard guard(mutex_);
        received_.push_back({frame.pixelBuffer().width(), frame.pixelBuffer().height(),
                             frame.presentationTimeStamp().convertScale(1'000'000).value()});
      },
      {kRoom, "user"});

  // One push granted per poll: under load more polls, so more grants, pass before five frames arrive.
  std::size_t granted = 0;
  // The nudge grants one push before each round of polling, so the source keeps producing until
  // five frames have come through. The count of grants is kept for the check after the stop.
  ASSERT_TRUE(eventually([&] { return received().size() >= 5; }, [&] {
    source->grantPushes(1);
    ++granted;
  }));
  // Works on one snapshot, since further frames may still arrive while the loop runs.
  const auto frames = received();
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(frames[i].width, resolved.width);
    EXPECT_EQ(frames[i].height, resolved.height);
    // Times must rise strictly; the first frame has no predecessor to compare with.
    if (i > 0) {
      EXPECT_GT(frames[i].timeUs, frames[i - 1].timeUs);
    }
  }

  // Once stop returns, no push runs or starts, whatever the source is granted.
  source->grantPushes(1000);
  // The stop arrives while up to 1000 granted pushes are still outstanding, so it has to interrupt
  // a busy source and not an idle one.
  run(controller->stop())->rethrow();
  EXPECT_FALSE(source->isPushing());
  const auto pushed = source->pushedCount();
  // The right side is the total number of grants. Staying below it shows that the stop cut the
  // pushing short and did not wait for the source to use up its grants.
  EXPECT_LT(pushed, granted + 1000u);
  // Gives leftover work a chance to run; the count taken before must still hold afterwards.
  pollAll();
  EXPECT_EQ(source->pushedCount(), pushed);
  EXPECT_FALSE(controller->currentTrack());
}

// The listener cannot stop the controller directly from within the report, so it posts the stop to
// main_. The test proves that this route finishes and leaves the controller without a track.
TEST_F(ExternalVideoLoopbackTest, AnErrorListenerThatPostsAStopCompletes) {
  sender_ = makeManager();
  join(sender_, "user");
  const auto controller = makeController(sender_);
  // Written by the handler posted to main_ and read by the test, which polls main_ itself. Both
  // happen on the test thread, so no lock is needed.
  std::shared_ptr<orvina::testing::Outcome<void>> stopped;
  onError = [&](const QuvaError&) {
    // On the source's thread under the sink's lock: only post.
    boost::asio::post(main_, [&] { stopped = orvina::testing::start(main_, controller->stop()); });
  };
  const auto source = makeSource(640, 360);
  run(controller->create(source, std::nullopt))->rethrow();
  source->sink()->reportError(std::runtime_error("device lost"));
  // The pointer is tested first because it stays null until the posted handler has run.
  ASSERT_TRUE(eventually([&] { return stopped && stopped->done; }));
  EXPECT_TRUE(source->stopped());
  EXPECT_FALSE(controller->currentTrack());
}

// The source offers audio while the manager has no engine, so creation fails with the RTC error
// and must undo what it had begun.
TEST_F(ExternalVideoLoopbackTest, AudioWithoutAnEngineFailsAndLeavesNothingBound) {
  sender_ = makeManager();  // never initialised
  const auto controller = makeController(sender_);
  const auto source = makeSource(640, 360, true);
  const auto created = run(controller->create(source, std::nullopt));
  testing::expectQuvaError([&] { created->rethrow(); }, QuvaErrorCode::rtcError, "RTC engine is not initialized");
  EXPECT_FALSE(controller->currentTrack());
  EXPECT_FALSE(controller->hasAudio());
  // There is no "start" in the list: creation failed before the source was started, yet the source
  // is still told to stop.
  EXPECT_EQ(source->calls(), (std::vector<std::string>{"stop"}));
}

// The media controller ties the engine's lease to the local source: each creation leases it, each
// stop gives it back, so the next creation leases it again.
TEST_F(ExternalVideoLoopbackTest, TheEngineLeaseFollowsTheLocalSource) {
  // The test does not initialise this manager; the media controller does so during creation.
  sender_ = makeManager();
  // The camera controller is null because this test uses the external source alone.
  const auto media = MediaController::make(
      sender_, nullptr, makeController(sender_),
      [](std::string, std::vector<RealtimePoint>) -> boost::asio::awaitable<void> { co_return; },
      {main_.get_executor(), main_.get_executor(), &clock_, 1s});
  // The second round shows that a lease given back by the first can be taken again.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const auto source = makeSource(640, 360);
    const auto created = run(media->createExternalVideoStream(source, std::nullopt));
    created->rethrow();
    EXPECT_TRUE(sender_->isInitialized());
    // A missing result counts as false here and as true in the isExternalVideo check below, so in
    // both places an operation without a value fails the test.
    EXPECT_TRUE(run(media->owns(*created->value))->value.value_or(false));
    run(media->stopLocalStream())->rethrow();
    EXPECT_FALSE(sender_->isInitialized());
    EXPECT_TRUE(source->stopped());
    EXPECT_FALSE(run(media->isExternalVideo())->value.value_or(true));
  }
}

}  // namespace
}  // namespace quva

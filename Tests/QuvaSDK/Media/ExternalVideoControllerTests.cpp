// The external video controller over the recording RTC manager, with scriptable sources and the
// headless video view. The main thread is an io_context that the test polls.

#include "Platform/Async/ManualClock.h"
#include "QuvaSDK/Media/External/ExternalMediaMessages.h"
#include "QuvaSDK/Media/External/ExternalVideoController.h"
#include "QuvaSDK/Render/VideoRenderRegistry.h"
#include "Support/AsyncTestSupport.h"
#include "Support/FakeRtcManager.h"
#include "Support/LoopbackRtcRecorders.h"
#include "Support/QuvaErrorExpectations.h"
#include "Support/RecordingRealtimeVideoView.h"
#include "Support/ScopedLogCapture.h"
#include "Support/ScriptableExternalSource.h"

#include <gtest/gtest.h>

#include <mutex>

namespace quva {
namespace {

using testing::ScriptableExternalSource;

// Also the track's format when create() is given no requested one.
const RealtimeVideoFormat kSourceFormat = testing::videoFormatOf(640, 360);

// Coroutines and view updates run only when a test drains main_, which makes their order
// predictable. The controller's frame and error handlers may run on another thread, so they write
// frames_ and errors_ under mutex_.
class ExternalVideoControllerTest : public ::testing::Test {
 protected:
  using Start = ScriptableExternalSource::Start;

  std::shared_ptr<ScriptableExternalSource> makeSource(Start start = Start::returns, bool hasAudio = false) {
    ScriptableExternalSource::Options options;
    options.videoFormat = kSourceFormat;
    options.start = start;
    options.hasAudio = hasAudio;
    return std::make_shared<ScriptableExternalSource>(options);
  }

  // Drains main_ once and doesn't wait, so an operation that needs something more comes back
  // unfinished. Tests check done before they look at the result; the late start test relies on
  // getting a pending outcome.
  template <class T>
  std::shared_ptr<orvina::testing::Outcome<T>> run(boost::asio::awaitable<T> operation) {
    auto outcome = orvina::testing::start(main_, std::move(operation));
    orvina::testing::runUntilIdle(main_);
    return outcome;
  }

  // For creations that should succeed: a failure is rethrown before the value is read. Tests that
  // expect a refusal call run() themselves and inspect the outcome.
  RealtimeMediaStream create(const std::shared_ptr<ScriptableExternalSource>& source) {
    const auto outcome = run(controller_->create(source, std::nullopt));
    EXPECT_TRUE(outcome->done);
    outcome->rethrow();
    return *outcome->value;
  }

  // Checks only that stopping finishes without waiting for anything else; an exception from it
  // would not be rethrown here.
  void stop() { EXPECT_TRUE(run(controller_->stop())->done); }

  std::size_t frameCount() const {
    std::lock_guard guard(mutex_);
    return frames_.size();
  }
  // Returns a copy, so the caller can compare it after the lock is released.
  std::vector<std::string> errors() const {
    std::lock_guard guard(mutex_);
    return errors_;
  }

  // Declared before rtc_ and controller_, which both take its executor, so that it outlives them.
  boost::asio::io_context main_;
  orvina::platform::ManualClock clock_;
  std::shared_ptr<testing::FakeRtcManager> rtc_ =
      std::make_shared<testing::FakeRtcManager>(main_.get_executor(), clock_, clock_);
  // The mutex and both vectors must stay above controller_: its handlers use them, and members
  // declared earlier are destroyed later.
  mutable std::mutex mutex_;
  std::vector<VideoFrame> frames_;
  std::vector<std::string> errors_;
  std::shared_ptr<ExternalVideoController> controller_ = std::make_shared<ExternalVideoController>(
      rtc_, std::make_shared<MediaService>(RealtimeModel::q2_1), main_.get_executor(),
      [this](const VideoFrame& frame) {
        std::lock_guard guard(mutex_);
        frames_.push_back(frame);
      },
      [](const AudioFrame&) {},
      [this](const QuvaError& error) {
        std::lock_guard guard(mutex_);
        errors_.push_back(error.message());
      });
};

TEST_F(ExternalVideoControllerTest, BindsInOrderAndStopTakesEverythingDown) {
  // With audio, so that the test also covers the start and stop of the RTC audio source.
  const auto source = makeSource(Start::returns, true);
  const auto stream = create(source);
  EXPECT_EQ(stream.id, "stream-local");
  ASSERT_TRUE(stream.videoTrack);
  EXPECT_EQ(stream.videoTrack->id(), "external0");
  EXPECT_EQ(stream.videoTrack->videoFormat(), kSourceFormat);
  // The engine is switched to external video before external audio starts.
  EXPECT_EQ(rtc_->calls(), (std::vector<std::string>{"useExternalVideoSource", "startExternalAudioSource"}));
  EXPECT_EQ(source->calls(), (std::vector<std::string>{"start", "start returned"}));
  EXPECT_EQ(controller_->currentTrack(), stream.videoTrack);
  EXPECT_TRUE(controller_->hasAudio());
  ASSERT_TRUE(VideoRenderRegistry::shared().binding(*stream.videoTrack));
  // Held beyond the stop, so that the test can check that a source still keeping its sink is told
  // to send no more.
  const auto sink = source->sink();
  ASSERT_TRUE(sink);
  EXPECT_EQ(sink->videoFormat(), kSourceFormat);

  // The view shows the frames the source pushes, through the main thread.
  const auto view = std::make_shared<quva::testing::RecordingRealtimeVideoView>();
  VideoRenderRegistry::shared().binding(*stream.videoTrack)->attach(view, VideoContentMode::fit);
  EXPECT_EQ(view->decodedPreviewContentMode(), VideoContentMode::fit);
  source->grantPushes(3);
  // This wait doesn't drain main_, so the frame handler has to be reached without it. The view is
  // updated through main_ and gets its frames only from the drain that follows.
  ASSERT_TRUE(orvina::testing::eventually([&] { return frameCount() == 3; }));
  orvina::testing::runUntilIdle(main_);
  // At least one rather than three, since the view may skip frames that arrive before main_ is
  // drained.
  EXPECT_GE(view->displayedFrameCount(), 1u);

  stop();
  EXPECT_EQ(rtc_->calls().back(), "stopExternalAudioSource");
  EXPECT_EQ(source->calls().back(), "stop");
  EXPECT_FALSE(sink->isRequestingFrames());
  EXPECT_FALSE(controller_->currentTrack());
  EXPECT_FALSE(controller_->hasAudio());
  EXPECT_FALSE(VideoRenderRegistry::shared().binding(*stream.videoTrack));
  EXPECT_FALSE(view->hasDecodedVideoPreview());

  // A second stop, and a stop with nothing bound, do nothing.
  stop();
  // The three calls are start, start returned and stop, so the second stop never reached the
  // source.
  EXPECT_EQ(source->calls().size(), 3u);
  EXPECT_EQ(rtc_->count("stopExternalAudioSource"), 1u);
}

TEST_F(ExternalVideoControllerTest, ASecondCreateIsRefusedAndTheFirstBindingKeepsWorking) {
  const auto first = makeSource();
  const auto stream = create(first);
  const auto second = makeSource();
  const auto outcome = run(controller_->create(second, std::nullopt));
  ASSERT_TRUE(outcome->done);
  testing::expectQuvaError([&] { outcome->rethrow(); }, QuvaErrorCode::invalidConfiguration,
                           external_messages::kAlreadyBound);
  // No calls at all: the refusal comes before the second source is started, so there is nothing to
  // undo on it.
  EXPECT_TRUE(second->calls().empty());
  EXPECT_EQ(controller_->currentTrack(), stream.videoTrack);
  first->grantPushes(2);
  EXPECT_TRUE(orvina::testing::eventually([&] { return frameCount() == 2; }));
  stop();
}

// An exception from start() reaches the caller with its own message and isn't reported again. A
// source that reports an error but returns normally makes create() fail with the general setup
// message, while the source's own text goes to the error handler with a prefix. In both cases the
// source is stopped and the audio source taken down before create() ends.
TEST_F(ExternalVideoControllerTest, AFailedStartTakesEverythingDownFirst) {
  struct Case {
    const char* name;
    Start start;
    QuvaErrorCode code;
    std::string message;
    std::vector<std::string> reported = {};
  };
  const Case cases[] = {
      {"start throws", Start::throws, QuvaErrorCode::mediaError, "Scripted start failure", {}},
      {"start reports an error and returns", Start::reportsError, QuvaErrorCode::mediaError,
       std::string(external_messages::kFailedDuringSetup),
       {std::string(external_messages::kSourceFailedPrefix) + "Scripted source failure"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The controller and the RTC fake are shared by the cases, so what the last case recorded has
    // to go first; otherwise the checks on errors and last calls could match old entries.
    errors_.clear();
    rtc_->clearCalls();
    const auto source = makeSource(c.start, true);
    const auto outcome = run(controller_->create(source, std::nullopt));
    ASSERT_TRUE(outcome->done);
    testing::expectQuvaError([&] { outcome->rethrow(); }, c.code, c.message);
    EXPECT_EQ(errors(), c.reported);
    EXPECT_EQ(source->calls().back(), "stop");
    EXPECT_EQ(rtc_->calls().back(), "stopExternalAudioSource");
    EXPECT_FALSE(controller_->currentTrack());
    EXPECT_FALSE(controller_->hasAudio());
    // Nothing is left bound: a new source binds.
    create(makeSource());
    stop();
  }
}

// Pushed pictures keep the source's size; frames come out at the resolved size of the requested one.
TEST_F(ExternalVideoControllerTest, ARequestedFormatChangesTheOutputNotTheInput) {
  const auto source = makeSource();
  // Twice the source's 640x360 in each direction, so the output size can't be mistaken for the
  // input size.
  const auto requested = testing::videoFormatOf(1280, 720, 24);
  const auto outcome = run(controller_->create(source, requested));
  ASSERT_TRUE(outcome->done);
  outcome->rethrow();
  EXPECT_EQ(outcome->value->videoTrack->videoFormat(), requested);
  EXPECT_EQ(source->sink()->videoFormat(), requested);
  source->grantPushes(2);
  ASSERT_TRUE(orvina::testing::eventually([&] { return frameCount() == 2; }));
  {
    // The block ends the lock before errors() is called below. That method takes the same mutex,
    // which isn't recursive, so holding it any longer would deadlock.
    std::lock_guard guard(mutex_);
    EXPECT_EQ(frames_[0].format().width, 1280);
    EXPECT_EQ(frames_[0].format().height, 720);
  }
  EXPECT_TRUE(errors().empty());
  stop();
}

TEST_F(ExternalVideoControllerTest, AnInvalidFormatIsRefusedBeforeAnythingIsBound) {
  const auto source = makeSource();
  // A width of zero has to be caught before the source is started or the RTC manager is touched,
  // as the empty call lists show.
  const auto outcome = run(controller_->create(source, testing::videoFormatOf(0, 720)));
  ASSERT_TRUE(outcome->done);
  EXPECT_THROW(outcome->rethrow(), QuvaError);
  EXPECT_TRUE(source->calls().empty());
  EXPECT_TRUE(rtc_->calls().empty());
  EXPECT_FALSE(controller_->currentTrack());
}

// A start that returns only after its binding was stopped and another one made fails without
// touching the newer binding.
TEST_F(ExternalVideoControllerTest, ALateStartLeavesTheNextBindingAlone) {
  // This source's start() stays suspended until releaseStart(), so the first create() is still
  // pending when stop() runs.
  const auto late = makeSource(Start::waitsForRelease);
  const auto first = run(controller_->create(late, std::nullopt));
  EXPECT_FALSE(first->done);
  stop();
  // The source is stopped although its start never returned; "start returned" is missing from the
  // list.
  EXPECT_EQ(late->calls(), (std::vector<std::string>{"start", "stop"}));
  const auto next = makeSource();
  const auto stream = create(next);

  // Released only now, with the newer binding in place, so the old create() resumes while
  // something else is bound and has to notice that it isn't its own.
  late->releaseStart();
  orvina::testing::runUntilIdle(main_);
  ASSERT_TRUE(first->done);
  testing::expectQuvaError([&] { first->rethrow(); }, QuvaErrorCode::mediaError, external_messages::kFailedDuringSetup);
  EXPECT_EQ(controller_->currentTrack(), stream.videoTrack);
  // No "stop" in the list: the clean-up of the failed first create() didn't reach the newer
  // source.
  EXPECT_EQ(next->calls(), (std::vector<std::string>{"start", "start returned"}));
  ASSERT_TRUE(VideoRenderRegistry::shared().binding(*stream.videoTrack));
  stop();
}

TEST_F(ExternalVideoControllerTest, OnlyTheSdksViewCanShowTheTrack) {
  const auto stream = create(makeSource());
  const auto binding = VideoRenderRegistry::shared().binding(*stream.videoTrack);
  ASSERT_TRUE(binding);
  // The base view type isn't enough for external video, and a refused attach must leave the
  // binding without a view.
  const auto plain = std::make_shared<RtcVideoView>();
  testing::expectQuvaError([&] { binding->attach(plain, VideoContentMode::fill); }, QuvaErrorCode::invalidConfiguration,
                           external_messages::kViewRequired);
  EXPECT_FALSE(binding->attachedView());
  stop();
}

TEST_F(ExternalVideoControllerTest, StopLogsFailuresToStopAudioAndToDetachAndGoesOn) {
  // Starts before create(), so the exact comparison at the end also covers anything logged while
  // binding.
  testing::ScopedLogCapture capture(QuvaLoggerOption::business, QuvaEnvironment::global);
  const auto source = makeSource(Start::returns, true);
  const auto stream = create(source);
  // A view attached through a binding whose detach fails.
  const auto failing = std::make_shared<VideoRenderBinding>(
      [](const std::shared_ptr<RtcVideoView>&, VideoContentMode) {},
      [](const std::shared_ptr<RtcVideoView>&) { throw QuvaError(QuvaErrorCode::internalError, "view is busy"); });
  // Takes the place of the binding that create() registered for this track, so stop() finds this
  // one when it detaches.
  VideoRenderRegistry::shared().registerBinding(*stream.videoTrack, failing);
  const auto view = std::make_shared<quva::testing::RecordingRealtimeVideoView>();
  failing->attach(view, VideoContentMode::fill);
  // Set after create(), so only the later stop meets the failure.
  rtc_->failWith("stopExternalAudioSource", QuvaError(QuvaErrorCode::rtcError, "engine refused"));

  // Both failures happen in this one stop. Neither may end it early: the source is still stopped
  // and the registry entry still removed.
  stop();
  EXPECT_EQ(source->calls().back(), "stop");
  EXPECT_FALSE(VideoRenderRegistry::shared().binding(*stream.videoTrack));
  // One entry for each failure, audio before the view, which also fixes the order of the two
  // steps.
  const std::vector<std::string> expected{
      "[Quva][Media] 停止 RTC 外部音频源失败 (Failed to Stop RTC External Audio Source)\n"
      "[Quva][Media] └─ Reason: engine refused",
      "[Quva][Media] 解除外部视频预览失败 (Failed to Detach External Video Preview)\n"
      "[Quva][Media] └─ view is busy",
  };
  EXPECT_EQ(capture.sink->texts(), expected);
}

}  // namespace
}  // namespace quva

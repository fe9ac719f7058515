// The media controller over the recording RTC manager, a recording camera controller whose creation
// the test releases by hand, and the real external video controller with scriptable sources. One
// polled io_context is the main thread and carries the controller's strand; time is a manual clock.

#include "Platform/Async/ManualClock.h"
#include "Platform/Async/OneShot.h"
#include "Platform/Async/Shielded.h"
#include "Platform/Async/Task.h"
#include "QuvaSDK/Media/External/ExternalMediaMessages.h"
#include "QuvaSDK/Media/External/ExternalVideoController.h"
#include "QuvaSDK/Media/LocalMediaMessages.h"
#include "QuvaSDK/Media/MediaController.h"
#include "Support/AsyncTestSupport.h"
#include "Support/FakeRtcManager.h"
#include "Support/QuvaErrorExpectations.h"
#include "Support/ScriptableExternalSource.h"

#include <gtest/gtest.h>

namespace quva {
namespace {

using namespace std::chrono_literals;
using orvina::testing::Outcome;
using orvina::testing::runUntilIdle;
using testing::ScriptableExternalSource;
namespace messages = local_media_messages;

// Records its calls; its creation can be held until released (honouring cancellation, as the real
// one's capture start does) and scripted to fail or to ignore cancellation.
class RecordingCameraController final : public CameraControlling {
 public:
  std::vector<CameraDevice> listCameraDevices() override { return {{"cam-1", "Front", true, CameraPosition::front}}; }
  std::shared_ptr<RealtimeVideoTrack> currentTrack() const override { return track_; }
  // Needs the track as well as the flag: a stop resets the track and leaves the flag as it was.
  bool hasAudio() const override { return track_ && useMicrophone_; }
  void setPreviewReadyHandler(PreviewReadyHandler) override { calls.push_back("setPreviewReadyHandler"); }

  // The order of the steps is part of the script: record the call, wait if held, fail if told to,
  // and set the track last. A cancelled or failed creation thus leaves no track behind.
  boost::asio::awaitable<RealtimeMediaStream> createLocalCameraStream(RealtimeVideoFormat videoFormat,
                                                                      std::optional<std::string>, bool,
                                                                      bool useMicrophone) override {
    calls.push_back("create");
    if (hold) {
      // Created when a held creation gets here and null before that, so a test must poll the
      // creation before it touches the gate.
      gate = std::make_shared<orvina::platform::OneShot<bool>>();
      if (ignoreCancellation) {
        // The shield keeps a cancellation away from the wait. The creation then goes on after the
        // release and returns a stream although it was cancelled.
        co_await orvina::platform::shielded(gate->wait(), {});
      } else {
        co_await gate->wait();
      }
    }
    // Checked after the hold, and it stays set, so further creations fail too until a test resets
    // it.
    if (failure) throw *failure;
    useMicrophone_ = useMicrophone;
    track_ = std::make_shared<RealtimeVideoTrack>("video0", videoFormat);
    co_return RealtimeMediaStream{"stream-local", track_};
  }
  void startMicrophoneCapture() override { calls.push_back("startMicrophone"); }
  void stopMicrophoneCapture() override { calls.push_back("stopMicrophone"); }
  boost::asio::awaitable<void> stopLocalCameraStream() override {
    calls.push_back("stop");
    track_.reset();
    co_return;
  }
  boost::asio::awaitable<RealtimeMediaStream> switchCamera(std::string deviceID) override {
    calls.push_back("switch " + deviceID);
    co_return RealtimeMediaStream{"stream-local", track_};
  }
  boost::asio::awaitable<void> updateVideoFormat(RealtimeVideoFormat) override {
    calls.push_back("update");
    co_return;
  }

  // Compares the whole text of a call; switchCamera records its device id as part of that text.
  std::size_t count(const std::string& call) const { return std::size_t(std::count(calls.begin(), calls.end(), call)); }

  std::vector<std::string> calls;
  bool hold = false;
  bool ignoreCancellation = false;
  std::optional<QuvaError> failure;
  std::shared_ptr<orvina::platform::OneShot<bool>> gate;

 private:
  std::shared_ptr<RealtimeVideoTrack> track_;
  bool useMicrophone_ = false;
};

class MediaControllerTest : public ::testing::Test {
 public:  // the case table's steps drive the fixture
  // Polls until nothing is left to run and returns the outcome whether or not it is done. Used for
  // operations that are held, are expected to fail or need a step of the clock.
  template <class T>
  std::shared_ptr<Outcome<T>> start(boost::asio::awaitable<T> operation) {
    auto outcome = orvina::testing::start(main_, std::move(operation));
    runUntilIdle(main_);
    return outcome;
  }
  // For operations that complete within one round of polling. It rethrows their error and returns
  // the value; the constexpr branch leaves out the value for void operations, which have none.
  template <class T>
  T finish(boost::asio::awaitable<T> operation) {
    const auto outcome = start(std::move(operation));
    EXPECT_TRUE(outcome->done);
    outcome->rethrow();
    if constexpr (!std::is_void_v<T>) return *outcome->value;
  }

  // Creates with the microphone on, so hasAudio() can be checked on the result.
  RealtimeMediaStream createCamera() {
    return finish(media_->createLocalCameraStream(testing::videoFormatOf(1280, 720), std::nullopt, false, true));
  }
  // Same arguments as createCamera(), but hands back the outcome, so the creation may be held,
  // cancelled or failing.
  std::shared_ptr<Outcome<RealtimeMediaStream>> startCamera() {
    return start(media_->createLocalCameraStream(testing::videoFormatOf(1280, 720), std::nullopt, false, true));
  }
  std::shared_ptr<ScriptableExternalSource> externalSource(ScriptableExternalSource::Start startBehaviour) {
    ScriptableExternalSource::Options options;
    options.videoFormat = testing::videoFormatOf(640, 360);
    options.start = startBehaviour;
    return std::make_shared<ScriptableExternalSource>(options);
  }

  // Idle: no source, and a new creation goes through.
  void expectIdle() {
    EXPECT_FALSE(finish(media_->currentTrack()));
    EXPECT_FALSE(finish(media_->isExternalVideo()));
    EXPECT_FALSE(external_->currentTrack());
    // Taken as a baseline, because the test has usually initialised the manager before.
    const auto initializes = rtc_->count("initialize");
    // Clears what a case may have scripted, or the creation below would be held or fail for a
    // reason that has nothing to do with the controller.
    camera_->hold = false;
    camera_->failure.reset();
    EXPECT_EQ(createCamera().videoTrack->id(), "video0");
    // One more initialisation shows that the engine had been given back; a lease still held would
    // have made it unnecessary.
    EXPECT_EQ(rtc_->count("initialize"), initializes + 1);
    // This stop destroys the engine once more, so callers must check their count of destroys
    // before they call expectIdle().
    finish(media_->stopLocalStream());
  }

  // The external controller is a parameter so that a test can pass null. Both executors are main_,
  // so polling one context drives everything. The last value, one second, bounds how long a stop
  // waits for a cancelled creation, measured on the manual clock.
  std::shared_ptr<MediaController> make(std::shared_ptr<ExternalVideoControlling> external) {
    return MediaController::make(rtc_, camera_, std::move(external),
                                 [](std::string, std::vector<RealtimePoint>) -> boost::asio::awaitable<void> { co_return; },
                                 {main_.get_executor(), main_.get_executor(), &clock_, 1s});
  }

  // The initialisers below build on one another from top to bottom: context and clock, RTC manager
  // and camera, external controller, media controller. Moving a member up would use something not
  // yet constructed.
  boost::asio::io_context main_;
  orvina::platform::ManualClock clock_;
  std::shared_ptr<testing::FakeRtcManager> rtc_ =
      std::make_shared<testing::FakeRtcManager>(main_.get_executor(), clock_, clock_);
  std::shared_ptr<RecordingCameraController> camera_ = std::make_shared<RecordingCameraController>();
  std::shared_ptr<ExternalVideoController> external_ = std::make_shared<ExternalVideoController>(
      rtc_, std::make_shared<MediaService>(RealtimeModel::q2_1), main_.get_executor(), [](const VideoFrame&) {},
      [](const AudioFrame&) {}, [](const QuvaError&) {});
  // Must remain the last member, since make() reads rtc_, camera_, main_ and clock_ from the
  // fixture.
  std::shared_ptr<MediaController> media_ = make(external_);
};

// Each case plays one conflict between creating, stopping and changing a source. Afterwards the
// engine must have been given back exactly once and the controller must be usable again.
TEST_F(MediaControllerTest, OneSourceAndOneOperationAtATime) {
  struct Case {
    const char* name;
    std::function<void(MediaControllerTest&)> act;
    // Expected number of destroy calls on the RTC manager once the case has run, before
    // expectIdle() adds its own.
    std::size_t destroys;
  };
  const Case cases[] = {
      {"a second creation is refused and leaves the first untouched",
       [](MediaControllerTest& t) {
         const auto stream = t.createCamera();
         const auto second = t.start(t.media_->createExternalVideoStream(
             t.externalSource(ScriptableExternalSource::Start::returns), std::nullopt));
         testing::expectQuvaError([&] { second->rethrow(); }, QuvaErrorCode::invalidConfiguration,
                                  messages::kStopBeforeCreating);
         EXPECT_EQ(t.finish(t.media_->currentTrack()), stream.videoTrack);
         EXPECT_TRUE(t.finish(t.media_->owns(stream)));
         EXPECT_TRUE(t.finish(t.media_->hasAudio()));
         // Still one: the second creation was refused before it touched the engine.
         EXPECT_EQ(t.rtc_->count("initialize"), 1u);
         t.finish(t.media_->stopLocalStream());
       },
       1},
      {"a stop while the creation initialises takes it over",
       [](MediaControllerTest& t) {
         t.rtc_->hold("initialize");
         const auto creation = t.startCamera();
         const auto stop = t.start(t.media_->stopLocalCameraStream());
         // The stop is done although the initialisation is still held, so it does not wait for the
         // engine to come up.
         EXPECT_TRUE(stop->done);
         testing::expectQuvaError([&] { creation->rethrow(); }, QuvaErrorCode::cancelled, messages::kCreationCancelled);
         EXPECT_EQ(t.camera_->count("stop"), 1u);
         // Released after the stop, so a late end of the initialisation gets its chance to
         // interfere; the case still expects a single destroy.
         t.rtc_->release("initialize");
       },
       1},
      {"a stop after the creation's operation completed still cancels it",
       [](MediaControllerTest& t) {
         t.camera_->hold = true;
         t.camera_->ignoreCancellation = true;
         const auto creation = t.startCamera();
         const auto stop = t.start(t.media_->stopLocalStream());
         // The creation ignores its cancellation, so the stop has to wait for it. The manual clock
         // stands still, so the one-second bound does not end the wait.
         EXPECT_FALSE(stop->done);
         t.camera_->gate->set(true);
         runUntilIdle(t.main_);
         EXPECT_TRUE(stop->done);
         // The camera did deliver a stream, but the stop came first, so the caller is told that
         // the creation was cancelled.
         testing::expectQuvaError([&] { creation->rethrow(); }, QuvaErrorCode::cancelled, messages::kCreationCancelled);
         EXPECT_EQ(t.camera_->count("stop"), 1u);
       },
       1},
      {"two concurrent stops are one stop",
       [](MediaControllerTest& t) {
         t.createCamera();
         // Holding the destroy keeps the first stop unfinished while the second one arrives. The
         // two are started through different methods, and still the second joins the first.
         t.rtc_->hold("destroy");
         const auto first = t.start(t.media_->stopLocalStream());
         const auto second = t.start(t.media_->stopLocalCameraStream());
         EXPECT_FALSE(first->done);
         EXPECT_FALSE(second->done);
         t.rtc_->release("destroy");
         runUntilIdle(t.main_);
         EXPECT_TRUE(first->done && second->done);
         EXPECT_EQ(t.camera_->count("stop"), 1u);
       },
       1},
      {"stopping the external stream while the camera runs does nothing",
       [](MediaControllerTest& t) {
         t.createCamera();
         // The call names a kind of source that is not active, so it returns without an error and
         // the camera keeps running.
         t.finish(t.media_->stopExternalVideoStream());
         EXPECT_TRUE(t.finish(t.media_->currentTrack()));
         EXPECT_EQ(t.rtc_->count("destroy"), 0u);
         t.finish(t.media_->stopLocalStream());
       },
       1},
      {"after stopLocalCapture the camera refuses changes until the source is stopped",
       [](MediaControllerTest& t) {
         t.createCamera();
         // Stops the camera but keeps the engine: no destroy is counted until stopLocalStream()
         // further down.
         t.finish(t.media_->stopLocalCapture());
         EXPECT_EQ(t.camera_->count("stop"), 1u);
         const auto switched = t.start(t.media_->switchCamera("cam-1"));
         testing::expectQuvaError([&] { switched->rethrow(); }, QuvaErrorCode::invalidConfiguration,
                                  messages::kOperationInProgress);
         const auto updated = t.start(t.media_->updateCameraFormat(testing::videoFormatOf(1280, 720)));
         testing::expectQuvaError([&] { updated->rethrow(); }, QuvaErrorCode::invalidConfiguration,
                                  messages::kOperationInProgress);
         const auto microphone = t.start(t.media_->startMicrophoneCapture());
         ASSERT_TRUE(microphone->done);
         // Unlike switching or updating, the microphone call ends with a cancellation and not with
         // a configuration error.
         EXPECT_TRUE(orvina::platform::isCancellation(microphone->error));
         EXPECT_EQ(t.rtc_->count("destroy"), 0u);
         t.finish(t.media_->stopLocalStream());
         EXPECT_EQ(t.camera_->count("stop"), 1u);  // the capture stop is joined, not repeated
       },
       1},
      {"stopLocalCapture during a creation cancels it",
       [](MediaControllerTest& t) {
         t.camera_->hold = true;
         const auto creation = t.startCamera();
         // The camera honours cancellation here, so the capture stop completes without the gate
         // being opened.
         t.finish(t.media_->stopLocalCapture());
         runUntilIdle(t.main_);
         ASSERT_TRUE(creation->done);
         try {
           creation->rethrow();
           ADD_FAILURE() << "the creation succeeded";
         } catch (const QuvaError& error) {
           // Only the code is compared; the message is printed to help when the check fails.
           EXPECT_EQ(error.code(), QuvaErrorCode::internalError) << error.message();  // the wrapped cancellation
         }
       },
       1},
      {"stopLocalCapture during a creation that still completes",
       [](MediaControllerTest& t) {
         t.camera_->hold = true;
         t.camera_->ignoreCancellation = true;
         const auto creation = t.startCamera();
         // Started and not finished, because the creation ignores its cancellation and the capture
         // stop may need the gate. No full stop follows in this case, so the expected destroy
         // comes from the cancelled creation itself.
         const auto capture = t.start(t.media_->stopLocalCapture());
         t.camera_->gate->set(true);
         runUntilIdle(t.main_);
         EXPECT_TRUE(capture->done);
         testing::expectQuvaError([&] { creation->rethrow(); }, QuvaErrorCode::cancelled, messages::kCreationCancelled);
       },
       1},
      {"a cancelled caller cancels the creation, which gives the engine back",
       [](MediaControllerTest& t) {
         t.camera_->hold = true;
         // Runs the creation inside a task of its own, so the test can cancel the caller instead
         // of calling a stop.
         auto caller = orvina::platform::Task<RealtimeMediaStream>::spawn(
             t.main_.get_executor(),
             t.media_->createLocalCameraStream(testing::videoFormatOf(1280, 720), std::nullopt, false, false));
         runUntilIdle(t.main_);
         // Makes sure the creation has reached the camera; cancelling earlier would test a
         // different path.
         ASSERT_EQ(t.camera_->count("create"), 1u);
         caller.cancel();
         runUntilIdle(t.main_);
         ASSERT_TRUE(caller.done());
         EXPECT_FALSE(t.camera_->currentTrack());
       },
       1},
      {"a failing creation gives the engine back",
       [](MediaControllerTest& t) {
         t.camera_->failure = QuvaError(QuvaErrorCode::mediaError, "The requested camera is unavailable");
         const auto creation = t.startCamera();
         testing::expectQuvaError([&] { creation->rethrow(); }, QuvaErrorCode::mediaError,
                                  "The requested camera is unavailable");
       },
       1},
      {"a failing initialisation gives the engine back",
       [](MediaControllerTest& t) {
         // Fails one time, so the creation in expectIdle() can initialise normally.
         t.rtc_->failOnce("initialize", QuvaError(QuvaErrorCode::rtcError, "RTC engine creation failed"));
         const auto creation = t.startCamera();
         testing::expectQuvaError([&] { creation->rethrow(); }, QuvaErrorCode::rtcError, "RTC engine creation failed");
         // The camera is not asked for a stream when the engine did not come up.
         EXPECT_EQ(t.camera_->count("create"), 0u);
       },
       1},
      {"a failing external start gives the engine back and leaves nothing bound",
       [](MediaControllerTest& t) {
         const auto creation = t.start(
             t.media_->createExternalVideoStream(t.externalSource(ScriptableExternalSource::Start::reportsError), {}));
         testing::expectQuvaError([&] { creation->rethrow(); }, QuvaErrorCode::mediaError,
                                  external_messages::kFailedDuringSetup);
       },
       1},
      {"an external stream binds and stops",
       [](MediaControllerTest& t) {
         const auto source = t.externalSource(ScriptableExternalSource::Start::returns);
         const auto stream = t.finish(t.media_->createExternalVideoStream(source, std::nullopt));
         EXPECT_TRUE(t.finish(t.media_->isExternalVideo()));
         EXPECT_EQ(t.finish(t.media_->currentVideoFormat()), testing::videoFormatOf(640, 360));
         EXPECT_TRUE(t.finish(t.media_->owns(stream)));
         // The same stream id is not enough to be the owner; this stream has no track.
         EXPECT_FALSE(t.finish(t.media_->owns(RealtimeMediaStream{"stream-local", nullptr})));
         const auto switched = t.start(t.media_->switchCamera("cam-1"));
         testing::expectQuvaError([&] { switched->rethrow(); }, QuvaErrorCode::rtcError,
                                  messages::kLocalCameraPreviewNotStarted);
         // Stopping the camera has no effect while the source is external, the mirror image of the
         // earlier camera case.
         t.finish(t.media_->stopLocalCameraStream());  // not the active kind
         EXPECT_EQ(t.rtc_->count("destroy"), 0u);
         t.finish(t.media_->stopExternalVideoStream());
         EXPECT_EQ(source->calls().back(), "stop");
       },
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets new controllers, rebuilt in the order of their dependencies because make()
    // reads the members. The context and the clock are carried over.
    rtc_ = std::make_shared<testing::FakeRtcManager>(main_.get_executor(), clock_, clock_);
    camera_ = std::make_shared<RecordingCameraController>();
    external_ = std::make_shared<ExternalVideoController>(rtc_, std::make_shared<MediaService>(RealtimeModel::q2_1),
                                                          main_.get_executor(), [](const VideoFrame&) {},
                                                          [](const AudioFrame&) {}, [](const QuvaError&) {});
    media_ = make(external_);
    c.act(*this);
    // Runs whatever the case left behind, so a late second destroy would show up in the count.
    runUntilIdle(main_);
    EXPECT_EQ(rtc_->count("destroy"), c.destroys);
    expectIdle();
  }
}

TEST_F(MediaControllerTest, WithoutAnExternalControllerExternalInputIsUnavailable) {
  media_ = make(nullptr);
  const auto creation = start(
      media_->createExternalVideoStream(externalSource(ScriptableExternalSource::Start::returns), std::nullopt));
  testing::expectQuvaError([&] { creation->rethrow(); }, QuvaErrorCode::invalidConfiguration,
                           messages::kExternalUnavailable);
  // The refusal comes before the engine is touched: the RTC manager has recorded no call at all.
  EXPECT_TRUE(rtc_->calls().empty());
  expectIdle();
}

// Without a camera source, switching and updating fail with an error, while the microphone calls
// finish quietly. In neither case does the camera controller hear of it.
TEST_F(MediaControllerTest, CameraCallsGoToTheCameraOnlyWhileItIsTheSource) {
  const auto beforeSwitch = start(media_->switchCamera("cam-1"));
  testing::expectQuvaError([&] { beforeSwitch->rethrow(); }, QuvaErrorCode::rtcError,
                           messages::kLocalCameraPreviewNotStarted);
  const auto beforeUpdate = start(media_->updateCameraFormat(testing::videoFormatOf(1280, 720)));
  testing::expectQuvaError([&] { beforeUpdate->rethrow(); }, QuvaErrorCode::invalidConfiguration,
                           messages::kCameraPreviewNotStarted);
  finish(media_->startMicrophoneCapture());
  finish(media_->stopMicrophoneCapture());
  EXPECT_TRUE(camera_->calls.empty());

  createCamera();
  EXPECT_EQ(finish(media_->listCameraDevices()).front().id, "cam-1");
  finish(media_->setCameraPreviewReadyHandler([](std::function<bool()>) {}));
  finish(media_->switchCamera("cam-1"));
  finish(media_->updateCameraFormat(testing::videoFormatOf(1280, 720)));
  finish(media_->startMicrophoneCapture());
  finish(media_->stopMicrophoneCapture());
  // The full list in order: it holds one entry per forwarded call, and nothing from the attempts
  // before the creation. Listing the devices leaves no entry because the fake does not record it.
  EXPECT_EQ(camera_->calls, (std::vector<std::string>{"create", "setPreviewReadyHandler", "switch cam-1", "update",
                                                      "startMicrophone", "stopMicrophone"}));
  finish(media_->stopLocalStream());
}

// A source whose start never returns by itself: the stop cancels the creation, waits for it at most
// the bound, stops the source (which ends the start) and gives the engine back once.
TEST_F(MediaControllerTest, AStopDoesNotHangOnASourceWhoseStartNeverReturns) {
  const auto source = externalSource(ScriptableExternalSource::Start::waitsForStop);
  const auto creation = start(media_->createExternalVideoStream(source, std::nullopt));
  // Proves that the creation is inside the source's start, the one place where cancelling alone
  // cannot end it.
  ASSERT_EQ(source->calls(), (std::vector<std::string>{"start"}));
  const auto stop = start(media_->stopLocalStream());
  EXPECT_FALSE(stop->done);
  EXPECT_FALSE(creation->done);

  // One millisecond short of the bound the stop must still wait; the next millisecond completes
  // the second given in make(). The manual clock makes this exact, without a real delay.
  clock_.advance(999ms);
  runUntilIdle(main_);
  EXPECT_FALSE(stop->done);
  clock_.advance(1ms);
  runUntilIdle(main_);
  ASSERT_TRUE(stop->done);
  EXPECT_TRUE(source->stopped());
  // The stop and the creation it cancelled share a single destroy.
  EXPECT_EQ(rtc_->count("destroy"), 1u);
  ASSERT_TRUE(creation->done);
  // The caller learns of a cancelled creation, although it was the stopping of the source that let
  // its start end.
  testing::expectQuvaError([&] { creation->rethrow(); }, QuvaErrorCode::cancelled, messages::kCreationCancelled);
  EXPECT_FALSE(external_->currentTrack());
  EXPECT_EQ(rtc_->count("destroy"), 1u);
  expectIdle();
}

}  // namespace
}  // namespace quva

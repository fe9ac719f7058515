/*
 * Drives the camera controller through creation, preview readiness, format changes, switching,
 * microphone use and stopping, with fakes for the engine, the permissions and the camera back-end.
 * Most tests run twice, once for a back-end that feeds the engine itself and once for one that
 * hands frames over. The controller's work runs on a local io_context that advances only when a
 * test pumps it, so a test can hold the back-end midway, look at the state and then let go. Tracks
 * are tied to views through a process-wide registry, which is why tests stop their stream before
 * they end or reuse the controller.
 */
#include "QuvaSDK/Media/Camera/CameraController.h"

#include "Platform/Async/Cancellation.h"
#include "Platform/Async/ManualClock.h"
#include "Platform/Async/Task.h"
#include "Support/RecordingRealtimeVideoView.h"
#include "QuvaSDK/Render/VideoRenderRegistry.h"
#include "Support/AsyncTestSupport.h"
#include "Support/FakeCameraCaptureManager.h"
#include "Support/FakePermissionAuthorizationClient.h"
#include "Support/FakeRtcManager.h"
#include "Support/QuvaErrorExpectations.h"
#include "Support/ScopedLogCapture.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace quva {
namespace {

using orvina::testing::runUntilIdle;
using orvina::testing::start;
using quva::testing::FakeCameraCaptureManager;
using quva::testing::FakeRtcManager;

QuvaError errorOf(const std::exception_ptr& error) { return quva::testing::quvaErrorOf(error); }

// The smallest NV12 picture: 2 by 2 pixels need four luma bytes at offset 0 and one two-byte
// chroma pair at offset 4, six bytes in one shared buffer.
VideoFrame testFrame(std::int64_t timestampUs) {
  orvina::platform::ByteBuffer bytes(std::vector<std::uint8_t>(6, 0));
  VideoFramePlanes planes;
  planes.emplace_back(bytes, 2, 0, 4);
  planes.emplace_back(bytes, 2, 4, 2);
  return VideoFrame({2, 2, VideoPixelFormat::nv12}, timestampUs, VideoRotation::rotation0, std::move(planes));
}

RealtimeVideoFormat videoFormat(std::int64_t width, std::int64_t height, std::int64_t fps) {
  RealtimeVideoFormat format;
  format.width = width;
  format.height = height;
  format.fps = fps;
  return format;
}

const RealtimeVideoFormat kFormat = videoFormat(1920, 1080, 24);

// The parameter selects the back-end kind. Controllers are not built in SetUp, because tests need
// the parameter and sometimes their own permissions first.
class CameraControllerTest : public ::testing::TestWithParam<bool> {
 protected:
  // The engine has to be initialized and pumped before a controller uses it. Both permissions
  // start as granted, so a test only changes the one it wants to see refused.
  void SetUp() override {
    start(io_, rtc_->initialize());
    runUntilIdle(io_);
    permissions_.setStatus(MediaPermission::camera, MediaAuthorizationStatus::authorized);
    permissions_.setStatus(MediaPermission::microphone, MediaAuthorizationStatus::authorized);
  }

  // Replaces camera_, so call it before touching that field. The controller's outputs end up in
  // the fixture: frames it forwards go to pushed_, errors it reports to errors_.
  std::shared_ptr<CameraController> makeController(bool suppliesRTCVideo) {
    camera_ = std::make_shared<FakeCameraCaptureManager>(suppliesRTCVideo);
    return CameraController::create(
        rtc_, std::make_shared<PermissionManager>(permissions_.client()),
        std::make_shared<MediaService>(RealtimeModel::q2_1), camera_,
        [this](const VideoFrame& frame) {
          if (failFrames_) throw QuvaError(QuvaErrorCode::rtcError, "push failed");
          pushed_.push_back(frame);
        },
        [this](const QuvaError& error) { errors_.push_back(error); }, io_.get_executor());
  }

  // For creations that should succeed: pumps until the coroutine is finished and rethrows its
  // error, so an unexpected failure ends the test here and not at a later empty value.
  RealtimeMediaStream create(CameraController& controller, std::optional<std::string> id = std::nullopt,
                             bool mirror = false, bool microphone = false) {
    const auto outcome = start(io_, controller.createLocalCameraStream(kFormat, std::move(id), mirror, microphone));
    runUntilIdle(io_);
    EXPECT_TRUE(outcome->done);
    outcome->rethrow();
    return *outcome->value;
  }

  // A binding exists only while its track is live, so this works between creation and stop. The
  // view is returned because the tests inspect what it was given.
  std::shared_ptr<quva::testing::RecordingRealtimeVideoView> attachView(const RealtimeVideoTrack& track) {
    auto view = std::make_shared<quva::testing::RecordingRealtimeVideoView>();
    const auto binding = VideoRenderRegistry::shared().binding(track);
    EXPECT_TRUE(binding);
    if (binding) binding->attach(view, VideoContentMode::fit);
    return view;
  }

  void stop(CameraController& controller) {
    const auto stopped = start(io_, controller.stopLocalCameraStream());
    runUntilIdle(io_);
    // ASSERT leaves only this helper, not the calling test.
    ASSERT_TRUE(stopped->done);
  }

  boost::asio::io_context io_;
  orvina::platform::ManualClock clock_;
  // Built from io_ and clock_, so it must stay declared after them; members are initialized in
  // declaration order.
  std::shared_ptr<FakeRtcManager> rtc_ = std::make_shared<FakeRtcManager>(io_.get_executor(), clock_, clock_);
  quva::testing::FakePermissionAuthorizationClient permissions_;
  std::shared_ptr<FakeCameraCaptureManager> camera_;
  std::vector<VideoFrame> pushed_;
  std::vector<QuvaError> errors_;
  bool failFrames_ = false;
};

// Both back-end kinds: true feeds the engine itself (native preview), false hands frames over.
INSTANTIATE_TEST_SUITE_P(BackEnds, CameraControllerTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) { return param.param ? "EngineCamera" : "CapturedFrames"; });

// Readiness needs two things, a view and a first sign of capture. The handler must fire once when
// both are present, whichever came first, and must not fire again for later frames.
TEST_P(CameraControllerTest, ReadinessHandlerFiresOncePerSettingInEitherOrder) {
  const bool native = GetParam();
  const auto controller = makeController(native);
  // The two kinds announce capture differently: the engine camera through a ready signal, the
  // other simply by delivering a frame.
  auto captureReady = [&] {
    if (native) {
      camera_->nativeReadyListener();
    } else {
      camera_->frameListener(testFrame(1));
    }
  };
  // Both orders run on the same controller, which also shows that a stopped controller can create
  // a stream again with fresh readiness.
  for (const bool viewFirst : {true, false}) {
    SCOPED_TRACE(viewFirst ? "view first" : "capture first");
    const auto stream = create(*controller);
    int fired = 0;
    std::function<bool()> check;
    // The handler receives a check it can call later to learn whether the preview it was told
    // about is still the current one.
    controller->setPreviewReadyHandler([&](std::function<bool()> isStillCurrent) {
      ++fired;
      check = std::move(isStillCurrent);
    });
    std::shared_ptr<quva::testing::RecordingRealtimeVideoView> view;
    if (viewFirst) view = attachView(*stream.videoTrack);
    captureReady();
    runUntilIdle(io_);
    // With the view attached first, the first capture sign completes the pair and the count is 1;
    // without a view it has to stay 0.
    EXPECT_EQ(fired, viewFirst ? 1 : 0);
    if (!viewFirst) view = attachView(*stream.videoTrack);
    captureReady();
    runUntilIdle(io_);
    EXPECT_EQ(fired, 1);
    ASSERT_TRUE(check);
    EXPECT_TRUE(check());

    // Live already: a new handler fires at once, on the main thread.
    int again = 0;
    // The count stays 0 until the context is pumped, so the handler is never run from inside the
    // setter, where a caller may still hold its own state half set.
    controller->setPreviewReadyHandler([&](std::function<bool()>) { ++again; });
    EXPECT_EQ(again, 0);
    runUntilIdle(io_);
    EXPECT_EQ(again, 1);

    if (native) {
      EXPECT_TRUE(view->nativeVideoPreview());
    } else {
      EXPECT_EQ(view->displayedFrameCount(), viewFirst ? 2u : 1u);  // a frame before the view shows nowhere
      // Pushing does not depend on a view: both frames go out in either order, even the one that
      // nobody could see.
      EXPECT_EQ(pushed_.size(), 2u);
    }
    stop(*controller);
    // After the stop the old check must turn false, or a late handler would show a preview that is
    // gone. The binding is removed and the view loses both kinds of preview.
    EXPECT_FALSE(check());
    EXPECT_FALSE(VideoRenderRegistry::shared().binding(*stream.videoTrack));
    EXPECT_FALSE(view->nativeVideoPreview());
    EXPECT_FALSE(view->hasDecodedVideoPreview());
    // Otherwise the second pass would count four frames and not two.
    pushed_.clear();
  }
}

TEST_P(CameraControllerTest, ResolvesTheCameraAndTheSize) {
  struct Case {
    const char* name;
    std::vector<CameraDevice> devices;
    std::optional<std::string> requested;
    std::optional<std::string> chosen;  // none: "The requested camera is unavailable"
  };
  const CameraDevice front{"cam-front", "Front", false, CameraPosition::front};
  const CameraDevice usb{"cam-usb", "USB", true, CameraPosition::unspecified};
  // Order of choice: a requested id, then the default device, then the first one. The USB camera
  // is listed second but is the default, so it wins when no id is given. An unknown id fails and
  // does not fall back to another camera.
  const std::vector<Case> cases = {
      {"by id", {front, usb}, "cam-front", "cam-front"},
      {"the default", {front, usb}, std::nullopt, "cam-usb"},
      {"the first without a default", {front}, std::nullopt, "cam-front"},
      {"an unknown id", {front, usb}, "gone", std::nullopt},
      {"no camera", {}, std::nullopt, std::nullopt},
  };
  const auto controller = makeController(GetParam());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    camera_->devices = c.devices;
    camera_->calls.clear();
    rtc_->clearCalls();
    const auto outcome = start(io_, controller->createLocalCameraStream(kFormat, c.requested, false, false));
    runUntilIdle(io_);
    ASSERT_TRUE(outcome->done);
    // The device is looked up before the back-end is touched, so a failure leaves no call behind,
    // not even a stop.
    if (!c.chosen) {
      EXPECT_EQ(errorOf(outcome->error), QuvaError(QuvaErrorCode::mediaError, "The requested camera is unavailable"));
      EXPECT_TRUE(camera_->calls.empty());
      continue;
    }
    outcome->rethrow();
    const auto& track = *outcome->value->videoTrack;
    EXPECT_EQ(outcome->value->id, "stream-local");
    EXPECT_EQ(track.id(), "video0");
    EXPECT_EQ(track.device()->id, *c.chosen);
    EXPECT_EQ(track.position(), track.device()->position);
    // The expected size comes from the same resolver for the model, since the camera is started
    // with the resolved size and not with the requested 1920 by 1080. The casts drop the decimals
    // that to_string would print for a floating-point size.
    const auto resolved = MediaService(RealtimeModel::q2_1).resolveMediaSize({1920, 1080}, RealtimeMediaSource::camera);
    EXPECT_EQ(camera_->calls.at(0), "start " + *c.chosen + " " + std::to_string(std::int64_t(resolved.width)) + "x" +
                                        std::to_string(std::int64_t(resolved.height)) + "@24");
    // Only a back-end that hands frames over needs the engine switched to an external source;
    // doing it for the engine camera would count as a failure.
    EXPECT_EQ(rtc_->count("useExternalVideoSource"), GetParam() ? 0u : 1u);
    // Needed before the next row, because a second creation is refused while a stream is live.
    stop(*controller);
  }
}

// The point at which creation fails decides the cleanup: nothing to undo before the track exists,
// a full stop afterwards.
TEST_P(CameraControllerTest, FailuresAfterTheTrackExistsRunAFullStop) {
  const auto controller = makeController(GetParam());
  // The camera permission fails before anything exists: nothing to stop.
  permissions_.setStatus(MediaPermission::camera, MediaAuthorizationStatus::denied);
  auto outcome = start(io_, controller->createLocalCameraStream(kFormat, std::nullopt, false, false));
  runUntilIdle(io_);
  EXPECT_EQ(errorOf(outcome->error),
            QuvaError(QuvaErrorCode::cameraPermissionDenied, "Camera permission is unavailable or was denied"));
  EXPECT_TRUE(camera_->calls.empty());
  permissions_.setStatus(MediaPermission::camera, MediaAuthorizationStatus::authorized);

  permissions_.setStatus(MediaPermission::microphone, MediaAuthorizationStatus::denied);
  outcome = start(io_, controller->createLocalCameraStream(kFormat, std::nullopt, false, true));
  runUntilIdle(io_);
  EXPECT_EQ(errorOf(outcome->error), QuvaError(QuvaErrorCode::microphonePermissionDenied,
                                               "Microphone permission is unavailable or was denied"));
  // The microphone is asked for after the track is made but before the camera starts, so the list
  // holds a stop and no start.
  EXPECT_EQ(camera_->calls, std::vector<std::string>{"stop"});
  permissions_.setStatus(MediaPermission::microphone, MediaAuthorizationStatus::authorized);

  // The back-end reports an error while it starts: the error listener hears it, the creation fails
  // with it, and the stream is taken down (binding gone, flags cleared).
  camera_->calls.clear();
  // Parks the creation inside the back-end's start, which makes the half-built stream observable:
  // the track and its binding are already there.
  camera_->holdStart = true;
  outcome = start(io_, controller->createLocalCameraStream(kFormat, std::nullopt, false, false));
  runUntilIdle(io_);
  const auto track = controller->currentTrack();
  ASSERT_TRUE(track);
  EXPECT_TRUE(VideoRenderRegistry::shared().binding(*track));
  const QuvaError lost(QuvaErrorCode::mediaError, "The active camera was disconnected");
  // The same error arrives twice, through the listener and as the result of the start, yet errors_
  // must hold it just once.
  camera_->errorListener(lost);
  camera_->releaseStart(lost);
  runUntilIdle(io_);
  EXPECT_EQ(errorOf(outcome->error), lost);
  EXPECT_EQ(errors_, std::vector<QuvaError>{lost});
  EXPECT_FALSE(controller->currentTrack());
  EXPECT_FALSE(VideoRenderRegistry::shared().binding(*track));
  EXPECT_EQ(camera_->calls.back(), "stop");
}

// A cancelled creation must not leave a half-started camera behind: it fails with an error of the
// SDK's own type, and the stream is taken down.
TEST_P(CameraControllerTest, CancellationWhileTheBackEndStartsIsAnInternalError) {
  const auto controller = makeController(GetParam());
  camera_->holdStart = true;
  // Spawned as a Task because the test needs a handle to cancel and join.
  auto task = orvina::platform::Task<RealtimeMediaStream>::spawn(
      io_.get_executor(), controller->createLocalCameraStream(kFormat, std::nullopt, false, false));
  runUntilIdle(io_);
  // Confirms that the creation has got as far as the held start, so the cancellation hits that
  // wait and not an earlier step.
  ASSERT_TRUE(controller->currentTrack());
  task.cancel();
  // Cancelling only requests the end; the cleanup, including the stop, happens while the context
  // is pumped.
  runUntilIdle(io_);
  ASSERT_TRUE(task.done());
  const auto joined = start(io_, task.join());
  runUntilIdle(io_);
  EXPECT_EQ(errorOf(joined->error).code(), QuvaErrorCode::internalError);
  EXPECT_FALSE(controller->currentTrack());
  EXPECT_EQ(camera_->calls.back(), "stop");
}

TEST_P(CameraControllerTest, FormatUpdatesRunOneAfterAnother) {
  const auto controller = makeController(GetParam());
  // Without a live stream there is nothing to reformat, so the call fails and does not store the
  // format for later.
  auto outcome = start(io_, controller->updateVideoFormat(kFormat));
  runUntilIdle(io_);
  EXPECT_EQ(errorOf(outcome->error), QuvaError(QuvaErrorCode::invalidConfiguration, "Camera preview is not started"));

  const auto stream = create(*controller);
  // A copy of the resolved format, taken before the updates change the track's own.
  const auto resolved = *stream.videoTrack->videoFormat();
  camera_->calls.clear();
  // Both updates are launched while the first is held in the back-end. If they could overlap, two
  // calls would be recorded here and the final format would depend on which finished last.
  camera_->holdUpdate = true;
  const auto first = start(io_, controller->updateVideoFormat(videoFormat(1080, 1920, 30)));
  const auto second = start(io_, controller->updateVideoFormat(kFormat));
  runUntilIdle(io_);
  EXPECT_EQ(camera_->calls.size(), 1u);  // the second waits for the first
  // The hold is lifted before the release, or the second update would be parked as well when its
  // turn comes.
  camera_->holdUpdate = false;
  camera_->releaseUpdate();
  runUntilIdle(io_);
  ASSERT_TRUE(first->done && second->done);
  first->rethrow();
  second->rethrow();
  ASSERT_EQ(camera_->calls.size(), 2u);
  // The first update asked for 1080 by 1920 at 30, the second for the original format, so the
  // track ends where it began: the last request wins.
  EXPECT_EQ(stream.videoTrack->videoFormat(), resolved);

  // The same format again does not touch the back-end.
  const auto same = start(io_, controller->updateVideoFormat(kFormat));
  runUntilIdle(io_);
  same->rethrow();
  EXPECT_EQ(camera_->calls.size(), 2u);
  stop(*controller);
}

// A switch changes the device of the existing track and keeps stream, view and mirror setting.
TEST_P(CameraControllerTest, SwitchKeepsTheMirrorAndReportsItsErrors) {
  const bool native = GetParam();
  const auto controller = makeController(native);
  auto outcome = start(io_, controller->switchCamera("cam-usb"));
  runUntilIdle(io_);
  EXPECT_EQ(errorOf(outcome->error), QuvaError(QuvaErrorCode::rtcError, "Local camera preview is not started"));

  const auto stream = create(*controller, std::nullopt, true);
  const auto view = attachView(*stream.videoTrack);
  // Drops the calls made while creating and attaching, so the comparison below sees those of the
  // switch alone.
  rtc_->clearCalls();
  const auto switched = start(io_, controller->switchCamera("cam-usb"));
  runUntilIdle(io_);
  switched->rethrow();
  // The caller gets the same track back, so views and references held from before remain valid.
  EXPECT_EQ(switched->value->videoTrack, stream.videoTrack);
  EXPECT_EQ(stream.videoTrack->device()->id, "cam-usb");
  EXPECT_EQ(stream.videoTrack->position(), CameraPosition::unspecified);
  // Mirroring lives in different places: the engine camera's preview is attached again with the
  // flag set, while for handed-over frames the view does the flipping.
  if (native) {
    EXPECT_EQ(rtc_->calls(), std::vector<std::string>{"attachCameraPreview fit true"});
  } else {
    EXPECT_TRUE(view->isDecodedPreviewFlipped());
  }

  // A refused switch changes nothing.
  camera_->failures.emplace("switchCamera", QuvaError(QuvaErrorCode::mediaError, "Failed to attach the requested camera"));
  const auto refused = start(io_, controller->switchCamera("cam-front"));
  runUntilIdle(io_);
  EXPECT_EQ(errorOf(refused->error).message(), "Failed to attach the requested camera");
  EXPECT_EQ(stream.videoTrack->device()->id, "cam-usb");

  // Creating a second stream and attaching a foreign view are refused.
  outcome = start(io_, controller->createLocalCameraStream(kFormat, std::nullopt, false, false));
  runUntilIdle(io_);
  EXPECT_EQ(errorOf(outcome->error),
            QuvaError(QuvaErrorCode::invalidConfiguration,
                      "Stop the current local camera stream before creating another one"));
  try {
    VideoRenderRegistry::shared().binding(*stream.videoTrack)->attach(std::make_shared<RtcVideoView>(),
                                                                      VideoContentMode::fit);
    ADD_FAILURE() << "attached a foreign view";
  } catch (const QuvaError& error) {
    EXPECT_EQ(error.message(), "Camera tracks require an QuvaRealtimeVideoView");
  }
  stop(*controller);
}

// Asking for a microphone at creation only marks the stream as having audio; capture begins with a
// separate call.
TEST_P(CameraControllerTest, MicrophoneStartsOnceAndAFailedStartCanBeRetried) {
  quva::testing::ScopedLogCapture log(QuvaLoggerOption::business, QuvaEnvironment::global);
  const auto controller = makeController(GetParam());
  create(*controller, std::nullopt, false, true);
  EXPECT_TRUE(controller->hasAudio());
  EXPECT_EQ(rtc_->count("startAudioCapture"), 0u);

  // Three calls follow but the engine sees two: the first fails and must not be remembered as
  // started, the second succeeds, and the third finds capture running and does nothing.
  rtc_->failOnce("startAudioCapture", QuvaError(QuvaErrorCode::rtcError, "no engine"));
  EXPECT_THROW(controller->startMicrophoneCapture(), QuvaError);
  controller->startMicrophoneCapture();
  controller->startMicrophoneCapture();
  EXPECT_EQ(rtc_->count("startAudioCapture"), 2u);

  // A microphone that will not stop must not block the teardown: the stop still completes and
  // clears the audio flag, and the error goes to the log.
  rtc_->failOnce("stopAudioCapture", QuvaError(QuvaErrorCode::rtcError, "stuck"));
  stop(*controller);
  EXPECT_FALSE(controller->hasAudio());
  const auto texts = log.sink->texts();
  // One record only, so the failed start above was reported by its exception and not logged as
  // well.
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], "[Quva][Realtime] 停止麦克风采集失败 (Failed to Stop Microphone Capture)\n"
                      "[Quva][Realtime] └─ Reason: stuck");
  stop(*controller);  // a second stop finds nothing and still asks the back-end
  EXPECT_EQ(camera_->calls.back(), "stop");
}

// A frame listener that fails hands the error back to the back-end; frames of a stopped stream
// reach nobody.
TEST(CameraControllerFramesTest, FramesOfAStoppedStreamReachNobody) {
  // Built by hand because this test is not parameterized: only a back-end that hands frames over
  // has a frame path to check.
  boost::asio::io_context io;
  orvina::platform::ManualClock clock;
  auto rtc = std::make_shared<FakeRtcManager>(io.get_executor(), clock, clock);
  start(io, rtc->initialize());
  quva::testing::FakePermissionAuthorizationClient permissions;
  permissions.setStatus(MediaPermission::camera, MediaAuthorizationStatus::authorized);
  auto camera = std::make_shared<FakeCameraCaptureManager>(false);
  // Captured by reference in the frame handler, so both are declared before the controller and
  // outlive it.
  int pushed = 0;
  bool fail = false;
  const auto controller = CameraController::create(
      rtc, std::make_shared<PermissionManager>(permissions.client()), std::make_shared<MediaService>(RealtimeModel::q2_1),
      camera,
      [&](const VideoFrame&) {
        if (fail) throw QuvaError(QuvaErrorCode::rtcError, "push failed");
        ++pushed;
      },
      [](const QuvaError&) {}, io.get_executor());
  const auto created = start(io, controller->createLocalCameraStream(kFormat, std::nullopt, false, false));
  runUntilIdle(io);
  created->rethrow();
  // A copy of the listener stands for a back-end that still has a frame in flight when the stream
  // stops.
  auto listener = camera->frameListener;
  fail = true;
  // The push error comes out of the listener itself, and the frame is not counted.
  EXPECT_THROW(listener(testFrame(1)), QuvaError);
  fail = false;
  // One failed frame does not end the stream: the next one is pushed and brings the count to 1.
  listener(testFrame(2));
  EXPECT_EQ(pushed, 1);
  start(io, controller->stopLocalCameraStream());
  runUntilIdle(io);
  // The late frame neither throws nor reaches the handler, so the count stays at 1.
  listener(testFrame(3));
  EXPECT_EQ(pushed, 1);
}

}  // namespace
}  // namespace quva

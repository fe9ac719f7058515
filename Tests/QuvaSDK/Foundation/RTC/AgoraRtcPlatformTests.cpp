/*
 * Checks the adapter between the SDK's RTC interface and the Agora engine, using a fake engine
 * that records calls and returns scripted status codes. A non-zero status surfaces as a null
 * platform during creation and as an rtcError naming the failed call afterwards. The tests follow
 * the state the adapter keeps between calls: the encoder settings and mirror flag, the custom
 * audio track, the single active room, the camera track flag, and the running capture with its
 * preview view. Many of them script a failure first and then check which state survived it.
 */
#include "QuvaSDK/Foundation/RTC/AgoraRtcPlatform.h"

#include "Support/QuvaErrorExpectations.h"
#include "QuvaSDK/Foundation/RTC/RtcAdapterTestSupport.h"

namespace quva {
namespace {

using quva::testing::audioFrame;
using quva::testing::expectQuvaError;
using quva::testing::FakeRtcEngine;

class AgoraRtcPlatformTest : public quva::testing::RtcAdapterFixture {
 protected:
  void SetUp() override {
    platform_ = makePlatform();
    engine_ = provider_->engine();
  }

  // The reply is scripted before the join, and poll lets it arrive. Its value, 7, becomes the id
  // in the room's connection, which is why the encoder test expects {"room", 7}.
  std::shared_ptr<RtcRoom> joinedRoom() {
    auto room = platform_->createRoom("room");
    engine_->setJoinReply(7);
    room->join({"room", "me", "token"});
    poll();
    return room;
  }

  std::shared_ptr<AgoraRtcPlatform> platform_;
  std::shared_ptr<FakeRtcEngine> engine_;
};

// A positive status counts as failure too. Creation then returns null instead of throwing, and
// gives the engine back through the provider.
TEST_F(AgoraRtcPlatformTest, CreationFailsAndDestroysTheEngineOnAnyNonZeroStatus) {
  engine_->setStatus("enableVideo", 1);  // the shared engine is handed out again
  EXPECT_EQ(AgoraRtcPlatform::create("app", *provider_, runtime()), nullptr);
  EXPECT_EQ(provider_->destroyCount(), 1u);
}

TEST_F(AgoraRtcPlatformTest, ConfiguresTheEncoderEngineWideBeforeTheJoinAndPerConnectionAfterIt) {
  platform_->configureVideoEncoding({640, 360, 15, 200, -1, EncoderPreference::automatic});
  auto room = joinedRoom();
  platform_->configureVideoEncoding({1280, 720, 30, 300, 1500, EncoderPreference::maintainFramerate});
  const auto configurations = engine_->encoderConfigurations();
  // Two configure calls give exactly two entries, so the join in between does not send the earlier
  // configuration again.
  ASSERT_EQ(configurations.size(), 2u);
  EXPECT_FALSE(configurations[0].connection);
  EXPECT_EQ(configurations[0].configuration.bitrate, 0);  // a negative maximum is sent as 0
  EXPECT_EQ(configurations[0].configuration.degradationPreference, RtcDegradationPreference::automatic);
  EXPECT_EQ(configurations[1].connection, (RtcConnection{"room", 7}));
  EXPECT_EQ(configurations[1].configuration.degradationPreference, RtcDegradationPreference::maintainFramerate);
  room->destroy();
  platform_->configureVideoEncoding({640, 360, 15, 200, 800, EncoderPreference::maintainQuality});
  // With the room destroyed there is no connection to address, so the configuration goes
  // engine-wide again.
  EXPECT_FALSE(engine_->encoderConfigurations().back().connection);
}

TEST_F(AgoraRtcPlatformTest, MirrorWithoutAConfigurationIsOnlyRecordedAndAFailedReapplyRestoresIt) {
  platform_->configureLocalVideoMirror(true);
  EXPECT_TRUE(engine_->encoderConfigurations().empty());
  platform_->configureVideoEncoding({640, 360, 15, 200, 800, EncoderPreference::automatic});
  EXPECT_EQ(engine_->encoderConfigurations().back().configuration.mirrorMode, RtcMirrorMode::enabled);

  // The refusal lasts for one call. The mirror flag falls back to true with it, so the reapply
  // below succeeds and still sends the mirror enabled.
  engine_->setStatusOnce("setVideoEncoderConfiguration", -2);
  expectQuvaError([&] { platform_->configureLocalVideoMirror(false); }, QuvaErrorCode::rtcError,
                  "setVideoEncoderConfiguration failed: -2");
  platform_->reapplyVideoConfiguration();
  EXPECT_EQ(engine_->encoderConfigurations().back().configuration.mirrorMode, RtcMirrorMode::enabled);
}

TEST_F(AgoraRtcPlatformTest, SwitchesBetweenTheMicrophoneAndOneCustomAudioTrack) {
  platform_->pushExternalAudioFrame(audioFrame(960));  // no track: dropped without error
  // The size is checked before the track: with no track, 960 bytes are dropped quietly while 959
  // still throw.
  expectQuvaError([&] { platform_->pushExternalAudioFrame(audioFrame(959)); }, QuvaErrorCode::invalidConfiguration,
                  "Audio frame must contain exactly 960 bytes");
  platform_->startExternalAudioSource();
  // Starting again while a track exists is a no-op, so the engine creates a single track.
  platform_->startExternalAudioSource();
  EXPECT_EQ(engine_->callCount("createCustomAudioTrack"), 1u);
  platform_->pushExternalAudioFrame(audioFrame(960, 20'500));
  ASSERT_EQ(engine_->pushedAudio().size(), 1u);
  const auto pushed = engine_->pushedAudio()[0];
  // 960 bytes at 2 bytes per sample on one channel give 480 samples, which is 10 ms at 48000 Hz.
  // The input timestamp 20'500 is divided by 1000 to give 20.5 ms.
  EXPECT_EQ(pushed.samples, 480);
  EXPECT_EQ(pushed.sampleRate, 48000);
  EXPECT_EQ(pushed.channels, 1);
  EXPECT_DOUBLE_EQ(pushed.timestampMs, 20.5);

  // Going back to the microphone destroys the custom track, clears its id, and enables local audio
  // as the last engine call.
  platform_->startAudioCapture();
  EXPECT_TRUE(engine_->customAudioTracks().empty());
  EXPECT_EQ(engine_->calls().back(), (FakeRtcEngine::Call{"enableLocalAudio", "true"}));
  EXPECT_FALSE(platform_->audioTrackID());
}

TEST_F(AgoraRtcPlatformTest, AllowsOneLiveRoomAtATimeAndRegistersTheVideoObserverOnce) {
  auto room = joinedRoom();
  expectQuvaError([&] { platform_->createRoom("next"); }, QuvaErrorCode::rtcError, "RTC room is already active");
  EXPECT_TRUE(platform_->setRemoteVideoSink(std::make_shared<RtcRemoteVideoSink>([](auto, const auto&, const auto&) {})));
  EXPECT_TRUE(platform_->setRemoteVideoSink(std::make_shared<RtcRemoteVideoSink>([](auto, const auto&, const auto&) {})));
  // The second sink reuses the frame delegate registered for the first.
  EXPECT_EQ(engine_->callCount("setVideoFrameDelegate"), 1u);
  // Destroying the room frees the slot, so the creation that was refused above now succeeds.
  room->destroy();
  EXPECT_NE(platform_->createRoom("next"), nullptr);
}

// Publication leaves the camera track only once the switch to external video has completed: a
// refused switch and a failed encoder configuration both keep it.
TEST_F(AgoraRtcPlatformTest, ClearsTheCameraTrackFlagOnlyAfterACompletedSwitchToExternalVideo) {
  platform_->startCameraCapture({"cam", 640, 360, 15}, {}, {});
  // Refused because capture is still running. Stopping it is not enough to clear the flag, as the
  // check after the stop shows.
  expectQuvaError([&] { platform_->useExternalVideoSource(); }, QuvaErrorCode::invalidConfiguration,
                  "Stop native camera capture before using external video");
  platform_->stopCameraCapture();
  EXPECT_TRUE(platform_->usesCameraTrack());

  // The switch sends the stored encoder configuration again, so one has to exist for the scripted
  // -4 to hit that step.
  platform_->configureVideoEncoding({640, 360, 15, 200, 800, EncoderPreference::automatic});
  engine_->setStatusOnce("setVideoEncoderConfiguration", -4);
  expectQuvaError([&] { platform_->useExternalVideoSource(); }, QuvaErrorCode::rtcError,
                  "setVideoEncoderConfiguration failed: -4");
  EXPECT_TRUE(platform_->usesCameraTrack());

  // The failed attempt left nothing that blocks a retry: the same call now completes, and the
  // later publication carries the custom video track instead of the camera.
  platform_->useExternalVideoSource();
  EXPECT_FALSE(platform_->usesCameraTrack());
  auto room = joinedRoom();
  room->publishLocalVideo(true);
  const auto options = engine_->mediaOptionsUpdates().back().options;
  EXPECT_EQ(options.publishCameraTrack, false);
  EXPECT_EQ(options.publishCustomVideoTrack, true);
}

// Adds a running capture to the platform fixture. Failures reported to the session's listener are
// collected apart from the errors that calls throw.
class AgoraRtcCameraTest : public AgoraRtcPlatformTest {
 protected:
  void start() {
    platform_->startCameraCapture({"cam", 640, 360, 15}, [this] { ++ready_; },
                                  [this](const QuvaError& error) { failures_.push_back(error); });
    // Drops the calls made by the start itself, so later expectations count only what the tested
    // step did.
    engine_->clearCalls();
  }

  int ready_ = 0;
  std::vector<QuvaError> failures_;
};

TEST_F(AgoraRtcCameraTest, RefusesInvalidStartsWithoutTouchingTheEngine) {
  // Height 721 is refused where 1280 by 720 passes validation in the update test, and a frame rate
  // of 0 is refused as well.
  for (const auto& request : {RtcCameraConfiguration{"cam", 1280, 721, 30}, RtcCameraConfiguration{"cam", 640, 360, 0}}) {
    expectQuvaError([&] { platform_->startCameraCapture(request, {}, {}); }, QuvaErrorCode::invalidConfiguration,
                    "Native camera capture configuration is invalid");
  }
  EXPECT_TRUE(engine_->calls().empty());
  start();
  // A start during a running capture is refused even with identical settings, and with the same
  // error as a bad format.
  expectQuvaError([&] { platform_->startCameraCapture({"cam", 640, 360, 15}, {}, {}); },
                  QuvaErrorCode::invalidConfiguration, "Native camera capture configuration is invalid");
  EXPECT_TRUE(engine_->calls().empty());
}

TEST_F(AgoraRtcCameraTest, AFailedStartStopsAgainAndReportsTheStartsError) {
  engine_->setStatusOnce("startPreview", -6);
  expectQuvaError([&] { platform_->startCameraCapture({"cam", 640, 360, 15}, {}, {}); }, QuvaErrorCode::rtcError,
                  "startPreview failed: -6");
  // The rollback runs the whole stop sequence, including stopPreview for the preview that never
  // started, and ends with a second enableLocalVideo call. The error thrown is still the one from
  // startPreview.
  EXPECT_EQ(engine_->operations(), (std::vector<std::string>{"enableLocalVideo", "startCameraCapture", "startPreview",
                                                             "stopPreview", "stopCameraCapture", "enableLocalVideo"}));
  // Switching cameras needs a running capture, so this error shows that the failed start left none
  // behind.
  expectQuvaError([&] { platform_->switchCameraCapture("other"); }, QuvaErrorCode::mediaError,
                  "Native camera capture is not running");
}

TEST_F(AgoraRtcCameraTest, UpdatesOnlyRealChangesAndRestoresTheOldFormatWhenTheRestartFails) {
  start();
  // Same size and rate as the running capture, so the engine is not called at all.
  platform_->updateCameraCapture({640, 360, VideoPixelFormat::nv12}, 15);
  EXPECT_TRUE(engine_->calls().empty());
  expectQuvaError([&] { platform_->updateCameraCapture({640, 360, VideoPixelFormat::bgra}, 15); },
                  QuvaErrorCode::invalidConfiguration, "Native camera capture configuration is invalid");

  // Only the first restart fails, so the restore that follows goes through. The caller still gets
  // the -3 error, although capture continues in the old format.
  engine_->setStatusOnce("startCameraCapture", -3);
  expectQuvaError([&] { platform_->updateCameraCapture({1280, 720, VideoPixelFormat::nv12}, 30); },
                  QuvaErrorCode::rtcError, "startCameraCapture failed: -3");
  EXPECT_EQ(engine_->cameraCaptures().back().width, 640);  // the old format came back
  // Gives a queued failure the chance to arrive, so the empty list means that none was reported.
  poll();
  EXPECT_TRUE(failures_.empty());

  // When the restore fails too, the session's failure listener hears of it once.
  engine_->setStatus("startCameraCapture", -3);
  expectQuvaError([&] { platform_->updateCameraCapture({1280, 720, VideoPixelFormat::nv12}, 30); },
                  QuvaErrorCode::rtcError, "startCameraCapture failed: -3");
  poll();
  EXPECT_EQ(failures_, std::vector<QuvaError>{QuvaError(QuvaErrorCode::rtcError, "startCameraCapture failed: -3")});
}

TEST_F(AgoraRtcCameraTest, StopEndsCaptureEvenWhenTheEngineRefusesAndReportsTheFirstFailure) {
  platform_->stopCameraCapture();  // not running: nothing to do
  EXPECT_TRUE(engine_->calls().empty());
  start();
  engine_->setStatusOnce("stopPreview", -1);
  engine_->setStatusOnce("stopCameraCapture", -2);
  // All three steps run although two of them fail, and the thrown error is the first, -1, not the
  // later -2.
  expectQuvaError([&] { platform_->stopCameraCapture(); }, QuvaErrorCode::rtcError, "stopPreview failed: -1");
  EXPECT_EQ(engine_->operations(), (std::vector<std::string>{"stopPreview", "stopCameraCapture", "enableLocalVideo"}));
  // The failed stop still ended the session, so this one does nothing and the count stays at
  // three.
  platform_->stopCameraCapture();
  EXPECT_EQ(engine_->calls().size(), 3u);
}

TEST_F(AgoraRtcCameraTest, BindsThePreviewToOneViewAndDetachesOnlyThatView) {
  const auto view = std::make_shared<RtcVideoView>();
  const auto other = std::make_shared<RtcVideoView>();
  expectQuvaError([&] { platform_->attachCameraPreview(view, VideoContentMode::fit, true); },
                  QuvaErrorCode::mediaError, "Native camera capture is not running");
  start();
  platform_->attachCameraPreview(view, VideoContentMode::fit, true);
  // Attaching the same view again only sends a new canvas. Fill becomes the engine's hidden render
  // mode, fit stays fit.
  platform_->attachCameraPreview(view, VideoContentMode::fill, false);
  EXPECT_EQ(engine_->callCount("startPreview"), 0u);  // the start already runs the preview
  const auto canvases = engine_->canvases();
  ASSERT_EQ(canvases.size(), 2u);
  EXPECT_EQ(canvases[0].renderMode, RtcRenderMode::fit);
  EXPECT_EQ(canvases[0].mirrorMode, RtcMirrorMode::enabled);
  EXPECT_EQ(canvases[1].renderMode, RtcRenderMode::hidden);

  // This view is not the bound one, so no canvas is sent and the count stays at two.
  platform_->detachCameraPreview(other);
  EXPECT_EQ(engine_->canvases().size(), 2u);
  platform_->detachCameraPreview(view);
  // Detaching the bound view sends a canvas with a null view to the engine.
  EXPECT_EQ(engine_->canvases().back().view, nullptr);
}

}  // namespace
}  // namespace quva

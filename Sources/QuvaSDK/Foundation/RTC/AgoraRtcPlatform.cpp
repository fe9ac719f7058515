/*
 * Sets up the shared RTC engine and drives its encoder settings, audio tracks and pushed frames.
 * Calls that change this state hold lock_ while they talk to the engine, and checkResult turns a
 * negative status into an exception. The last accepted encoder configuration is remembered,
 * because the mirror setting, the switch to external video and a room that starts publishing send
 * it again. Two values tell a room which track to publish: the camera flag, which has its own
 * lock, and the id of the custom audio track.
 */
#include "QuvaSDK/Foundation/RTC/AgoraRtcPlatform.h"

#include "QuvaSDK/Foundation/RTC/AgoraRtcRoom.h"
#include "QuvaSDK/Foundation/RTC/RtcResultCheck.h"

namespace quva {

std::shared_ptr<AgoraRtcPlatform> AgoraRtcPlatform::create(const std::string& appID, RtcEngineProvider& provider,
                                                           RtcRuntime runtime) {
  auto cameraEvents = RtcCameraEventSink::create(runtime.executor);
  auto engine = provider.sharedEngine(RtcEngineConfig{appID, RtcChannelProfile::liveBroadcasting}, cameraEvents);
  if (!engine) return nullptr;
  // Creation alone treats a positive status as failure too.
  RtcEngineStatus status = engine->enableVideo();
  // Each step runs only while the status is still 0, so the first failure is the one tested below.
  if (status == 0) status = engine->enableLocalVideo(false);
  if (status == 0) status = engine->enableLocalAudio(false);
  if (status != 0) {
    // The provider has already made the engine by now, so a failed setup must hand it back before
    // answering none.
    provider.destroySharedEngine();
    return nullptr;
  }
  return std::make_shared<AgoraRtcPlatform>(std::move(engine), std::move(cameraEvents), std::move(runtime));
}

// A null pointer makes the reference point into the engine itself, which engine_ keeps alive and
// which is initialized first for that reason. An object passed in instead must outlive the
// platform, because only a reference to it is kept.
AgoraRtcPlatform::AgoraRtcPlatform(std::shared_ptr<RtcEngine> engine, std::shared_ptr<RtcCameraEventSink> cameraEvents,
                                   RtcRuntime runtime, AgoraRtcRoomEngine* roomEngine,
                                   AgoraRtcCameraEngine* cameraEngine)
    : engine_(std::move(engine)),
      roomEngine_(roomEngine ? *roomEngine : static_cast<AgoraRtcRoomEngine&>(*engine_)),
      cameraEngine_(cameraEngine ? *cameraEngine : static_cast<AgoraRtcCameraEngine&>(*engine_)),
      runtime_(std::move(runtime)),
      cameraEvents_(std::move(cameraEvents)) {}

AgoraRtcPlatform::~AgoraRtcPlatform() = default;

// The flag has its own lock because a room asks for it while holding lock_. Taking
// cameraControlLock_ at that point would reverse the lock order.
bool AgoraRtcPlatform::usesCameraTrack() const {
  std::lock_guard guard(cameraStateLock_);
  return storedUsesCameraTrack_;
}

void AgoraRtcPlatform::setUsesCameraTrack(bool value) {
  std::lock_guard guard(cameraStateLock_);
  storedUsesCameraTrack_ = value;
}

// Takes no lock itself: publishLocalAudio calls it with lock_ already held, the lock under which
// the id is changed.
std::optional<int> AgoraRtcPlatform::audioTrackID() const { return audioTrackID_; }

void AgoraRtcPlatform::applyVideoConfiguration(const VideoEncodingConfiguration& configuration) {
  RtcVideoEncoderConfiguration encoder;
  encoder.width = double(configuration.width);
  encoder.height = double(configuration.height);
  encoder.frameRate = int(configuration.frameRate);
  // A negative maximum is sent as 0, so -1 becomes 0 while 1500 stays 1500.
  encoder.bitrate = int(std::max<std::int64_t>(configuration.maximumBitrate, 0));
  encoder.orientationMode = RtcOrientationMode::adaptive;
  encoder.minBitrate = int(configuration.minimumBitrate);
  switch (configuration.encoderPreference) {
    case EncoderPreference::automatic: encoder.degradationPreference = RtcDegradationPreference::automatic; break;
    case EncoderPreference::maintainFramerate:
      encoder.degradationPreference = RtcDegradationPreference::maintainFramerate;
      break;
    case EncoderPreference::maintainQuality: encoder.degradationPreference = RtcDegradationPreference::maintainQuality; break;
  }
  encoder.mirrorMode = videoMirrorMode_;
  const auto room = room_.lock();
  // A joined room has its own connection and gets the settings through it; before joining and
  // after closing they go to the engine's default. Both questions lock lock_ again, which works
  // because it is recursive.
  if (room && room->isJoined() && !room->isClosed()) {
    checkResult(cameraEngine_.setVideoEncoderConfigurationEx(encoder, room->connection()),
                "setVideoEncoderConfiguration");
  } else {
    checkResult(cameraEngine_.setVideoEncoderConfiguration(encoder), "setVideoEncoderConfiguration");
  }
}

void AgoraRtcPlatform::configureVideoEncoding(const VideoEncodingConfiguration& configuration) {
  std::lock_guard guard(lock_);
  applyVideoConfiguration(configuration);
  // Stored only after the engine accepted it, so a rejected configuration throws and the previous
  // one stays in use for later reapplication.
  videoConfiguration_ = configuration;
}

void AgoraRtcPlatform::configureLocalVideoMirror(bool mirrored) {
  std::lock_guard guard(lock_);
  const auto previous = videoMirrorMode_;
  videoMirrorMode_ = mirrored ? RtcMirrorMode::enabled : RtcMirrorMode::disabled;
  // Without a configuration there is nothing to send yet; the mode goes out with the first
  // configureVideoEncoding.
  if (!videoConfiguration_) return;
  try {
    applyVideoConfiguration(*videoConfiguration_);
  } catch (...) {
    // Puts the old mode back so that the next reapplication does not carry the rejected one.
    videoMirrorMode_ = previous;
    throw;
  }
}

void AgoraRtcPlatform::useExternalVideoSource() {
  // Held to the end, so camera capture cannot start between the check below and the change of the
  // track flag.
  std::lock_guard cameraGuard(cameraControlLock_);
  if (cameraConfiguration_) {
    throw QuvaError(QuvaErrorCode::invalidConfiguration, "Stop native camera capture before using external video");
  }
  std::lock_guard guard(lock_);
  videoFrameCache_.clear();
  engine_->setExternalVideoSource(true, false, RtcExternalVideoSourceKind::videoFrame);
  videoMirrorMode_ = RtcMirrorMode::disabled;
  if (videoConfiguration_) applyVideoConfiguration(*videoConfiguration_);
  // Only a switch that completed moves publication off the camera track: after a failed encoder
  // configuration the caller gets the error and the track choice stays as it was.
  setUsesCameraTrack(false);
}

void AgoraRtcPlatform::startAudioCapture() {
  std::lock_guard guard(lock_);
  // The custom track has to go before the microphone takes over. Its id is cleared only after the
  // engine destroyed it, so a failure leaves the id in place for another attempt.
  if (audioTrackID_) {
    checkResult(engine_->destroyCustomAudioTrack(*audioTrackID_), "destroyCustomAudioTrack");
    audioTrackID_.reset();
  }
  checkResult(engine_->enableLocalAudio(true), "enableLocalAudio");
}

void AgoraRtcPlatform::stopAudioCapture() {
  std::lock_guard guard(lock_);
  checkResult(engine_->enableLocalAudio(false), "enableLocalAudio");
}

void AgoraRtcPlatform::startExternalAudioSource() {
  std::lock_guard guard(lock_);
  // A second start keeps the existing track, so the engine never holds two of them for this
  // platform.
  if (audioTrackID_) return;
  checkResult(engine_->enableLocalAudio(false), "enableLocalAudio");
  audioTrackID_ = checkResult(engine_->createCustomAudioTrack(RtcAudioTrackType::direct,
                                                              RtcAudioTrackConfig{.enableLocalPlayback = false,
                                                                                  .enableAudioProcessing = false}),
                              "createCustomAudioTrack");
}

void AgoraRtcPlatform::stopExternalAudioSource() {
  std::lock_guard guard(lock_);
  if (!audioTrackID_) return;
  checkResult(engine_->destroyCustomAudioTrack(*audioTrackID_), "destroyCustomAudioTrack");
  audioTrackID_.reset();
}

void AgoraRtcPlatform::pushExternalVideoFrame(const VideoFrame& frame) {
  std::lock_guard guard(lock_);
  const auto converted = videoFrameCache_.frame(frame);
  engine_->pushExternalVideoFrame(converted->value, 0);
}

void AgoraRtcPlatform::pushExternalAudioFrame(const AudioFrame& frame) {
  // Conversion runs before the lock is taken, so it does not hold up other callers.
  const auto& bytes = RtcAudioConverter::convertFrame(frame);
  std::lock_guard guard(lock_);
  if (!audioTrackID_) return;
  // The capture time is passed in milliseconds: 20500 microseconds become 20.5.
  engine_->pushExternalAudioFrameRawData(bytes.bytes(), AudioFrame::kSamplesPerFrame, AudioFrame::kSampleRate, 1,
                                         *audioTrackID_, double(frame.timestampUs) / 1000.0);
}

std::shared_ptr<RtcRoom> AgoraRtcPlatform::createRoom(const std::string& roomID) {
  std::lock_guard guard(lock_);
  // The room is held weakly because it holds the platform strongly. A room that was closed or
  // dropped therefore makes way for a new one.
  if (const auto live = room_.lock(); live && !live->isClosed()) {
    throw QuvaError(QuvaErrorCode::rtcError, "RTC room is already active");
  }
  auto room = AgoraRtcRoom::create(shared_from_this(), roomID, runtime_);
  room_ = room;
  return room;
}

bool AgoraRtcPlatform::setRemoteVideoSink(std::shared_ptr<RtcRemoteVideoSink> sink) {
  std::lock_guard guard(lock_);
  const bool clearing = sink == nullptr;
  videoObserver_->setRemote(std::move(sink));
  // The observer is registered with the engine once and stays there; later calls only change its
  // sink. Clearing needs no registration, and a failed one leaves the flag false so that the next
  // call tries again.
  if (clearing || videoObserverRegistered_) return true;
  videoObserverRegistered_ = roomEngine_.setVideoFrameDelegate(videoObserver_);
  return videoObserverRegistered_;
}

void AgoraRtcPlatform::reapplyVideoConfiguration() {
  std::lock_guard guard(lock_);
  if (videoConfiguration_) applyVideoConfiguration(*videoConfiguration_);
}

}  // namespace quva

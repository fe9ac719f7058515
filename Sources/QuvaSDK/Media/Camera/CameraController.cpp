#include "QuvaSDK/Media/Camera/CameraController.h"

#include "Platform/Async/Cancellation.h"
#include "Platform/Async/Shielded.h"
#include "QuvaSDK/Foundation/Logging/QuvaLogger.h"
#include "QuvaSDK/Foundation/Logging/RenderingFailureLog.h"
#include "QuvaSDK/Foundation/RTC/RenderLogTitles.h"
#include "QuvaSDK/Media/LocalMediaLogTitles.h"
#include "QuvaSDK/Render/DecodedVideoPreview.h"
#include "QuvaSDK/Render/QuvaRealtimeVideoView.h"
#include "QuvaSDK/Render/RtcCameraPreviewPresenter.h"
#include "QuvaSDK/Render/VideoRenderRegistry.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

namespace quva {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kStreamExists = "Stop the current local camera stream before creating another one";
constexpr std::string_view kCameraUnavailable = "The requested camera is unavailable";
constexpr std::string_view kSizeNotPositive = "Video width and height must be positive integers";
constexpr std::string_view kViewRequired = "Camera tracks require an QuvaRealtimeVideoView";
constexpr std::string_view kPreviewNotStarted = "Camera preview is not started";
constexpr std::string_view kLocalPreviewNotStarted = "Local camera preview is not started";
constexpr std::string_view kStreamID = "stream-local";
constexpr std::string_view kTrackID = "video0";

asio::awaitable<void> throwIfCancelled() {
  const auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) orvina::platform::throwCancelled();
}

RealtimeMediaStream streamOf(std::shared_ptr<RealtimeVideoTrack> track) {
  return RealtimeMediaStream{std::string(kStreamID), std::move(track)};
}

void logMicrophoneStopFailure(const std::exception& error) {
  static const QuvaLogger logger("Realtime");
  logger.write(
      QuvaLogger::Level::error,
      [&] {
        return LogRecord(std::string(local_media_log::kStopMicrophoneFailed))
            .field(log_labels::reason, localizedDescription(error))
            .text();
      },
      QuvaLoggerOption::business);
}

}  // namespace

std::shared_ptr<CameraController> CameraController::create(std::shared_ptr<RtcManaging> rtcManager,
                                                           std::shared_ptr<PermissionManaging> permissionManager,
                                                           std::shared_ptr<const MediaServicing> mediaService,
                                                           std::shared_ptr<CameraCaptureManaging> captureManager,
                                                           VideoFrameListener videoFrameListener,
                                                           ErrorListener errorListener,
                                                           orvina::platform::Executor mainExecutor) {
  return std::shared_ptr<CameraController>(
      new CameraController(std::move(rtcManager), std::move(permissionManager), std::move(mediaService),
                           std::move(captureManager), std::move(videoFrameListener), std::move(errorListener),
                           std::move(mainExecutor)));
}

CameraController::CameraController(std::shared_ptr<RtcManaging> rtcManager,
                                   std::shared_ptr<PermissionManaging> permissionManager,
                                   std::shared_ptr<const MediaServicing> mediaService,
                                   std::shared_ptr<CameraCaptureManaging> captureManager,
                                   VideoFrameListener videoFrameListener, ErrorListener errorListener,
                                   orvina::platform::Executor mainExecutor)
    : rtcManager_(std::move(rtcManager)), permissionManager_(std::move(permissionManager)),
      mediaService_(std::move(mediaService)), captureManager_(std::move(captureManager)),
      videoFrameListener_(std::move(videoFrameListener)), errorListener_(std::move(errorListener)),
      mainExecutor_(std::move(mainExecutor)) {}

CameraController::~CameraController() = default;

std::vector<CameraDevice> CameraController::listCameraDevices() { return captureManager_->listCameraDevices(); }

std::shared_ptr<RealtimeVideoTrack> CameraController::currentTrack() const {
  std::lock_guard lock(stateLock_);
  return activeTrack_;
}

bool CameraController::hasAudio() const {
  std::lock_guard lock(stateLock_);
  return activeTrack_ && storedUseMicrophone_;
}

void CameraController::setPreviewReadyHandler(PreviewReadyHandler handler) {
  std::shared_ptr<RealtimeVideoTrack> track;
  {
    std::lock_guard lock(stateLock_);
    previewReadyHandler_ = std::move(handler);
    track = activeTrack_;
  }
  if (track) notifyPreviewReady(track);
}

CameraDevice CameraController::resolveDevice(const std::optional<std::string>& deviceID) {
  const auto devices = captureManager_->listCameraDevices();
  auto found = devices.end();
  if (deviceID) {
    found = std::find_if(devices.begin(), devices.end(), [&](const CameraDevice& d) { return d.id == *deviceID; });
  } else {
    found = std::find_if(devices.begin(), devices.end(), [](const CameraDevice& d) { return d.isDefault; });
    if (found == devices.end()) found = devices.begin();
  }
  if (found == devices.end()) throw QuvaError(QuvaErrorCode::mediaError, std::string(kCameraUnavailable));
  return *found;
}

RealtimeVideoFormat CameraController::resolveVideoFormat(const RealtimeVideoFormat& format) const {
  format.validate();
  const auto size = mediaService_->resolveMediaSize(RealtimeSize{double(format.width), double(format.height)},
                                                    RealtimeMediaSource::camera);
  RealtimeVideoFormat resolved = format;
  resolved.width = std::int64_t(size.width);
  resolved.height = std::int64_t(size.height);
  resolved.validate();
  return resolved;
}

asio::awaitable<RealtimeMediaStream> CameraController::createLocalCameraStream(RealtimeVideoFormat videoFormat,
                                                                               std::optional<std::string> deviceID,
                                                                               bool mirror, bool useMicrophone) {
  {
    std::lock_guard lock(stateLock_);
    if (activeTrack_) throw QuvaError(QuvaErrorCode::invalidConfiguration, std::string(kStreamExists));
  }
  const auto format = resolveVideoFormat(videoFormat);
  co_await permissionManager_->ensureCameraPermission();
  const auto device = resolveDevice(deviceID);
  const auto track = std::make_shared<RealtimeVideoTrack>(std::string(kTrackID), format, device.position, device);

  // From here on every failure takes the partly built stream down first.
  std::exception_ptr failure;
  try {
    if (useMicrophone) co_await permissionManager_->ensureMicrophonePermission();
    co_await throwIfCancelled();
    const bool enginesOwnVideo = captureManager_->suppliesRTCVideo();
    if (!enginesOwnVideo) rtcManager_->useExternalVideoSource();
    rtcManager_->configureLocalVideoMirror(mirror);
    const auto preview = makePreview(track, mirror);
    {
      std::lock_guard lock(stateLock_);
      activeTrack_ = track;
      preview_ = preview;
      isCaptureReady_ = false;
      isPreviewAttached_ = false;
      storedUseMicrophone_ = useMicrophone;
      storedMirror_ = mirror;
    }
    const std::weak_ptr<CameraController> weak = weak_from_this();
    captureManager_->setNativePreviewReadyListener([weak, track] {
      const auto self = weak.lock();
      if (!self) return;
      {
        std::lock_guard lock(self->stateLock_);
        if (self->activeTrack_ != track) return;
        self->isCaptureReady_ = true;
      }
      self->notifyPreviewReady(track);
    });
    if (format.width < 1 || format.height < 1) {
      throw QuvaError(QuvaErrorCode::invalidConfiguration, std::string(kSizeNotPositive));
    }
    const VideoFormat captureFormat{format.width, format.height, VideoPixelFormat::nv12};
    CameraCaptureManaging::FrameListener frameListener = [weak, track, preview](const VideoFrame& frame) {
      if (const auto self = weak.lock()) self->handleFrame(frame, track, preview);
    };
    CameraCaptureManaging::ErrorListener errorListener = [weak, track](const QuvaError& error) {
      const auto self = weak.lock();
      if (!self) return;
      {
        std::lock_guard lock(self->stateLock_);
        if (self->activeTrack_ != track) return;
      }
      if (self->errorListener_) self->errorListener_(error);
    };
    co_await captureManager_->start(captureFormat, int(format.fps), device.id, std::move(frameListener),
                                    std::move(errorListener));
    co_await throwIfCancelled();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // A cancelled caller still gets the whole stop: the cancellation is reported, not obeyed, here.
    co_await asio::this_coro::reset_cancellation_state();
    co_await stopLocalCameraStream();
    throw QuvaError::from(failure);
  }
  co_return streamOf(track);
}

void CameraController::handleFrame(const VideoFrame& frame, const std::shared_ptr<RealtimeVideoTrack>& track,
                                   const std::shared_ptr<Preview>& preview) {
  {
    std::lock_guard lock(stateLock_);
    if (activeTrack_ != track) return;
    if (preview->dispatcher) preview->dispatcher->enqueue(frame);
    isCaptureReady_ = true;
    // A failing listener ends the delivery here; the back-end decides what to do with the error.
    if (!captureManager_->suppliesRTCVideo() && videoFrameListener_) videoFrameListener_(frame);
  }
  notifyPreviewReady(track);
}

void CameraController::notifyPreviewReady(const std::shared_ptr<RealtimeVideoTrack>& track) {
  {
    std::lock_guard lock(stateLock_);
    if (activeTrack_ != track || !isCaptureReady_ || !isPreviewAttached_ || !previewReadyHandler_) return;
  }
  asio::post(mainExecutor_, [weak = weak_from_this(), track] {
    if (const auto self = weak.lock()) self->firePreviewReady(track);
  });
}

void CameraController::firePreviewReady(const std::shared_ptr<RealtimeVideoTrack>& track) {
  PreviewReadyHandler handler;
  {
    std::lock_guard lock(stateLock_);
    if (activeTrack_ != track || !isCaptureReady_ || !isPreviewAttached_ || !previewReadyHandler_) return;
    handler = std::exchange(previewReadyHandler_, nullptr);
  }
  handler([weak = weak_from_this(), track] {
    const auto self = weak.lock();
    if (!self) return false;
    std::lock_guard lock(self->stateLock_);
    return self->activeTrack_ == track;
  });
}

std::shared_ptr<CameraController::Preview> CameraController::makePreview(
    const std::shared_ptr<RealtimeVideoTrack>& track, bool mirrored) {
  auto preview = std::make_shared<Preview>();
  if (captureManager_->suppliesRTCVideo()) {
    preview->native = std::make_shared<RtcCameraPreviewPresenter>(rtcManager_, mirrored);
  } else {
    preview->decoded = std::make_shared<DecodedVideoPreviewPresenter>();
    preview->decoded->setMirrored(mirrored);
    preview->dispatcher = std::make_shared<DecodedVideoPreviewDispatcher>(preview->decoded, mainExecutor_);
  }
  const std::weak_ptr<CameraController> weak = weak_from_this();
  auto attach = [weak, track, preview](const std::shared_ptr<RtcVideoView>& target, VideoContentMode mode) {
    const auto view = std::dynamic_pointer_cast<QuvaRealtimeVideoView>(target);
    if (!view) throw QuvaError(QuvaErrorCode::invalidConfiguration, std::string(kViewRequired));
    if (preview->native) {
      preview->native->attach(view, mode);
    } else {
      preview->decoded->attach(view, mode);
    }
    const auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lock(self->stateLock_);
      if (self->activeTrack_ != track) return;
      self->isPreviewAttached_ = true;
    }
    self->notifyPreviewReady(track);
  };
  auto detach = [weak, track, preview](const std::shared_ptr<RtcVideoView>& target) {
    if (const auto view = std::dynamic_pointer_cast<QuvaRealtimeVideoView>(target)) preview->detach(view);
    const auto self = weak.lock();
    if (!self) return;
    std::lock_guard lock(self->stateLock_);
    if (self->activeTrack_ == track) self->isPreviewAttached_ = false;
  };
  VideoRenderRegistry::shared().registerBinding(*track, std::make_shared<VideoRenderBinding>(attach, detach));
  return preview;
}

void CameraController::Preview::setMirrored(RtcManaging& rtcManager, bool mirrored) const {
  if (native) {
    native->sourceMirrored = mirrored;
    const auto view = native->view.lock();
    const auto canvas = native->canvasView.lock();
    if (view && canvas) rtcManager.attachCameraPreview(canvas, native->contentMode, mirrored || view->isMirrored());
  } else {
    decoded->setMirrored(mirrored);
  }
}

void CameraController::Preview::detach(const std::shared_ptr<QuvaRealtimeVideoView>& view) const {
  if (native) {
    native->detach(view);
  } else {
    decoded->detach(view);
  }
}

void CameraController::startMicrophoneCapture() {
  std::lock_guard audio(audioOperationLock_);
  {
    std::lock_guard lock(stateLock_);
    if (!activeTrack_ || !storedUseMicrophone_ || isMicrophoneCapturing_) return;
    isMicrophoneCapturing_ = true;
  }
  try {
    rtcManager_->startAudioCapture();
  } catch (...) {
    // Left set, the flag would turn every later start into a silent no-op with the microphone off.
    std::lock_guard lock(stateLock_);
    isMicrophoneCapturing_ = false;
    throw;
  }
}

void CameraController::stopMicrophoneCapture() {
  std::lock_guard audio(audioOperationLock_);
  {
    std::lock_guard lock(stateLock_);
    if (!isMicrophoneCapturing_) return;
  }
  rtcManager_->stopAudioCapture();
  std::lock_guard lock(stateLock_);
  isMicrophoneCapturing_ = false;
}

asio::awaitable<void> CameraController::stopLocalCameraStream() {
  {
    std::lock_guard audio(audioOperationLock_);
    bool capturing = false;
    {
      std::lock_guard lock(stateLock_);
      capturing = isMicrophoneCapturing_;
    }
    if (capturing) {
      try {
        rtcManager_->stopAudioCapture();
        std::lock_guard lock(stateLock_);
        isMicrophoneCapturing_ = false;
      } catch (const std::exception& error) {
        logMicrophoneStopFailure(error);
      }
    }
  }
  std::shared_ptr<RealtimeVideoTrack> track;
  std::shared_ptr<Preview> preview;
  {
    std::lock_guard lock(stateLock_);
    track = std::exchange(activeTrack_, nullptr);
    preview = std::exchange(preview_, nullptr);
    previewReadyHandler_ = nullptr;
    isMicrophoneCapturing_ = false;
    isCaptureReady_ = false;
    isPreviewAttached_ = false;
    storedUseMicrophone_ = false;
    storedMirror_ = false;
  }
  co_await captureManager_->stop();
  if (preview && preview->dispatcher) preview->dispatcher->dropPendingFrame();
  if (track) VideoRenderRegistry::shared().unregister(*track);
  if (!preview) co_return;
  if (preview->native) {
    const auto& presenter = *preview->native;
    if (const auto canvas = presenter.canvasView.lock()) {
      try {
        rtcManager_->detachCameraPreview(canvas);
      } catch (const std::exception& error) {
        logRenderingFailure(render_log::kDetachNativePreviewFailed, error);
      }
    }
    if (const auto view = presenter.view.lock()) view->clearNativeVideoPreview();
    preview->native->view.reset();
    preview->native->canvasView.reset();
  } else {
    if (const auto view = preview->decoded->view.lock()) view->clearDecodedVideoPreview();
    preview->decoded->view.reset();
  }
}

asio::awaitable<void> CameraController::updateVideoFormat(RealtimeVideoFormat videoFormat) {
  std::shared_ptr<RealtimeVideoTrack> track;
  {
    std::lock_guard lock(stateLock_);
    track = activeTrack_;
  }
  if (!track) throw QuvaError(QuvaErrorCode::invalidConfiguration, std::string(kPreviewNotStarted));
  auto previous = formatUpdateTask_;
  auto task = std::make_shared<orvina::platform::Task<void>>(
      orvina::platform::Task<void>::spawn(mainExecutor_, runFormatUpdate(previous, track, videoFormat)));
  formatUpdateTask_ = task;
  co_await awaitFormatUpdate(task);
}

asio::awaitable<bool> CameraController::awaitFormatUpdate(std::shared_ptr<orvina::platform::Task<void>> task) {
  // A cancelled caller cancels the update and still receives its ending.
  std::function<void()> onCancel = [task] { task->cancel(); };
  auto joined = [](std::shared_ptr<orvina::platform::Task<void>> update) -> asio::awaitable<bool> {
    co_await update->join();
    co_return true;
  };
  co_return co_await orvina::platform::shielded(joined(task), std::move(onCancel));
}

asio::awaitable<void> CameraController::runFormatUpdate(std::shared_ptr<orvina::platform::Task<void>> previous,
                                                        std::shared_ptr<RealtimeVideoTrack> track,
                                                        RealtimeVideoFormat videoFormat) {
  if (previous) {
    try {
      co_await previous->join();
    } catch (...) {
    }
  }
  co_await throwIfCancelled();
  {
    std::lock_guard lock(stateLock_);
    if (activeTrack_ != track) orvina::platform::throwCancelled();
  }
  const auto resolved = resolveVideoFormat(videoFormat);
  if (resolved.width < 1 || resolved.height < 1) {
    throw QuvaError(QuvaErrorCode::invalidConfiguration, std::string(kSizeNotPositive));
  }
  if (track->videoFormat() != resolved) {
    co_await captureManager_->updateFormat(VideoFormat{resolved.width, resolved.height, VideoPixelFormat::nv12},
                                           int(resolved.fps));
  }
  {
    std::lock_guard lock(stateLock_);
    if (activeTrack_ != track) orvina::platform::throwCancelled();
    if (preview_ && preview_->dispatcher) preview_->dispatcher->dropPendingFrame();
  }
  // The track's own lock is never taken inside another SDK lock.
  track->updateMetadata([&](RealtimeVideoTrack::Metadata& metadata) { metadata.videoFormat = resolved; });
}

asio::awaitable<RealtimeMediaStream> CameraController::switchCamera(std::string deviceID) {
  std::shared_ptr<RealtimeVideoTrack> track;
  {
    std::lock_guard lock(stateLock_);
    track = activeTrack_;
  }
  if (!track) throw QuvaError(QuvaErrorCode::rtcError, std::string(kLocalPreviewNotStarted));
  const std::optional<std::string> requested = deviceID;
  const auto device = resolveDevice(requested);
  co_await captureManager_->switchCamera(device.id);
  track->updateMetadata([&](RealtimeVideoTrack::Metadata& metadata) {
    metadata.device = device;
    metadata.position = device.position;
  });
  std::shared_ptr<Preview> preview;
  bool mirror = false;
  {
    std::lock_guard lock(stateLock_);
    preview = preview_;
    mirror = storedMirror_;
  }
  if (preview) preview->setMirrored(*rtcManager_, mirror);
  co_return streamOf(track);
}

}  // namespace quva

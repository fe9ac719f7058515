// Native camera capture through the engine's own camera, and its local preview.

#include "QuvaSDK/Foundation/RTC/AgoraRtcPlatform.h"
#include "QuvaSDK/Foundation/RTC/RtcResultCheck.h"

#include <limits>

namespace quva {

namespace {

constexpr auto kCamera = RtcVideoSourceType::cameraPrimary;

bool isValidFrameRate(std::int64_t frameRate) {
  // The upper limit exists because the rate is narrowed to 32 bits for the capturer: 30 passes,
  // while 0 and 2147483648 are refused.
  return frameRate >= 1 && frameRate <= std::numeric_limits<std::int32_t>::max();
}

bool isValidStart(const RtcCameraConfiguration& c) {
  // Both sides must be positive and even, so 1280x720 passes and 1279x720 does not.
  return c.width >= 1 && c.height >= 1 && c.width % 2 == 0 && c.height % 2 == 0 && isValidFrameRate(c.frameRate);
}

bool isValidUpdate(const VideoFormat& format, std::int64_t frameRate) {
  return format.pixelFormat == VideoPixelFormat::nv12 && format.width % 2 == 0 && format.height % 2 == 0 &&
         isValidFrameRate(frameRate);
}

QuvaError invalidCameraConfiguration() {
  return QuvaError(QuvaErrorCode::invalidConfiguration, "Native camera capture configuration is invalid");
}

QuvaError cameraNotRunning() { return QuvaError(QuvaErrorCode::mediaError, "Native camera capture is not running"); }

}  // namespace

void AgoraRtcPlatform::startCameraCapture(const RtcCameraConfiguration& configuration,
                                          PreviewReadyListener previewReadyListener, ErrorListener errorListener) {
  std::lock_guard cameraGuard(cameraControlLock_);
  // A running capture is refused here too; its size and rate change through updateCameraCapture,
  // its device through switchCameraCapture.
  if (cameraConfiguration_ || !isValidStart(configuration)) throw invalidCameraConfiguration();
  setUsesCameraTrack(true);
  // Set before the engine is called, because stopCameraCapture returns at once without it and
  // could then not undo a start that failed halfway.
  cameraConfiguration_ = configuration;
  // The listeners are in place before the engine is asked to start, so early camera events find
  // them.
  cameraEvents_->beginSession(std::move(previewReadyListener), std::move(errorListener));
  try {
    checkResult(cameraEngine_.enableLocalVideo(true), "enableLocalVideo");
    restartCameraCapture(configuration);
  } catch (...) {
    const auto failure = std::current_exception();
    try {
      // Ends the session and switches local video off again. It takes cameraControlLock_ a second
      // time, which the recursive lock allows.
      stopCameraCapture();
    } catch (...) {  // the start's own failure is the one reported
    }
    std::rethrow_exception(failure);
  }
}

void AgoraRtcPlatform::restartCameraCapture(const RtcCameraConfiguration& configuration) {
  const RtcCameraCapturerConfiguration capturer{.deviceId = configuration.deviceID,
                                                .width = int(configuration.width),
                                                .height = int(configuration.height),
                                                .frameRate = std::int32_t(configuration.frameRate),
                                                .followEncodeDimensionRatio = true};
  checkResult(cameraEngine_.startCameraCapture(kCamera, capturer), "startCameraCapture");
  checkResult(cameraEngine_.startPreview(kCamera), "startPreview");
  // Set only after both capture and preview started; attachCameraPreview uses it to decide whether
  // it must start the preview itself.
  cameraPreviewStarted_ = true;
}

void AgoraRtcPlatform::switchCameraCapture(const std::string& deviceID) {
  std::lock_guard cameraGuard(cameraControlLock_);
  if (!cameraConfiguration_) throw cameraNotRunning();
  checkResult(cameraEngine_.setDevice(RtcMediaDeviceType::videoCapture, deviceID), "setVideoCaptureDevice");
  // The device changes without a restart. The new id is recorded only on success, so a later
  // updateCameraCapture restarts on the camera really in use.
  cameraConfiguration_->deviceID = deviceID;
}

void AgoraRtcPlatform::updateCameraCapture(const VideoFormat& videoFormat, std::int64_t frameRate) {
  std::lock_guard cameraGuard(cameraControlLock_);
  if (!cameraConfiguration_) throw cameraNotRunning();
  if (!isValidUpdate(videoFormat, frameRate)) throw invalidCameraConfiguration();
  const auto previous = *cameraConfiguration_;
  // An unchanged size and rate return early, which spares the running capture a visible
  // interruption.
  if (previous.width == videoFormat.width && previous.height == videoFormat.height &&
      previous.frameRate == frameRate) {
    return;
  }
  const RtcCameraConfiguration next{previous.deviceID, videoFormat.width, videoFormat.height, frameRate};
  try {
    cameraPreviewStarted_ = false;
    // Both stops run before either status is checked, so a preview that fails to stop does not
    // keep capture from being stopped.
    const auto previewStatus = cameraEngine_.stopPreview(kCamera);
    const auto captureStatus = cameraEngine_.stopCameraCapture(kCamera);
    checkResult(previewStatus, "stopPreview");
    checkResult(captureStatus, "stopCameraCapture");
    restartCameraCapture(next);
    // Assigned last, so until the restart has succeeded the stored configuration is still the
    // previous one.
    cameraConfiguration_ = next;
  } catch (...) {
    const auto failure = std::current_exception();
    // The failed step may have left either part running, so both are stopped again and their
    // statuses ignored. Then the old settings are restarted: if going from 1280x720 to 1920x1080
    // fails, capture resumes at 1280x720 and the caller still gets the error.
    cameraEngine_.stopPreview(kCamera);
    cameraEngine_.stopCameraCapture(kCamera);
    try {
      restartCameraCapture(previous);
    } catch (...) {
      // With the fallback failed as well, the camera no longer delivers. The session's error
      // listener learns of this second failure, while the caller gets the first.
      cameraEvents_->reportFailure(QuvaError::from(std::current_exception()));
    }
    std::rethrow_exception(failure);
  }
}

void AgoraRtcPlatform::stopCameraCapture() {
  std::lock_guard cameraGuard(cameraControlLock_);
  if (!cameraConfiguration_) return;
  // The session and the stored state are cleared before the engine calls, so even a stop that
  // throws leaves the platform ready for a new start.
  cameraEvents_->endSession();
  cameraConfiguration_.reset();
  cameraPreviewStarted_ = false;
  const auto previewStatus = cameraEngine_.stopPreview(kCamera);
  const auto captureStatus = cameraEngine_.stopCameraCapture(kCamera);
  const auto videoStatus = cameraEngine_.enableLocalVideo(false);
  // All three parts have been asked to stop by now; if several failed, the first in this order is
  // reported.
  checkResult(previewStatus, "stopPreview");
  checkResult(captureStatus, "stopCameraCapture");
  checkResult(videoStatus, "enableLocalVideo");
}

void AgoraRtcPlatform::attachCameraPreview(const std::shared_ptr<RtcVideoView>& view, VideoContentMode contentMode,
                                           bool mirrored) {
  std::lock_guard cameraGuard(cameraControlLock_);
  if (!cameraConfiguration_) throw cameraNotRunning();
  const RtcVideoCanvas canvas{.view = view,
                              .uid = 0,
                              .sourceType = kCamera,
                              .renderMode = contentMode == VideoContentMode::fit ? RtcRenderMode::fit
                                                                                 : RtcRenderMode::hidden,
                              .mirrorMode = mirrored ? RtcMirrorMode::enabled : RtcMirrorMode::disabled};
  checkResult(cameraEngine_.setupLocalVideo(canvas), "setupLocalVideo");
  // Held weakly, so an attached preview does not keep the caller's view alive through this object.
  cameraPreviewView_ = view;
  // The flag is false here when a restart failed earlier; attaching a view then tries the preview
  // again.
  if (!cameraPreviewStarted_) {
    checkResult(cameraEngine_.startPreview(kCamera), "startPreview");
    cameraPreviewStarted_ = true;
  }
}

void AgoraRtcPlatform::detachCameraPreview(const std::shared_ptr<RtcVideoView>& view) {
  std::lock_guard cameraGuard(cameraControlLock_);
  const auto current = cameraPreviewView_.lock();
  // Only the view attached last can be detached. If B replaced A, a late detach of A changes
  // nothing and B keeps its picture.
  if (!current || current != view) return;
  cameraPreviewView_.reset();
  checkResult(cameraEngine_.setupLocalVideo(RtcVideoCanvas{.view = nullptr, .uid = 0, .sourceType = kCamera}),
              "detachLocalVideo");
}

}  // namespace quva

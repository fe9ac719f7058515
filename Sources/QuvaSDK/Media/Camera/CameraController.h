#pragma once

#include "Platform/Async/Executor.h"
#include "Platform/Async/Task.h"
#include "QuvaSDK/Foundation/Media/CameraDevices.h"
#include "QuvaSDK/Foundation/Permissions/PermissionManager.h"
#include "QuvaSDK/Foundation/RTC/RtcManaging.h"
#include "QuvaSDK/Media/Camera/CameraControlling.h"
#include "QuvaSDK/Service/Media/MediaService.h"

#include <functional>
#include <memory>
#include <mutex>

namespace quva {

class DecodedVideoPreviewDispatcher;
class DecodedVideoPreviewPresenter;
class QuvaRealtimeVideoView;
class RtcCameraPreviewPresenter;

// The local camera stream over one capture back-end.
//
// How it works: creating a stream checks permissions, resolves the camera and the model's size,
// makes the local track "video0", prepares its preview (the engine's own for a back-end that feeds
// the engine, decoded frames otherwise) and registers the track's render binding, then starts the
// back-end. The preview-ready handler fires once per setting, on the main thread, when both a
// captured frame (or the engine's readiness) and a view attachment have happened for the current
// track, in either order. Format updates run strictly one after another as main-thread tasks.
//
// Where it runs: the asynchronous operations, the preview and the render binding on the main
// executor; frames, readiness and errors arrive on the back-end's threads and are matched against
// the active track (its identity) under `stateLock_` before they touch anything, so callbacks for a
// stopped stream do nothing. Lock order: `audioOperationLock_` before `stateLock_`; `stateLock_` is
// held through a frame's delivery and never across an await. Make it with create().
class CameraController final : public CameraControlling, public std::enable_shared_from_this<CameraController> {
 public:
  using VideoFrameListener = std::function<void(const VideoFrame&)>;  // may throw
  using ErrorListener = std::function<void(const QuvaError&)>;

  static std::shared_ptr<CameraController> create(std::shared_ptr<RtcManaging> rtcManager,
                                                  std::shared_ptr<PermissionManaging> permissionManager,
                                                  std::shared_ptr<const MediaServicing> mediaService,
                                                  std::shared_ptr<CameraCaptureManaging> captureManager,
                                                  VideoFrameListener videoFrameListener, ErrorListener errorListener,
                                                  orvina::platform::Executor mainExecutor);
  ~CameraController() override;

  std::vector<CameraDevice> listCameraDevices() override;
  std::shared_ptr<RealtimeVideoTrack> currentTrack() const override;
  bool hasAudio() const override;
  void setPreviewReadyHandler(PreviewReadyHandler handler) override;
  boost::asio::awaitable<RealtimeMediaStream> createLocalCameraStream(RealtimeVideoFormat videoFormat,
                                                                      std::optional<std::string> deviceID, bool mirror,
                                                                      bool useMicrophone) override;
  void startMicrophoneCapture() override;
  void stopMicrophoneCapture() override;
  boost::asio::awaitable<void> stopLocalCameraStream() override;
  boost::asio::awaitable<RealtimeMediaStream> switchCamera(std::string deviceID) override;
  boost::asio::awaitable<void> updateVideoFormat(RealtimeVideoFormat videoFormat) override;

 private:
  // The preview of one track: exactly one of the two kinds.
  struct Preview {
    std::shared_ptr<RtcCameraPreviewPresenter> native;
    std::shared_ptr<DecodedVideoPreviewPresenter> decoded;
    std::shared_ptr<DecodedVideoPreviewDispatcher> dispatcher;

    void setMirrored(RtcManaging& rtcManager, bool mirrored) const;  // main thread
    void detach(const std::shared_ptr<QuvaRealtimeVideoView>& view) const;  // main thread
  };

  CameraController(std::shared_ptr<RtcManaging> rtcManager, std::shared_ptr<PermissionManaging> permissionManager,
                   std::shared_ptr<const MediaServicing> mediaService,
                   std::shared_ptr<CameraCaptureManaging> captureManager, VideoFrameListener videoFrameListener,
                   ErrorListener errorListener, orvina::platform::Executor mainExecutor);

  CameraDevice resolveDevice(const std::optional<std::string>& deviceID);
  RealtimeVideoFormat resolveVideoFormat(const RealtimeVideoFormat& format) const;
  std::shared_ptr<Preview> makePreview(const std::shared_ptr<RealtimeVideoTrack>& track, bool mirrored);
  void handleFrame(const VideoFrame& frame, const std::shared_ptr<RealtimeVideoTrack>& track,
                   const std::shared_ptr<Preview>& preview);
  void notifyPreviewReady(const std::shared_ptr<RealtimeVideoTrack>& track);
  void firePreviewReady(const std::shared_ptr<RealtimeVideoTrack>& track);
  boost::asio::awaitable<void> runFormatUpdate(std::shared_ptr<orvina::platform::Task<void>> previous,
                                               std::shared_ptr<RealtimeVideoTrack> track,
                                               RealtimeVideoFormat videoFormat);
  boost::asio::awaitable<bool> awaitFormatUpdate(std::shared_ptr<orvina::platform::Task<void>> task);

  const std::shared_ptr<RtcManaging> rtcManager_;
  const std::shared_ptr<PermissionManaging> permissionManager_;
  const std::shared_ptr<const MediaServicing> mediaService_;
  const std::shared_ptr<CameraCaptureManaging> captureManager_;
  const VideoFrameListener videoFrameListener_;
  const ErrorListener errorListener_;
  const orvina::platform::Executor mainExecutor_;

  mutable std::mutex stateLock_;
  std::recursive_mutex audioOperationLock_;
  std::shared_ptr<orvina::platform::Task<void>> formatUpdateTask_;  // main thread only
  PreviewReadyHandler previewReadyHandler_;
  std::shared_ptr<RealtimeVideoTrack> activeTrack_;
  std::shared_ptr<Preview> preview_;
  bool isCaptureReady_ = false;
  bool isPreviewAttached_ = false;
  bool storedUseMicrophone_ = false;
  bool storedMirror_ = false;
  bool isMicrophoneCapturing_ = false;
};

}  // namespace quva

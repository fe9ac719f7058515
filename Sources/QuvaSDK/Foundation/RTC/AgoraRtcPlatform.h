#pragma once

#include "QuvaSDK/Foundation/RTC/AgoraRtcRoomPlatform.h"
#include "QuvaSDK/Foundation/RTC/RtcCameraEventSink.h"
#include "QuvaSDK/Foundation/RTC/RtcEngine.h"
#include "QuvaSDK/Foundation/RTC/RtcPlatform.h"
#include "QuvaSDK/Foundation/RTC/RtcRuntime.h"
#include "QuvaSDK/Foundation/RTC/RtcVideoFrame.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quva {

class AgoraRtcRoom;

// The one owner of the leased RTC engine: encoder configuration, the switch between the engine's
// own camera and the external (pushed) video source, microphone versus a custom audio track,
// external frame pushes, the remote video frame observer, the one live room, and native camera
// capture with its local preview. Every negative engine status becomes a QuvaError.
//
// Thread-safe: called from the RTC manager's threads (which hold the manager's locks) and from a
// room's event queue. Lock order: the camera control lock, then the platform lock (both
// recursive), then the video observer's, a room's callback hub's and a message queue's locks; the
// camera state lock is taken last and alone. No engine callback takes these locks except a room's
// event handling, which takes the platform lock. Created by the engine lease manager and dropped
// when the lease is released; shared, because each room holds its platform strongly.
class AgoraRtcPlatform final : public RtcPlatform,
                               public AgoraRtcRoomPlatform,
                               public std::enable_shared_from_this<AgoraRtcPlatform> {
 public:
  // Makes the engine (channel profile live broadcasting, with a new camera event sink as its
  // engine-wide delegate), enables video and switches local video and audio capture off; none, after
  // destroying the engine again, when any of those answers a status other than 0.
  static std::shared_ptr<AgoraRtcPlatform> create(const std::string& appID, RtcEngineProvider& provider,
                                                  RtcRuntime runtime);

  AgoraRtcPlatform(std::shared_ptr<RtcEngine> engine, std::shared_ptr<RtcCameraEventSink> cameraEvents,
                   RtcRuntime runtime, AgoraRtcRoomEngine* roomEngine = nullptr,
                   AgoraRtcCameraEngine* cameraEngine = nullptr);
  ~AgoraRtcPlatform() override;

  // RtcPlatform.
  void configureVideoEncoding(const VideoEncodingConfiguration& configuration) override;
  void configureLocalVideoMirror(bool mirrored) override;
  void useExternalVideoSource() override;
  void startAudioCapture() override;
  void stopAudioCapture() override;
  void startExternalAudioSource() override;
  void stopExternalAudioSource() override;
  void pushExternalVideoFrame(const VideoFrame& frame) override;
  void pushExternalAudioFrame(const AudioFrame& frame) override;
  std::shared_ptr<RtcRoom> createRoom(const std::string& roomID) override;

  // RtcCameraCapturing: native capture through the engine's camera (source type 0).
  void startCameraCapture(const RtcCameraConfiguration& configuration, PreviewReadyListener previewReadyListener,
                          ErrorListener errorListener) override;
  void switchCameraCapture(const std::string& deviceID) override;
  void updateCameraCapture(const VideoFormat& videoFormat, std::int64_t frameRate) override;
  void stopCameraCapture() override;
  void attachCameraPreview(const std::shared_ptr<RtcVideoView>& view, VideoContentMode contentMode,
                           bool mirrored) override;
  void detachCameraPreview(const std::shared_ptr<RtcVideoView>& view) override;

  // AgoraRtcRoomPlatform.
  AgoraRtcRoomEngine& roomEngine() override { return roomEngine_; }
  std::recursive_mutex& lock() override { return lock_; }
  bool usesCameraTrack() const override;
  std::optional<int> audioTrackID() const override;
  bool setRemoteVideoSink(std::shared_ptr<RtcRemoteVideoSink> sink) override;
  void reapplyVideoConfiguration() override;

 private:
  // Callers hold lock_.
  void applyVideoConfiguration(const VideoEncodingConfiguration& configuration);
  // Callers hold cameraControlLock_.
  void restartCameraCapture(const RtcCameraConfiguration& configuration);
  void setUsesCameraTrack(bool value);

  const std::shared_ptr<RtcEngine> engine_;
  AgoraRtcRoomEngine& roomEngine_;
  AgoraRtcCameraEngine& cameraEngine_;
  const RtcRuntime runtime_;
  std::recursive_mutex lock_;
  std::recursive_mutex cameraControlLock_;
  mutable std::mutex cameraStateLock_;

  std::weak_ptr<AgoraRtcRoom> room_;
  RtcVideoFrameCache videoFrameCache_;
  std::optional<VideoEncodingConfiguration> videoConfiguration_;
  RtcMirrorMode videoMirrorMode_ = RtcMirrorMode::disabled;
  const std::shared_ptr<RtcVideoFrameObserver> videoObserver_ = std::make_shared<RtcVideoFrameObserver>();
  bool videoObserverRegistered_ = false;
  std::optional<RtcCameraConfiguration> cameraConfiguration_;
  bool storedUsesCameraTrack_ = false;  // guarded by cameraStateLock_
  const std::shared_ptr<RtcCameraEventSink> cameraEvents_;
  std::weak_ptr<RtcVideoView> cameraPreviewView_;
  bool cameraPreviewStarted_ = false;
  std::optional<int> audioTrackID_;
};

}  // namespace quva

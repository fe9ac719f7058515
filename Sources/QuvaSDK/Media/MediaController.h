#pragma once

#include "Platform/Async/Clock.h"
#include "Platform/Async/Executor.h"
#include "Platform/Async/Task.h"
#include "QuvaSDK/Foundation/RTC/RtcManaging.h"
#include "QuvaSDK/Media/Camera/CameraControlling.h"
#include "QuvaSDK/Media/External/ExternalVideoControlling.h"
#include "QuvaSDK/Media/Interaction/InteractionController.h"
#include "QuvaSDK/Media/MediaControlling.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace quva {

// The single owner of a realtime manager's local media source.
//
// How it works: one source at a time, camera or external, and one creation or stop at a time. A
// creation records the active source at once, then runs as a task on the main thread: initialise the
// RTC manager (which leases the engine), then the camera or external controller's creation. A stop
// waits for a creation of the same source, stops the source and destroys the RTC manager; a creation
// that fails on its own destroys it too, unless a stop has taken the source over. Records carry ids,
// so a continuation that finds its record replaced does nothing, and a creation that ends after its
// source was stopped fails with "Local media stream creation was cancelled" instead of returning.
//
// A stop first cancels the creation it has to wait for and waits for it at most `creationStopBound`:
// a source whose start never returns (outside code) is then ended by stopping it, so a stop, and the
// close that awaits it, cannot hang. Stops are never cancelled by their callers.
//
// Lives on its strand: every member hops onto it and re-checks state after every await. Creation and
// camera work run on the main thread, where the camera and external controllers live. Make it with
// make().
class MediaController final : public MediaControlling, public std::enable_shared_from_this<MediaController> {
 public:
  struct Context {
    orvina::platform::Executor executor;    // the controller's strand is made on it
    orvina::platform::Executor mainThread;  // creation and camera work
    orvina::platform::Sleeper* sleeper = nullptr;
    orvina::platform::Clock::Duration creationStopBound = std::chrono::seconds(1);
  };

  // `externalController` may be null: external input is then unavailable.
  static std::shared_ptr<MediaController> make(std::shared_ptr<RtcManaging> rtcManager,
                                               std::shared_ptr<CameraControlling> cameraController,
                                               std::shared_ptr<ExternalVideoControlling> externalController,
                                               InteractionController::Listener interactionListener, Context context);

  boost::asio::awaitable<std::vector<CameraDevice>> listCameraDevices() override;
  boost::asio::awaitable<std::shared_ptr<RealtimeVideoTrack>> currentTrack() override;
  boost::asio::awaitable<std::optional<RealtimeVideoFormat>> currentVideoFormat() override;
  boost::asio::awaitable<bool> isExternalVideo() override;
  boost::asio::awaitable<bool> hasAudio() override;
  boost::asio::awaitable<void> setCameraPreviewReadyHandler(CameraControlling::PreviewReadyHandler handler) override;
  boost::asio::awaitable<RealtimeMediaStream> createLocalCameraStream(RealtimeVideoFormat videoFormat,
                                                                      std::optional<std::string> deviceID, bool mirror,
                                                                      bool useMicrophone) override;
  boost::asio::awaitable<RealtimeMediaStream> createExternalVideoStream(
      std::shared_ptr<RealtimeExternalVideoSource> source, std::optional<RealtimeVideoFormat> videoFormat) override;
  boost::asio::awaitable<void> stopExternalVideoStream() override;
  boost::asio::awaitable<void> startMicrophoneCapture() override;
  boost::asio::awaitable<void> stopMicrophoneCapture() override;
  boost::asio::awaitable<void> stopLocalCapture() override;
  boost::asio::awaitable<void> stopLocalCameraStream() override;
  boost::asio::awaitable<void> stopLocalStream() override;
  boost::asio::awaitable<RealtimeMediaStream> switchCamera(std::string deviceID) override;
  boost::asio::awaitable<void> updateCameraFormat(RealtimeVideoFormat videoFormat) override;
  boost::asio::awaitable<bool> owns(RealtimeMediaStream stream) override;

  boost::asio::awaitable<void> startInteraction(std::string taskID, RealtimeVideoFormat videoFormat) override;
  boost::asio::awaitable<void> stopInteraction() override;
  boost::asio::awaitable<void> submitInteraction(InteractionFrame frame) override;

 private:
  enum class Kind { camera, external };
  using ID = std::uint64_t;
  using Operation = std::function<boost::asio::awaitable<RealtimeMediaStream>()>;
  struct ActiveSource {
    ID id = 0;
    Kind kind = Kind::camera;
  };
  struct CreationRecord {
    ID id = 0;
    ID sourceID = 0;
    std::shared_ptr<orvina::platform::Task<RealtimeMediaStream>> task;
  };
  struct StopRecord {
    ID id = 0;
    ID sourceID = 0;
    std::shared_ptr<orvina::platform::Task<void>> task;
  };

  MediaController(std::shared_ptr<RtcManaging> rtcManager, std::shared_ptr<CameraControlling> cameraController,
                  std::shared_ptr<ExternalVideoControlling> externalController,
                  InteractionController::Listener interactionListener, Context context);

  // Runs `body` on the strand and returns its ending to the caller.
  template <class T>
  boost::asio::awaitable<T> onStrand(std::function<boost::asio::awaitable<T>()> body);
  // Runs `body` on the main thread.
  template <class T>
  boost::asio::awaitable<T> onMainThread(boost::asio::awaitable<T> body);

  // Strand only.
  boost::asio::awaitable<RealtimeMediaStream> createSource(Kind kind, Operation operation);
  boost::asio::awaitable<void> stopSource(Kind kind);
  boost::asio::awaitable<void> performStop(ID sourceID, ID operationID);
  boost::asio::awaitable<void> awaitCreationForStop(std::shared_ptr<orvina::platform::Task<RealtimeMediaStream>> task);
  boost::asio::awaitable<void> stopCapture();
  void ensureCreationActive(ID sourceID) const;
  void clearMediaOperation(ID id);
  void ensureNoOperationInProgress() const;
  bool isActive(Kind kind) const { return activeSource_ && activeSource_->kind == kind; }
  bool captureStopped() const;
  std::shared_ptr<RealtimeVideoTrack> trackOnStrand() const;

  const std::shared_ptr<RtcManaging> rtcManager_;
  const std::shared_ptr<CameraControlling> cameraController_;
  const std::shared_ptr<ExternalVideoControlling> externalController_;
  const std::shared_ptr<InteractionController> interactionController_;
  const orvina::platform::Strand strand_;
  const orvina::platform::Executor mainThread_;
  orvina::platform::Sleeper& sleeper_;
  const orvina::platform::Clock::Duration creationStopBound_;

  // Strand only.
  ID nextID_ = 1;
  std::optional<StopRecord> captureStopOperation_;
  std::optional<ActiveSource> activeSource_;
  std::optional<CreationRecord> mediaOperation_;
  std::optional<StopRecord> stopOperation_;
};

}  // namespace quva

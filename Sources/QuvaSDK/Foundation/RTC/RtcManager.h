#pragma once

#include "Platform/Async/Clock.h"
#include "Platform/Async/Executor.h"
#include "Platform/Async/OneShot.h"
#include "Platform/Async/Task.h"
#include "QuvaSDK/Foundation/RTC/RtcEngineManager.h"
#include "QuvaSDK/Foundation/RTC/RtcManaging.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

namespace quva {

// The RTC manager: holds at most one engine lease and at most one room (being joined or active),
// and serialises every engine operation.
//
// How it works: initialize() shares one background lease task among its concurrent callers;
// joinRoom() creates the room, starts its join and waits until the room reports the join, fails,
// the injected join timeout runs out or the caller is cancelled, whichever comes first; room events
// arrive from the room's event queue, carry the join's id and are dropped once that id is stale.
// Listener notifications are posted to the main executor and re-check the room there.
//
// Thread-safe, with three locks always taken in this order: the camera operation lock, the
// operation lock (both recursive) and the state lock (short sections; nothing is called under it).
// The platform's locks are taken only inside the first two. Asynchronous operations release every
// lock before they wait. The preview operations run on the main executor and only try the two
// recursive locks, retrying every 16 ms on the injected sleeper. Made by make() (callbacks hold it
// weakly); owned by one realtime manager, which keeps it alive while it awaits its operations.
class RtcManager final : public RtcManaging, public std::enable_shared_from_this<RtcManager> {
 public:
  struct Context {
    orvina::platform::Executor mainExecutor;  // the main thread
    orvina::platform::Executor background;    // lease and timeout tasks (a strand is made on it)
    orvina::platform::Sleeper* sleeper = nullptr;
  };

  static std::shared_ptr<RtcManager> make(std::shared_ptr<RtcEngineManager> engineManager,
                                          orvina::platform::Clock::Duration joinTimeout, Context context);
  ~RtcManager() override;

  // Lifecycle.
  boost::asio::awaitable<void> initialize() override;
  boost::asio::awaitable<void> destroy() override;
  boost::asio::awaitable<void> joinRoom(RoomJoinConfiguration configuration) override;
  boost::asio::awaitable<void> leaveRoom() override;
  boost::asio::awaitable<void> awaitPendingMessages() override;

  // Encoder and sources.
  void configureVideoEncoding(const VideoEncodingConfiguration& configuration) override;
  void configureLocalVideoMirror(bool mirrored) override;
  void useExternalVideoSource() override;
  void startAudioCapture() override;
  void stopAudioCapture() override;
  void startExternalAudioSource() override;
  void stopExternalAudioSource() override;
  void pushExternalVideoFrame(const VideoFrame& frame) override;
  void pushExternalAudioFrame(const AudioFrame& frame) override;

  // Publication.
  void publishLocalVideo() override;
  void unpublishLocalVideo() override;
  void publishLocalAudio() override;
  void unpublishLocalAudio() override;
  void subscribeRemoteVideo(const std::string& userID, bool subscribe) override;
  void subscribeRemoteAudio(const std::string& userID, bool subscribe) override;
  void setRemoteAudioVolume(int volume, const std::string& userID) override;

  void setRemoteVideoFrameListener(VideoFrameListener listener, const RemoteStream& stream) override;
  void setRemoteAudioFrameListener(AudioFrameListener listener, const RemoteStream& stream) override;
  void setEventListener(std::weak_ptr<RtcEventListener> listener) override;
  void setQualityListener(std::weak_ptr<RtcQualityListener> listener) override;

  std::shared_ptr<RtcMessageTask> sendRoomMessage(std::string_view message, bool reportFailure,
                                                  const std::optional<std::string>& replacingPendingMessage) override;
  void discardPendingMessages(const std::optional<std::string>& key) override;

  // Camera.
  void startCameraCapture(const RtcCameraConfiguration& configuration, PreviewReadyListener previewReadyListener,
                          ErrorListener errorListener) override;
  void switchCameraCapture(const std::string& deviceID) override;
  void updateCameraCapture(const VideoFormat& videoFormat, std::int64_t frameRate) override;
  void stopCameraCapture() override;
  void attachCameraPreview(const std::shared_ptr<RtcVideoView>& view, VideoContentMode contentMode,
                           bool mirrored) override;
  void detachCameraPreview(const std::shared_ptr<RtcVideoView>& view) override;

  // Inspection, for tests and diagnostics.
  bool isInitialized() const;
  bool hasRoom() const;

 private:
  using JoinID = std::uint64_t;
  using Lease = std::shared_ptr<const RtcEngineLease>;

  struct RoomContext {
    JoinID id = 0;
    std::string roomID;
    std::shared_ptr<RtcRoom> room;
  };
  struct PendingJoin {
    std::shared_ptr<RoomContext> context;
    std::shared_ptr<orvina::platform::OneShot<bool>> continuation;
    orvina::platform::Task<void> timeoutTask;
  };
  // One shared lease task and the initialize() calls waiting on it; guarded by stateLock_.
  struct Initialization {
    std::uint64_t id = 0;
    orvina::platform::Task<Lease> task;
    std::set<std::uint64_t> waiterIDs;  // waiting and not cancelled
    bool succeeded = false;             // a waiter returned with the lease
  };
  using PreviewCommand = std::function<void(RtcPlatform&)>;

  RtcManager(std::shared_ptr<RtcEngineManager> engineManager, orvina::platform::Clock::Duration joinTimeout,
             Context context);

  // Initialization.
  void cancelInitializationWaiter(const std::shared_ptr<Initialization>& record, std::uint64_t waiterID);
  void clearInitialization(std::uint64_t id);
  bool finishInitialization(const std::shared_ptr<Initialization>& record, const Lease& lease);
  void giveBackUnclaimedLease(const std::shared_ptr<Initialization>& record, std::uint64_t waiterID,
                              const Lease& lease);

  // Room join; callers hold operationLock_.
  void beginJoin(JoinID id, const RoomJoinConfiguration& configuration,
                 const std::shared_ptr<orvina::platform::OneShot<bool>>& continuation);
  void failPendingJoin(JoinID id, const QuvaError& error);
  void finishJoin(const std::shared_ptr<RoomContext>& context);
  void handleRoomEvent(const RtcRoomEvent& event, JoinID id);
  void tearDownRoom(const std::shared_ptr<RoomContext>& context);
  void leaveRoomNow();

  // Notifications, posted to the main executor.
  void notifyEventListener(JoinID id, std::function<void(RtcEventListener&)> call);
  void notifyQualityListener(JoinID id, std::function<void(RtcQualityListener&)> call);

  // Wraps a remote frame listener so that it runs only while the room of join `id` is active.
  template <class Frame>
  std::function<void(const Frame&)> guardedByRoom(std::function<void(const Frame&)> listener, JoinID id);

  // Shared steps.
  std::shared_ptr<RtcPlatform> requireEngine() const;
  std::shared_ptr<RtcPlatform> engineOrNothing() const;
  std::shared_ptr<RoomContext> requireRoom() const;
  std::shared_ptr<RoomContext> roomOrNothing() const;

  // Preview commands, main executor only.
  void submitPreviewCommand(PreviewCommand command);
  bool tryPreviewCommand(const PreviewCommand& command);

  const std::shared_ptr<RtcEngineManager> engineManager_;
  const orvina::platform::Clock::Duration joinTimeout_;
  const Context context_;
  const orvina::platform::Strand background_;

  mutable std::mutex stateLock_;
  mutable std::recursive_mutex operationLock_;
  mutable std::recursive_mutex cameraOperationLock_;

  Lease engineLease_;
  std::shared_ptr<RoomContext> activeRoom_;
  std::shared_ptr<PendingJoin> pendingJoin_;
  std::weak_ptr<RtcEventListener> eventListener_;
  std::weak_ptr<RtcQualityListener> qualityListener_;
  std::shared_ptr<Initialization> initialization_;
  std::atomic<std::uint64_t> nextID_{1};

  // Main executor only.
  std::uint64_t previewCommandID_ = 0;
  orvina::platform::Task<void> previewCommand_;
  std::weak_ptr<RtcVideoView> requestedPreviewView_;
};

}  // namespace quva

#pragma once

// A recording RTC manager for tests of the SDK's users of RtcManaging: stream control, media and
// camera controllers, orchestration.

#include "Platform/Async/Clock.h"
#include "Platform/Async/Executor.h"
#include "Platform/Async/OneShot.h"
#include "QuvaSDK/Foundation/RTC/RtcManaging.h"
#include "QuvaSDK/Foundation/RTC/RtcMessageReassembler.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quva::testing {

// Behaves like RtcManager as far as its callers can tell, and lets a test script it:
// - every call is appended to one ordered log (calls(), "operation" or "operation argument"), and so
//   is every room packet the message queue hands to the engine ("send <message>" once a message's
//   last packet went out), so a test can check the order of sends against leaves;
// - any operation can be made to throw: failWith() until cleared, failOnce() for its next call;
// - joinRoom, leaveRoom and awaitPendingMessages can be held (holdJoin() and friends) until the test
//   releases them, to reach the states in between;
// - room messages go through a real RtcMessageQueue on the executor and clock given, so keyed
//   replacement, discarding and the rate limit behave as in production; the queue's send can be made
//   to fail (failSends());
// - listeners are kept as given (events and quality weakly) and driven by the emit...() functions,
//   which post to the executor as the engine's callbacks would reach the main thread, and by
//   deliverRemote...(), which call the frame listeners on the caller's thread (a media thread);
// - the engine camera's listeners are kept for cameraPreviewReady() and cameraFailed().
// Thread-safe (one mutex, never held while a listener or the queue runs). Make it with
// std::make_shared.
class FakeRtcManager final : public RtcManaging, public std::enable_shared_from_this<FakeRtcManager> {
 public:
  struct SentMessage {
    std::string text;
    bool reportFailure = false;
    std::optional<std::string> key;
  };

  FakeRtcManager(orvina::platform::Executor executor, const orvina::platform::Clock& clock,
                 orvina::platform::Sleeper& sleeper);
  ~FakeRtcManager() override;

  // Scripting.
  void failWith(const std::string& operation, std::optional<QuvaError> error);  // none clears
  void failOnce(const std::string& operation, QuvaError error);
  void failSends(std::optional<QuvaError> error);
  // A held operation waits, after recording its call, until released; release() lets every held
  // call of that operation go on and stops holding it.
  void hold(const std::string& operation);  // "joinRoom", "leaveRoom", "awaitPendingMessages", "initialize", "destroy"
  void release(const std::string& operation);
  std::size_t waiting(const std::string& operation) const;
  // When on, a leaveRoom() while a joinRoom() waits (held) fails that join with "CANCELLED" "RTC
  // join room was cancelled" once it goes on, as the real manager fails a join that a leave
  // overtook. Off by default.
  void leaveCancelsWaitingJoins(bool on);

  // Observation.
  std::vector<std::string> calls() const;
  std::size_t count(const std::string& operation) const;
  void clearCalls();
  bool initialized() const;
  bool joined() const;
  std::optional<RoomJoinConfiguration> lastJoin() const;
  std::vector<SentMessage> enqueuedMessages() const;  // every sendRoomMessage, in order
  std::vector<std::string> sentMessages() const;      // messages whose packets all went out
  std::vector<QuvaError> queueFailures() const;       // failures the queue reported
  std::optional<VideoEncodingConfiguration> encoding() const;
  std::optional<bool> mirror() const;
  std::vector<VideoFrame> pushedVideoFrames() const;
  std::size_t pushedAudioFrameCount() const;
  bool publishingVideo() const;
  bool publishingAudio() const;
  std::map<std::string, bool> videoSubscriptions() const;
  std::map<std::string, bool> audioSubscriptions() const;
  std::map<std::string, int> remoteVolumes() const;
  std::optional<RemoteStream> remoteVideoStream() const;  // whose frames the video listener wants
  std::optional<RemoteStream> remoteAudioStream() const;
  std::optional<RtcCameraConfiguration> cameraConfiguration() const;

  // Engine side. Posted to the executor, like the real manager's deliveries to the main thread.
  void emitRemoteVideoPublished(const std::string& userID, bool published);
  void emitRtcFailure(const QuvaError& error);
  void emitNetworkQuality(RtcQualityLevel uplink, RtcQualityLevel downlink);
  void emitUplinkStatistics(const UplinkVideoStatistics& statistics);
  void emitDownlinkStatistics(const DownlinkVideoStatistics& statistics);
  void emitPerformanceAlarm(bool limited, int width, int height, int frameRate);
  // Called on the caller's thread; false when no listener is set.
  bool deliverRemoteVideoFrame(const RealtimeVideoFrame& frame);
  bool deliverRemoteAudioFrame(const RtcRemoteAudioFrame& frame);
  // The engine camera's one-shot listeners, called on the caller's thread; false when none is set.
  bool cameraPreviewReady();
  bool cameraFailed(const QuvaError& error);

  // RtcManaging.
  boost::asio::awaitable<void> initialize() override;
  boost::asio::awaitable<void> destroy() override;
  boost::asio::awaitable<void> joinRoom(RoomJoinConfiguration configuration) override;
  boost::asio::awaitable<void> leaveRoom() override;
  boost::asio::awaitable<void> awaitPendingMessages() override;
  void configureVideoEncoding(const VideoEncodingConfiguration& configuration) override;
  void configureLocalVideoMirror(bool mirrored) override;
  void useExternalVideoSource() override;
  void startAudioCapture() override;
  void stopAudioCapture() override;
  void startExternalAudioSource() override;
  void stopExternalAudioSource() override;
  void pushExternalVideoFrame(const VideoFrame& frame) override;
  void pushExternalAudioFrame(const AudioFrame& frame) override;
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
  void startCameraCapture(const RtcCameraConfiguration& configuration, PreviewReadyListener previewReadyListener,
                          ErrorListener errorListener) override;
  void switchCameraCapture(const std::string& deviceID) override;
  void updateCameraCapture(const VideoFormat& videoFormat, std::int64_t frameRate) override;
  void stopCameraCapture() override;
  void attachCameraPreview(const std::shared_ptr<RtcVideoView>& view, VideoContentMode contentMode,
                           bool mirrored) override;
  void detachCameraPreview(const std::shared_ptr<RtcVideoView>& view) override;

 private:
  // Records the call and throws its scripted failure, under the lock.
  void enter(std::unique_lock<std::mutex>& lock, const std::string& operation, const std::string& arguments = {});
  // Throws the operation's scripted failure, if any; called with the mutex held.
  void throwScripted(const std::string& operation);
  boost::asio::awaitable<void> pass(const std::string& operation);  // waits while held
  void onPacketSent(const RtcPacket& packet);
  template <class F>
  void postToListener(F call);

  orvina::platform::Executor executor_;
  const orvina::platform::Clock& clock_;
  orvina::platform::Sleeper& sleeper_;

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::map<std::string, QuvaError> failures_;
  std::map<std::string, QuvaError> failuresOnce_;
  std::optional<QuvaError> sendFailure_;
  struct Hold {
    std::shared_ptr<orvina::platform::OneShot<bool>> gate;
    std::size_t waiting = 0;
  };
  std::map<std::string, Hold> holds_;
  bool leaveCancelsJoins_ = false;
  std::uint64_t leaveCount_ = 0;

  bool initialized_ = false;
  bool joined_ = false;
  std::optional<RoomJoinConfiguration> lastJoin_;
  std::shared_ptr<RtcMessageQueue> queue_;  // while joined
  std::vector<SentMessage> enqueued_;
  std::vector<std::string> sent_;
  RtcMessageReassembler reassembler_;  // joins the fragments of the message being sent
  std::vector<QuvaError> queueFailures_;
  std::optional<VideoEncodingConfiguration> encoding_;
  std::optional<bool> mirror_;
  std::vector<VideoFrame> pushedVideo_;
  std::size_t pushedAudio_ = 0;
  bool publishingVideo_ = false;
  bool publishingAudio_ = false;
  std::map<std::string, bool> videoSubscriptions_;
  std::map<std::string, bool> audioSubscriptions_;
  std::map<std::string, int> volumes_;
  // Shared, so that a delivery takes the listener without copying the callable (and its captures).
  std::shared_ptr<const VideoFrameListener> videoListener_;
  std::optional<RemoteStream> videoStream_;
  std::shared_ptr<const AudioFrameListener> audioListener_;
  std::optional<RemoteStream> audioStream_;
  std::weak_ptr<RtcEventListener> eventListener_;
  std::weak_ptr<RtcQualityListener> qualityListener_;
  std::optional<RtcCameraConfiguration> camera_;
  PreviewReadyListener cameraReady_;
  ErrorListener cameraError_;
};

}  // namespace quva::testing

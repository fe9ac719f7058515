#pragma once

#include "QuvaSDK/Foundation/Media/VideoFrame.h"
#include "QuvaSDK/Foundation/RTC/RtcCameraCapturing.h"
#include "QuvaSDK/Foundation/RTC/RtcMessageQueue.h"
#include "QuvaSDK/Foundation/RTC/RtcRecords.h"
#include "QuvaSDK/Foundation/RTC/RtcRemoteAudioSink.h"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quva {

// The remote stream whose frames a listener wants.
struct RemoteStream {
  std::string roomID;
  std::string userID;
  friend bool operator==(const RemoteStream&, const RemoteStream&) = default;
};

// Publication and failure of the active room. Called on the main thread; held weakly.
class RtcEventListener {
 public:
  virtual ~RtcEventListener() = default;
  virtual void onRemoteVideoPublished(const std::string& userID, bool published) = 0;
  virtual void onRtcFailure(const QuvaError& error) = 0;
};

// Network quality, statistics and the encoder's performance alarm. Called on the main thread; held
// weakly.
class RtcQualityListener {
 public:
  virtual ~RtcQualityListener() = default;
  virtual void onNetworkQuality(RtcQualityLevel uplink, RtcQualityLevel downlink) = 0;
  virtual void onUplinkVideoStatistics(const UplinkVideoStatistics& statistics) = 0;
  virtual void onDownlinkVideoStatistics(const DownlinkVideoStatistics& statistics) = 0;
  virtual void onPerformanceAlarm(bool limited, int width, int height, int frameRate) = 0;
};

// The one facade through which the SDK reaches the RTC engine: engine lease, room join and leave,
// encoder and local sources, pushes, publication, remote frames, listeners, room messages and the
// engine camera. Synchronous operations may be called from any thread except the preview
// operations (main thread only); they throw QuvaError. Stopping, unpublishing, clearing and
// discarding operations succeed silently when there is nothing to act on.
class RtcManaging : public RtcCameraCapturing {
 public:
  using VideoFrameListener = std::function<void(const RealtimeVideoFrame&)>;
  using AudioFrameListener = std::function<void(const RtcRemoteAudioFrame&)>;

  // Lifecycle. destroy() and leaveRoom() never fail.
  virtual boost::asio::awaitable<void> initialize() = 0;
  virtual boost::asio::awaitable<void> destroy() = 0;
  virtual boost::asio::awaitable<void> joinRoom(RoomJoinConfiguration configuration) = 0;
  virtual boost::asio::awaitable<void> leaveRoom() = 0;
  virtual boost::asio::awaitable<void> awaitPendingMessages() = 0;

  // Encoder and sources.
  virtual void configureVideoEncoding(const VideoEncodingConfiguration& configuration) = 0;
  virtual void configureLocalVideoMirror(bool mirrored) = 0;
  virtual void useExternalVideoSource() = 0;
  virtual void startAudioCapture() = 0;
  virtual void stopAudioCapture() = 0;
  virtual void startExternalAudioSource() = 0;
  virtual void stopExternalAudioSource() = 0;
  virtual void pushExternalVideoFrame(const VideoFrame& frame) = 0;
  virtual void pushExternalAudioFrame(const AudioFrame& frame) = 0;

  // Publication.
  virtual void publishLocalVideo() = 0;
  virtual void unpublishLocalVideo() = 0;
  virtual void publishLocalAudio() = 0;
  virtual void unpublishLocalAudio() = 0;
  virtual void subscribeRemoteVideo(const std::string& userID, bool subscribe) = 0;
  virtual void subscribeRemoteAudio(const std::string& userID, bool subscribe) = 0;
  virtual void setRemoteAudioVolume(int volume, const std::string& userID) = 0;

  // Remote frames: an empty callable removes the listener. Listeners run on the engine's media
  // threads.
  virtual void setRemoteVideoFrameListener(VideoFrameListener listener, const RemoteStream& stream) = 0;
  virtual void setRemoteAudioFrameListener(AudioFrameListener listener, const RemoteStream& stream) = 0;

  // Listeners, held weakly.
  virtual void setEventListener(std::weak_ptr<RtcEventListener> listener) = 0;
  virtual void setQualityListener(std::weak_ptr<RtcQualityListener> listener) = 0;

  // Room messages.
  virtual std::shared_ptr<RtcMessageTask> sendRoomMessage(std::string_view message, bool reportFailure,
                                                          const std::optional<std::string>& replacingPendingMessage) = 0;
  virtual void discardPendingMessages(const std::optional<std::string>& key) = 0;
};

}  // namespace quva

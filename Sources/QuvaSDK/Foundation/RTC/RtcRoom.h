#pragma once

#include "QuvaSDK/Foundation/Media/VideoFrame.h"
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

// One connection of the engine to one channel: joined once, destroyed once. Every operation but
// awaitPendingMessages() is synchronous and may throw QuvaError (destroy(), discardPendingMessages()
// and setEventListener() never do). Thread-safe: callable from the RTC manager's threads.
class RtcRoom {
 public:
  using EventListener = std::function<void(const RtcRoomEvent&)>;
  using VideoFrameListener = std::function<void(const RealtimeVideoFrame&)>;
  using AudioFrameListener = std::function<void(const RtcRemoteAudioFrame&)>;

  virtual ~RtcRoom() = default;

  // Starts joining; the outcome arrives later as a room event.
  virtual void join(const RoomJoinConfiguration& configuration) = 0;
  // An empty function clears the listener.
  virtual void setEventListener(EventListener listener) = 0;
  virtual void publishLocalVideo(bool publish) = 0;
  virtual void publishLocalAudio(bool publish) = 0;
  virtual void subscribeRemoteVideo(const std::string& userID, bool subscribe) = 0;
  virtual void subscribeRemoteAudio(const std::string& userID, bool subscribe) = 0;
  virtual void setRemoteAudioVolume(int volume, const std::string& userID) = 0;
  // An empty function removes the listener of that user.
  virtual void setRemoteVideoFrameListener(VideoFrameListener listener, const std::string& userID) = 0;
  virtual void setRemoteAudioFrameListener(AudioFrameListener listener, const std::string& userID) = 0;
  // Encodes the message into packets and queues them; returns the message's task (that of the
  // replaced message when `replacingPendingMessage` names a pending one).
  virtual std::shared_ptr<RtcMessageTask> sendMessage(std::string_view message, bool reportFailure,
                                                      const std::optional<std::string>& replacingPendingMessage) = 0;
  virtual void discardPendingMessages(const std::optional<std::string>& key) = 0;
  // Ends when the last queued message has been sent; throws its failure.
  virtual boost::asio::awaitable<void> awaitPendingMessages() = 0;
  virtual void destroy() = 0;
};

}  // namespace quva

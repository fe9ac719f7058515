#pragma once

#include "QuvaSDK/Foundation/RTC/AgoraRtcRoomPlatform.h"
#include "QuvaSDK/Foundation/RTC/RtcRemoteAudioSink.h"
#include "QuvaSDK/Foundation/RTC/RtcRemoteVideoSink.h"
#include "QuvaSDK/Foundation/RTC/RtcRoom.h"
#include "QuvaSDK/Foundation/RTC/RtcRoomEventBridge.h"
#include "QuvaSDK/Foundation/RTC/RtcRuntime.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quva {

// One connection of the engine to one channel of the service: joined once with the session's join
// information, destroyed once.
//
// How it works: join() installs a per-connection bridge and the two remote frame sinks; the
// engine's connection callbacks reach the bridge on engine threads and are only posted there to
// the room's event queue (a strand), which handles one event at a time under the platform lock
// and then calls the listener outside every lock. The join completes when the engine reports it:
// the room then opens its ordered data stream and its message queue. Remote frames and audio never
// take the platform lock: their listeners live in a small callback hub with its own mutex that the
// sinks hold strongly, so a frame thread never keeps the room itself alive. destroy() waits for the
// media callbacks already running on other threads, so after it returns no listener runs.
//
// Thread-safe: every operation takes the platform lock (recursive) itself; lock order is platform
// lock, then the hub's lock, then the message queue's lock. Owned by the RTC manager (shared, so
// that queued jobs hold it weakly). After destroy() returns no listener is called again.
class AgoraRtcRoom final : public RtcRoom, public std::enable_shared_from_this<AgoraRtcRoom> {
 public:
  static std::shared_ptr<AgoraRtcRoom> create(std::shared_ptr<AgoraRtcRoomPlatform> platform, std::string roomID,
                                              RtcRuntime runtime);
  ~AgoraRtcRoom() override;

  void join(const RoomJoinConfiguration& configuration) override;
  void setEventListener(EventListener listener) override;
  void publishLocalVideo(bool publish) override;
  void publishLocalAudio(bool publish) override;
  void subscribeRemoteVideo(const std::string& userID, bool subscribe) override;
  void subscribeRemoteAudio(const std::string& userID, bool subscribe) override;
  void setRemoteAudioVolume(int volume, const std::string& userID) override;
  void setRemoteVideoFrameListener(VideoFrameListener listener, const std::string& userID) override;
  void setRemoteAudioFrameListener(AudioFrameListener listener, const std::string& userID) override;
  std::shared_ptr<RtcMessageTask> sendMessage(std::string_view message, bool reportFailure,
                                              const std::optional<std::string>& replacingPendingMessage) override;
  void discardPendingMessages(const std::optional<std::string>& key) override;
  boost::asio::awaitable<void> awaitPendingMessages() override;
  void destroy() override;

  // Read by the platform under its lock.
  const std::string& roomID() const { return roomID_; }
  bool isClosed() const;
  bool isJoined() const;
  RtcConnection connection() const;

 private:
  using BridgeEvent = RtcRoomEventBridge::Event;

  // What the engine's media threads and the event queue read without the platform lock. Media
  // callbacks that took a listener are counted until they return, so that destroy() can wait for
  // them. Frame listeners are shared and never changed once installed: a media call takes a reference
  // under the lock and calls it outside, so no frame copies a listener.
  struct CallbackHub {
    std::mutex lock;
    std::condition_variable idle;
    bool isClosed = false;
    bool isJoined = false;
    EventListener listener;
    std::map<RtcUid, std::shared_ptr<const VideoFrameListener>> frameListeners;
    std::map<RtcUid, std::shared_ptr<const AudioFrameListener>> audioListeners;
    // One entry per running media call; kept short by leave(), so its capacity is reused per frame.
    std::vector<std::thread::id> mediaCallsInFlight;

    EventListener currentListener();
    // Caller holds `lock`.
    bool acceptsMedia(const std::string& channelId, const std::string& roomID) const {
      return !isClosed && isJoined && channelId == roomID;
    }
    // Ends a counted media call of this thread.
    void leave();
    // Ends the counted call of this thread when the listener returns or throws: a call left counted
    // would hold destroy() for ever.
    struct CountedCall {
      explicit CountedCall(CallbackHub& hub) : hub(hub) {}
      ~CountedCall() { hub.leave(); }
      CountedCall(const CountedCall&) = delete;
      CountedCall& operator=(const CountedCall&) = delete;
      CallbackHub& hub;
    };
    // Closes the hub and waits for media calls of other threads; caller does not hold `lock`.
    void close();
  };

  AgoraRtcRoom(std::shared_ptr<AgoraRtcRoomPlatform> platform, std::string roomID, RtcRuntime runtime);

  // On the event queue.
  void runEvent(const BridgeEvent& event);
  // The rest: caller holds the platform lock.
  std::vector<RtcRoomEvent> handle(const BridgeEvent& event);
  void prepareJoinedRoom(RtcUid uid);
  std::vector<RtcRoomEvent> publicationEvents(RtcUid uid);
  void resolveAccount(RtcUid uid);
  RtcUid resolveUID(const std::string& account);
  void requireJoined() const;
  void sendPacket(const RtcPacket& packet);

  const std::shared_ptr<AgoraRtcRoomPlatform> platform_;
  const std::string roomID_;
  const RtcRuntime runtime_;
  const orvina::platform::Strand eventQueue_;
  const std::shared_ptr<CallbackHub> hub_ = std::make_shared<CallbackHub>();

  RtcConnection connection_;
  std::shared_ptr<RtcRoomEventBridge> bridge_;
  std::shared_ptr<RtcRemoteVideoSink> videoSink_;
  std::shared_ptr<RtcRemoteAudioSink> audioSink_;
  std::map<RtcUid, std::string> accounts_;
  std::map<RtcUid, bool> publications_;
  int dataStreamID_ = 0;
  std::unique_ptr<RtcMessageQueue> sender_;
  std::optional<std::string> account_;
  bool isJoined_ = false;
  bool isClosed_ = false;
};

}  // namespace quva

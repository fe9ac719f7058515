/*
 * Carries one RTC channel from join to leave, publishing and subscribing streams and sending
 * messages over a data stream. Engine events pass through a bridge to a strand, are turned into
 * room events under the platform lock, and reach the listener after that lock is released. Remote
 * frames skip the strand: the sinks find a listener in the shared callback hub and call it on the
 * delivering thread. join() only requests the connection; publishing, subscribing and sending work
 * once the joined event has set up the data stream and message queue. destroy() closes the hub
 * before it takes the platform lock and leaves the channel.
 */
#include "QuvaSDK/Foundation/RTC/AgoraRtcRoom.h"

#include "Platform/Async/Cancellation.h"
#include "Platform/Overloaded.h"
#include "QuvaSDK/Foundation/RTC/RtcMessageCodec.h"
#include "QuvaSDK/Foundation/RTC/RtcResultCheck.h"
#include "QuvaSDK/Foundation/RTC/RtcStatsLogger.h"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>

namespace quva {

namespace asio = boost::asio;

namespace {

QuvaError rtcError(std::string message) { return QuvaError(QuvaErrorCode::rtcError, std::move(message)); }

}  // namespace

// Hands out a copy so that the listener runs without the hub's lock and may call back into the
// room. close() waits for media calls, not for a copy already handed out here.
RtcRoom::EventListener AgoraRtcRoom::CallbackHub::currentListener() {
  std::lock_guard guard(lock);
  return isClosed ? EventListener{} : listener;
}

void AgoraRtcRoom::CallbackHub::leave() {
  {
    std::lock_guard guard(lock);
    // The calling thread added its id before the media call, so the search finds one. The last
    // entry fills the gap, as order does not matter: when A leaves [A, B, C], [C, B] remains. Only
    // one entry goes, even if the same thread is listed twice.
    const auto entry = std::find(mediaCallsInFlight.begin(), mediaCallsInFlight.end(), std::this_thread::get_id());
    *entry = mediaCallsInFlight.back();
    mediaCallsInFlight.pop_back();
  }
  idle.notify_all();
}

void AgoraRtcRoom::CallbackHub::close() {
  std::unique_lock guard(lock);
  isClosed = true;
  listener = {};
  // A media call in progress holds its own shared pointer to its listener, so clearing the maps
  // does not destroy a function that is still running.
  frameListeners.clear();
  audioListeners.clear();
  // A listener that destroys the room from inside its own media callback does not wait for itself.
  const auto self = std::this_thread::get_id();
  // With calls from threads A and B in flight, a close on A returns once B has left. No new calls
  // can join, since the listeners were removed under this same lock.
  idle.wait(guard, [&] {
    return std::all_of(mediaCallsInFlight.begin(), mediaCallsInFlight.end(), [&](auto id) { return id == self; });
  });
}

// The room must be owned by a shared pointer, because join() and prepareJoinedRoom() take weak
// pointers to it for their callbacks.
std::shared_ptr<AgoraRtcRoom> AgoraRtcRoom::create(std::shared_ptr<AgoraRtcRoomPlatform> platform, std::string roomID,
                                                   RtcRuntime runtime) {
  return std::shared_ptr<AgoraRtcRoom>(new AgoraRtcRoom(std::move(platform), std::move(roomID), std::move(runtime)));
}

// The strand runs posted events one at a time and in order, even when several threads serve the
// executor. The connection has only its channel name for now; the local uid follows with the
// joined event.
AgoraRtcRoom::AgoraRtcRoom(std::shared_ptr<AgoraRtcRoomPlatform> platform, std::string roomID, RtcRuntime runtime)
    : platform_(std::move(platform)),
      roomID_(std::move(roomID)),
      runtime_(std::move(runtime)),
      eventQueue_(asio::make_strand(runtime_.executor)) {
  connection_.channelId = roomID_;
}

// A room dropped without destroy() still leaves the channel, so the engine never calls into a
// connection nobody owns.
AgoraRtcRoom::~AgoraRtcRoom() { destroy(); }

bool AgoraRtcRoom::isClosed() const {
  std::lock_guard guard(platform_->lock());
  return isClosed_;
}

bool AgoraRtcRoom::isJoined() const {
  std::lock_guard guard(platform_->lock());
  return isJoined_;
}

RtcConnection AgoraRtcRoom::connection() const {
  std::lock_guard guard(platform_->lock());
  return connection_;
}

// Callers hold the platform lock through this check and the engine call after it, so destroy()
// cannot close the room in between.
void AgoraRtcRoom::requireJoined() const {
  if (isClosed_ || !isJoined_) throw rtcError("RTC room is not joined");
}

void AgoraRtcRoom::join(const RoomJoinConfiguration& configuration) {
  std::lock_guard guard(platform_->lock());
  // The account is set once and never cleared, so a room allows a single join attempt. After a
  // failed one, a new room is needed.
  if (isClosed_ || account_ || configuration.roomID != roomID_) throw rtcError("RTC room cannot be joined");
  account_ = configuration.userAccount;

  // The room owns the bridge, so the bridge refers back weakly to avoid a cycle. Posting to the
  // strand also keeps the engine's thread from waiting for the platform lock.
  bridge_ = std::make_shared<RtcRoomEventBridge>(
      [weak = weak_from_this(), queue = eventQueue_](BridgeEvent event) {
        asio::post(queue, [weak, event = std::move(event)] {
          if (const auto self = weak.lock()) self->runEvent(event);
        });
      });
  // Captures the hub and the room id, not the room, so a late frame still finds valid state while
  // the room is being destroyed.
  videoSink_ = std::make_shared<RtcRemoteVideoSink>(
      [hub = hub_, roomID = roomID_](RtcUid uid, const std::string& channelId, const RealtimeVideoFrame& frame) {
        std::shared_ptr<const VideoFrameListener> listener;
        {
          std::lock_guard hubGuard(hub->lock);
          const auto it = hub->frameListeners.find(uid);
          if (!hub->acceptsMedia(channelId, roomID) || it == hub->frameListeners.end()) return;
          listener = it->second;
          // Added under the same lock as the lookup: close() has either removed the listener
          // already, or sees this id and waits for the call.
          hub->mediaCallsInFlight.push_back(std::this_thread::get_id());
        }
        const CallbackHub::CountedCall counted(*hub);
        (*listener)(frame);
      });
  audioSink_ = std::make_shared<RtcRemoteAudioSink>(
      [hub = hub_, roomID = roomID_](RtcUid uid, const std::string& channelId) -> RtcRemoteAudioSink::Listener {
        {
          std::lock_guard hubGuard(hub->lock);
          // An empty answer means that nobody listens to this user, so no per-frame listener is
          // built.
          if (!hub->acceptsMedia(channelId, roomID) || !hub->audioListeners.contains(uid)) return {};
        }
        // Looked up again, and counted, when the sink calls it.
        return [hub, roomID, uid, channelId](const RtcRemoteAudioFrame& frame) {
          std::shared_ptr<const AudioFrameListener> listener;
          {
            std::lock_guard hubGuard(hub->lock);
            const auto it = hub->audioListeners.find(uid);
            if (!hub->acceptsMedia(channelId, roomID) || it == hub->audioListeners.end()) return;
            listener = it->second;
            hub->mediaCallsInFlight.push_back(std::this_thread::get_id());
          }
          const CallbackHub::CountedCall counted(*hub);
          (*listener)(frame);
        };
      });

  auto& engine = platform_->roomEngine();
  // Asks for 480 samples at 48000 per second, which makes frames of 10 ms.
  checkResult(engine.setPlaybackAudioFrameBeforeMixingParameters(48000, 1, 480), "configureRemoteAudioFrames");
  if (!engine.setAudioFrameDelegate(audioSink_)) throw rtcError("Failed to register RTC audio frame observer");
  // Joins with nothing published and nothing subscribed; the publish and subscribe methods switch
  // on each stream later.
  const RtcChannelMediaOptions options{.channelProfile = RtcChannelProfile::liveBroadcasting,
                                       .clientRoleType = RtcClientRole::broadcaster,
                                       .publishCameraTrack = false,
                                       .publishCustomVideoTrack = false,
                                       .publishMicrophoneTrack = false,
                                       .publishCustomAudioTrack = false,
                                       .autoSubscribeAudio = false,
                                       .autoSubscribeVideo = false};
  // Success here only means that the request was accepted. If it throws, the account remains set,
  // so destroy() still detaches the observers and leaves the channel.
  checkResult(engine.joinChannelEx(configuration.token, roomID_, configuration.userAccount, bridge_, options),
              "joinChannelEx");
}

void AgoraRtcRoom::setEventListener(EventListener listener) {
  std::lock_guard guard(hub_->lock);
  // A closed hub keeps no listener, so one set too late does not stay alive along with its
  // captures.
  hub_->listener = hub_->isClosed ? EventListener{} : std::move(listener);
}

void AgoraRtcRoom::publishLocalVideo(bool publish) {
  std::lock_guard guard(platform_->lock());
  requireJoined();
  // At most one video track is published: with the camera in use it is the camera track, otherwise
  // the custom one. With publish false both are off.
  const bool camera = publish && platform_->usesCameraTrack();
  const RtcChannelMediaOptions options{.publishCameraTrack = camera,
                                       .publishCustomVideoTrack = publish && !camera,
                                       .customVideoTrackId = 0};
  checkResult(platform_->roomEngine().updateChannelEx(options, connection_), "publishLocalVideo");
  // A configuration applied before the join went to the engine's default, not to this connection,
  // so it is sent again now.
  if (publish) platform_->reapplyVideoConfiguration();
}

void AgoraRtcRoom::publishLocalAudio(bool publish) {
  std::lock_guard guard(platform_->lock());
  requireJoined();
  // A custom track takes the place of the microphone. With track 7 present, publishing turns the
  // microphone off and custom track 7 on; without one, only the microphone is published.
  const auto track = platform_->audioTrackID();
  RtcChannelMediaOptions options{.publishMicrophoneTrack = publish && !track,
                                 .publishCustomAudioTrack = publish && track.has_value()};
  if (track) options.publishCustomAudioTrackId = *track;
  checkResult(platform_->roomEngine().updateChannelEx(options, connection_), "publishLocalAudio");
}

void AgoraRtcRoom::subscribeRemoteVideo(const std::string& userID, bool subscribe) {
  std::lock_guard guard(platform_->lock());
  requireJoined();
  const auto uid = resolveUID(userID);
  // The engine's call mutes rather than subscribes, hence the inverted flag.
  checkResult(platform_->roomEngine().muteRemoteVideoStreamEx(uid, !subscribe, connection_), "subscribeRemoteVideo");
}

void AgoraRtcRoom::subscribeRemoteAudio(const std::string& userID, bool subscribe) {
  std::lock_guard guard(platform_->lock());
  requireJoined();
  const auto uid = resolveUID(userID);
  checkResult(platform_->roomEngine().muteRemoteAudioStreamEx(uid, !subscribe, connection_), "subscribeRemoteAudio");
}

void AgoraRtcRoom::setRemoteAudioVolume(int volume, const std::string& userID) {
  std::lock_guard guard(platform_->lock());
  requireJoined();
  // Throws when the account cannot be matched to a uid, so the engine is not called for an unknown
  // user.
  const auto uid = resolveUID(userID);
  checkResult(platform_->roomEngine().adjustUserPlaybackSignalVolumeEx(uid, volume, connection_),
              "setRemoteAudioVolume");
}

void AgoraRtcRoom::setRemoteVideoFrameListener(VideoFrameListener listener, const std::string& userID) {
  std::lock_guard guard(platform_->lock());
  requireJoined();
  const auto uid = resolveUID(userID);
  // The video observer is needed only once somebody listens, so it is registered here and not in
  // join(). Removing a listener skips this step.
  if (listener && (!videoSink_ || !platform_->setRemoteVideoSink(videoSink_))) {
    throw rtcError("Failed to register RTC video frame observer");
  }
  std::lock_guard hubGuard(hub_->lock);
  if (hub_->isClosed || !listener) {
    hub_->frameListeners.erase(uid);
  } else {
    // Replaces an earlier listener for the same user. A call already running keeps the old one
    // through its shared pointer.
    hub_->frameListeners.insert_or_assign(uid, std::make_shared<const VideoFrameListener>(std::move(listener)));
  }
}

void AgoraRtcRoom::setRemoteAudioFrameListener(AudioFrameListener listener, const std::string& userID) {
  std::lock_guard guard(platform_->lock());
  requireJoined();
  const auto uid = resolveUID(userID);
  // No registration is needed as for video, because join() has already installed the audio sink.
  // The hub's lock comes after the platform lock, as the lock order demands.
  std::lock_guard hubGuard(hub_->lock);
  if (hub_->isClosed || !listener) {
    hub_->audioListeners.erase(uid);
  } else {
    hub_->audioListeners.insert_or_assign(uid, std::make_shared<const AudioFrameListener>(std::move(listener)));
  }
}

std::shared_ptr<RtcMessageTask> AgoraRtcRoom::sendMessage(std::string_view message, bool reportFailure,
                                                          const std::optional<std::string>& replacingPendingMessage) {
  std::lock_guard guard(platform_->lock());
  requireJoined();
  if (!sender_) throw rtcError("RTC signaling is unavailable");
  // This only queues the message; packets go out later through sendPacket, so returning from here
  // does not mean that anything was sent.
  return sender_->enqueue(RtcMessageCodec::encode(message), reportFailure, replacingPendingMessage);
}

void AgoraRtcRoom::discardPendingMessages(const std::optional<std::string>& key) {
  std::lock_guard guard(platform_->lock());
  // Does not require a joined room: without a queue there is nothing to discard.
  if (sender_) sender_->discardPendingMessages(key);
}

asio::awaitable<void> AgoraRtcRoom::awaitPendingMessages() {
  std::shared_ptr<RtcMessageTask> last;
  {
    std::lock_guard guard(platform_->lock());
    requireJoined();
    if (!sender_) co_return;
    // Only the last task at this moment is waited for; messages queued afterwards do not extend
    // the wait. The scope releases the lock before suspending, because sendPacket needs it to
    // finish the pending work.
    last = sender_->lastTask();
  }
  if (last) co_await RtcMessageQueue::waitForCompletion(std::move(last));
}

void AgoraRtcRoom::destroy() {
  // Must come before the platform lock: a media listener still running may itself be waiting for
  // that lock, and close() waits for the listener.
  hub_->close();
  std::lock_guard guard(platform_->lock());
  // The destructor calls this again after an explicit destroy(), and the second call ends here.
  if (isClosed_) return;
  isClosed_ = true;
  isJoined_ = false;
  if (sender_) {
    sender_->close();
    sender_.reset();
  }
  accounts_.clear();
  publications_.clear();
  // Without a join attempt no observer was installed and there is no channel to leave.
  if (account_) {
    platform_->setRemoteVideoSink(nullptr);
    auto& engine = platform_->roomEngine();
    engine.setAudioFrameDelegate(nullptr);
    // The result is not checked, because teardown must run to its end and is also called from the
    // destructor, which must not throw.
    engine.leaveChannelEx(roomID_, *account_);
  }
  bridge_.reset();
  videoSink_.reset();
  audioSink_.reset();
}

// Event handling.

void AgoraRtcRoom::runEvent(const BridgeEvent& event) {
  std::vector<RtcRoomEvent> events;
  {
    std::lock_guard guard(platform_->lock());
    events = handle(event);
  }
  // The listener is fetched anew for each event, so if it destroys the room while handling the
  // first, the remaining ones are not delivered.
  for (const auto& roomEvent : events) {
    if (const auto listener = hub_->currentListener()) listener(roomEvent);
  }
}

std::vector<RtcRoomEvent> AgoraRtcRoom::handle(const BridgeEvent& event) {
  // Events posted before destroy() can still arrive after it; they are dropped here.
  if (isClosed_) return {};
  return std::visit(
      orvina::Overloaded{
          [&](const RtcRoomEventBridge::Joined& joined) -> std::vector<RtcRoomEvent> {
            // A repeated joined event would otherwise create a second data stream and replace the
            // message queue.
            if (isJoined_) return {};
            try {
              prepareJoinedRoom(joined.uid);
            } catch (...) {
              return {RtcRoomEvent{RtcRoomEvent::Failure{QuvaError::from(std::current_exception())}}};
            }
            std::vector<RtcRoomEvent> events{RtcRoomEvent{RtcRoomEvent::Joined{}}};
            // Publications that came before the join were stored without being reported. They are
            // reported now, after the joined event, for users whose account is known.
            for (const auto& [uid, published] : publications_) {
              for (auto& publication : publicationEvents(uid)) events.push_back(std::move(publication));
            }
            return events;
          },
          [&](const RtcRoomEventBridge::Account& account) {
            // Account and publication may arrive in either order. If uid 5 published first,
            // nothing was reported then; its account completes the pair and the publication goes
            // out now.
            accounts_.insert_or_assign(account.uid, account.account);
            return publicationEvents(account.uid);
          },
          [&](const RtcRoomEventBridge::Publication& publication) {
            publications_.insert_or_assign(publication.uid, publication.published);
            resolveAccount(publication.uid);
            return publicationEvents(publication.uid);
          },
          [&](const RtcRoomEventBridge::UserJoined& user) {
            resolveAccount(user.uid);
            return publicationEvents(user.uid);
          },
          [&](const RtcRoomEventBridge::Failure& failure) -> std::vector<RtcRoomEvent> {
            return {RtcRoomEvent{RtcRoomEvent::Failure{rtcError(failure.message)}}};
          },
          [&](const RtcRoomEventBridge::Quality& quality) -> std::vector<RtcRoomEvent> {
            return {RtcRoomEvent{RtcRoomEvent::Quality{quality.uplink, quality.downlink}}};
          },
          [&](const RtcRoomEventBridge::LocalStats& stats) {
            RtcStatsLogger::logUplinkVideoStatistics(stats.statistics);
            std::vector<RtcRoomEvent> events{RtcRoomEvent{RtcRoomEvent::UplinkStatistics{stats.statistics}}};
            // Other adaptation values yield the statistics alone.
            if (stats.adaptation == RtcQualityAdaptIndication::upBandwidth ||
                stats.adaptation == RtcQualityAdaptIndication::downBandwidth) {
              events.push_back(RtcRoomEvent{RtcRoomEvent::Performance{
                  stats.adaptation == RtcQualityAdaptIndication::downBandwidth, stats.encodedWidth,
                  stats.encodedHeight, stats.encoderOutputFrameRate}});
            }
            return events;
          },
          [&](const RtcRoomEventBridge::RemoteStats& stats) -> std::vector<RtcRoomEvent> {
            resolveAccount(stats.uid);
            const auto account = accounts_.find(stats.uid);
            // Statistics are reported under the user's account, so those of a uid whose account is
            // still unknown are dropped.
            if (account == accounts_.end()) return {};
            auto statistics = stats.statistics;
            statistics.userID = account->second;
            RtcStatsLogger::logDownlinkVideoStatistics(statistics);
            return {RtcRoomEvent{RtcRoomEvent::DownlinkStatistics{std::move(statistics)}}};
          },
      },
      event);
}

void AgoraRtcRoom::prepareJoinedRoom(RtcUid uid) {
  // Set first, because every later call on this connection, starting with the data stream below,
  // identifies the local user by it.
  connection_.localUid = uid;
  int streamID = 0;
  checkResult(platform_->roomEngine().createDataStreamEx(streamID, RtcDataStreamConfig{.ordered = true,
                                                                                       .syncWithAudio = false},
                                                         connection_),
              "createDataStreamEx");
  dataStreamID_ = streamID;
  const std::weak_ptr<AgoraRtcRoom> weak = weak_from_this();
  sender_ = std::make_unique<RtcMessageQueue>(
      runtime_.executor,
      [weak](const RtcPacket& packet) {
        const auto self = weak.lock();
        // The queue can outlive the room briefly; a vanished room counts as cancellation, not as a
        // send failure.
        if (!self) orvina::platform::throwCancelled();
        self->sendPacket(packet);
      },
      [hub = hub_](const QuvaError& error) {
        if (const auto listener = hub->currentListener()) listener(RtcRoomEvent{RtcRoomEvent::Failure{error}});
      },
      *runtime_.clock, *runtime_.sleeper);
  // Set after the data stream and the queue exist, so whatever passes requireJoined() can rely on
  // both. If creating the stream throws, the room stays unjoined and the listener gets the
  // failure.
  isJoined_ = true;
  std::lock_guard hubGuard(hub_->lock);
  // destroy() closes the hub before it takes the platform lock, so the hub may already be closed
  // while this runs.
  if (!hub_->isClosed) hub_->isJoined = true;
}

void AgoraRtcRoom::sendPacket(const RtcPacket& packet) {
  // The message queue calls this without the lock, and the room may have closed since the message
  // was queued, so the state is checked again.
  std::lock_guard guard(platform_->lock());
  requireJoined();
  checkResult(platform_->roomEngine().sendStreamMessageEx(dataStreamID_, packet, connection_), "sendStreamMessageEx");
}

std::vector<RtcRoomEvent> AgoraRtcRoom::publicationEvents(RtcUid uid) {
  const auto publication = publications_.find(uid);
  const auto account = accounts_.find(uid);
  // Reports only when the room is joined and both the account and the publication state are known;
  // whichever arrives last triggers the report.
  if (publication == publications_.end() || !isJoined_ || account == accounts_.end()) return {};
  return {RtcRoomEvent{RtcRoomEvent::Publication{account->second, publication->second}}};
}

void AgoraRtcRoom::resolveAccount(RtcUid uid) {
  if (accounts_.contains(uid)) return;
  // An empty account is not stored, so the next event for this uid asks the engine again.
  if (const auto info = platform_->roomEngine().getUserInfoByUidEx(uid, connection_); info && !info->userAccount.empty()) {
    accounts_.insert_or_assign(uid, info->userAccount);
  }
}

RtcUid AgoraRtcRoom::resolveUID(const std::string& account) {
  // Known accounts are searched first, which saves an engine query. A uid found through the engine
  // is stored, so later events from that user can also be matched.
  for (const auto& [uid, known] : accounts_) {
    if (known == account) return uid;
  }
  const auto info = platform_->roomEngine().getUserInfoByUserAccountEx(account, connection_);
  if (!info) throw rtcError("RTC user account is not available: " + account);
  accounts_.insert_or_assign(info->uid, account);
  return info->uid;
}

}  // namespace quva

/*
 * Connects a channel to the hub and turns what arrives on that connection into delegate events and
 * observer calls. Data flows from connect to connected, which starts the link and sends the join,
 * and then through received: control messages update the channel and queue events, while audio and
 * video are checked, accounted and posted to their own workers. Work that was waiting finds its
 * channel again by id and generation under the engine's mutex, since the channel may have gone
 * meanwhile. Observers are called with that mutex released. A refusal, connect error or closed
 * link ends in fail, which erases the channel.
 */
#include "Platform/RtcLoopback/LoopbackEngineState.h"

#include <boost/asio/post.hpp>

namespace orvina::platform::rtc_loopback {

// Expects the channel's entry to be in the map already. Outcomes are handled in connected, except
// a socket that cannot be created, which fails the channel right here.
void EngineAccess::connect(LoopbackRtcEngine& engine, std::string channelId, std::uint64_t generation) {
  auto& state = *engine.state_;
  const auto endpoint = parseAddress(state.options.hubAddress);
  // Shared because the completion handler has to own the socket while the connect is pending and
  // must also be copyable for the post below; a tcp::socket can only be moved.
  std::shared_ptr<tcp::socket> socket;
  try {
    socket = std::make_shared<tcp::socket>(state.network->io);
  } catch (const std::exception&) {
    // No descriptor left for the socket's machinery ("Too many open files"): a failed join like any
    // other, reported to the channel's delegate; nothing may escape the network thread's loop.
    std::lock_guard guard(state.mutex);
    const auto it = state.channels.find(channelId);
    if (!state.destroyed && it != state.channels.end() && it->second.generation == generation) {
      fail(engine, it->second, RefusalReason::rejected);
    }
    return;
  }
  auto onConnected = [weak = engine.weak_from_this(), socket, channelId,
                      generation](const boost::system::error_code& error) {
    if (const auto self = weak.lock()) connected(*self, channelId, generation, error, std::move(*socket));
  };
  // An unusable address takes the same path as a failed connect: connected runs from the network
  // loop with an error and fails the channel there.
  if (!endpoint) {
    asio::post(state.network->io, [onConnected] { onConnected(asio::error::invalid_argument); });
    return;
  }
  socket->async_connect(*endpoint, onConnected);
}

void EngineAccess::connected(LoopbackRtcEngine& engine, const std::string& channelId, std::uint64_t generation,
                             const boost::system::error_code& error, tcp::socket socket) {
  auto& state = *engine.state_;
  std::lock_guard guard(state.mutex);
  const auto it = state.channels.find(channelId);
  // A late completion must not touch an entry it was not started for. With generation 3 captured
  // and 4 now in the map it returns here, and the socket parameter closes as it is destroyed.
  if (state.destroyed || it == state.channels.end() || it->second.generation != generation) return;
  auto& channel = it->second;
  if (error) {
    fail(engine, channel, RefusalReason::rejected);
    return;
  }
  channel.link = std::make_shared<LoopbackLink>(std::move(socket), kMaxQueuedBytesPerLink);
  // The link belongs to the channel, which belongs to the engine's state, so callbacks holding the
  // engine strongly would form a cycle and keep it alive for good.
  const auto weak = engine.weak_from_this();
  // The mutex is held here and both callbacks lock it, so start must not invoke them before it
  // returns.
  channel.link->start(
      [weak, channelId, generation](const Message& message, const LoopbackLink::Bytes& body) {
        if (const auto self = weak.lock()) received(*self, channelId, generation, message, body);
      },
      [weak, channelId, generation] {
        if (const auto self = weak.lock()) linkClosed(*self, channelId, generation);
      });
  // The exchange leaves the stored token empty once it is in the join. Unset options mean
  // different things by direction: a channel with none set publishes nothing but subscribes to
  // both audio and video.
  channel.link->send(std::make_shared<const std::vector<std::uint8_t>>(encodeJoin(
                         {state.config.appId, channel.channelId, channel.userAccount, std::exchange(channel.token, {}),
                          channel.publishesAnyVideo(), channel.publishesAudio(),
                          channel.options.autoSubscribeVideo.value_or(true),
                          channel.options.autoSubscribeAudio.value_or(true)})),
                     false);
}

// The channel reference is dangling once this returns, so callers must leave without touching it
// again.
void EngineAccess::fail(LoopbackRtcEngine& engine, Channel& channel, RefusalReason reason) {
  auto& state = *engine.state_;
  if (channel.link) channel.link->close();
  // Sent through postDelegateEvent because postChannelEvent drops its job once the channel has
  // been left, and the entry is erased just below.
  postDelegateEvent(engine, channel.delegate, [reason](RtcEngineDelegate& delegate) {
    delegate.onConnectionStateChanged(RtcConnectionState::failed, int(reason));
  });
  // Copied first because channel.channelId lives inside the very element that erase destroys.
  const auto id = channel.channelId;
  state.channels.erase(id);
}

void EngineAccess::linkClosed(LoopbackRtcEngine& engine, const std::string& channelId, std::uint64_t generation) {
  auto& state = *engine.state_;
  std::lock_guard guard(state.mutex);
  const auto it = state.channels.find(channelId);
  if (state.destroyed || it == state.channels.end() || it->second.generation != generation) return;
  fail(engine, it->second, RefusalReason::rejected);
}

void EngineAccess::received(LoopbackRtcEngine& engine, const std::string& channelId, std::uint64_t generation,
                            const Message& message, const LoopbackLink::Bytes& body) {
  auto& state = *engine.state_;
  // Media is handed on before the lock is taken: both handlers lock the same non-recursive mutex
  // themselves, so locking first would deadlock.
  if (message.type == MessageType::video) return receivedVideo(engine, channelId, generation, message, body);
  if (message.type == MessageType::audio) return receivedAudio(engine, channelId, generation, message, body);
  std::lock_guard guard(state.mutex);
  const auto it = state.channels.find(channelId);
  if (state.destroyed || it == state.channels.end() || it->second.generation != generation) return;
  auto& channel = it->second;
  switch (message.type) {
    case MessageType::joinReply:
      // Returning at once matters, as fail has already destroyed the channel that the lines below
      // would write to.
      if (message.joinReply.refusal != RefusalReason::none) return fail(engine, channel, message.joinReply.refusal);
      channel.joined = true;
      channel.localUid = message.joinReply.uid;
      // The job runs later on another thread without the mutex, so it carries copies. The elapsed
      // time is taken now, which keeps the wait in the event queue out of it.
      postChannelEvent(
          engine, channel,
          [id = channelId, uid = channel.localUid, elapsed = elapsedMs(state, channel)](RtcEngineDelegate& delegate) {
            delegate.onConnectionStateChanged(RtcConnectionState::connected, 0);
            delegate.onJoinChannelSuccess(id, uid, elapsed);
          });
      break;
    case MessageType::userJoined: {
      const auto& joined = message.userJoined;
      // A repeated announcement of the same uid reuses its entry: account and track flags are
      // replaced, while counts and the last sequence stay.
      auto& remote = channel.remotes[joined.uid];
      remote.account = joined.userAccount;
      remote.video = joined.video;
      remote.audio = joined.audio;
      postChannelEvent(engine, channel, [joined, elapsed = elapsedMs(state, channel)](RtcEngineDelegate& delegate) {
        delegate.onUserJoined(joined.uid, elapsed);
        delegate.onUserInfoUpdated(joined.uid, RtcUserInfo{joined.uid, joined.userAccount});
        if (joined.video) {
          delegate.onRemoteVideoStateChanged(joined.uid, RtcRemoteVideoState::starting,
                                             RtcRemoteVideoStateReason::remoteUnmuted, 0);
        }
      });
      break;
    }
    case MessageType::publication: {
      const auto remote = channel.remotes.find(message.publish.uid);
      if (remote == channel.remotes.end()) break;
      // Compared before the flags are overwritten. A publication that turns only audio off while
      // video stays on is stored but raises no event.
      const bool videoChanged = remote->second.video != message.publish.video;
      remote->second.video = message.publish.video;
      remote->second.audio = message.publish.audio;
      if (videoChanged) {
        postChannelEvent(engine, channel, [publish = message.publish](RtcEngineDelegate& delegate) {
          delegate.onRemoteVideoStateChanged(
              publish.uid, publish.video ? RtcRemoteVideoState::starting : RtcRemoteVideoState::stopped,
              publish.video ? RtcRemoteVideoStateReason::remoteUnmuted : RtcRemoteVideoStateReason::remoteMuted, 0);
        });
      }
      break;
    }
    case MessageType::userOffline: {
      const auto remote = channel.remotes.find(message.userOffline.uid);
      if (remote == channel.remotes.end()) break;
      // Read before the erase, so that the delegate can be told the video stopped before it hears
      // that the user went offline.
      const bool hadVideo = remote->second.video;
      channel.remotes.erase(remote);
      postChannelEvent(engine, channel, [offline = message.userOffline, hadVideo](RtcEngineDelegate& delegate) {
        if (hadVideo) {
          delegate.onRemoteVideoStateChanged(offline.uid, RtcRemoteVideoState::stopped,
                                             RtcRemoteVideoStateReason::remoteOffline, 0);
        }
        delegate.onUserOffline(offline.uid,
                               offline.dropped ? RtcUserOfflineReason::dropped : RtcUserOfflineReason::quit);
      });
      break;
    }
    case MessageType::tokenExpired:
      postChannelEvent(engine, channel, [](RtcEngineDelegate& delegate) { delegate.onRequestToken(); });
      break;
    case MessageType::data: {
      // Data from a sender that is not among the channel's remotes is dropped. For this message
      // type the header's width field carries the stream id, and the payload is copied so that the
      // queued job owns its bytes.
      if (!channel.remotes.contains(message.media.senderUid)) break;
      postChannelEvent(engine, channel,
                       [uid = message.media.senderUid, streamId = message.media.width,
                        data = std::vector<std::uint8_t>(message.payload.begin(), message.payload.end())](
                           RtcEngineDelegate& delegate) { delegate.onStreamMessage(uid, streamId, data); });
      break;
    }
    default:
      break;
  }
}

// Returns null for media that must not be delivered, such as that of an unknown sender. Otherwise
// the pointer leads into channel.remotes and may be used only while the caller still holds the
// mutex.
RemoteUser* EngineAccess::account(State& state, Channel& channel, const MediaHeader& header, std::size_t bytes) {
  const auto it = channel.remotes.find(header.senderUid);
  if (it == channel.remotes.end()) return nullptr;
  auto& remote = it->second;
  if (remote.lastSequence && header.sequence > *remote.lastSequence + 1) {
    remote.lost += header.sequence - *remote.lastSequence - 1;
  }
  if (remote.lastSequence && header.sequence <= *remote.lastSequence) return nullptr;  // never out of order
  remote.lastSequence = header.sequence;
  remote.bytes += bytes;
  // The send time is the peer's word: a sample outside [0, now] or older than kMaxDelaySample is
  // dropped, so neither the difference nor the sum can overflow.
  const auto now = nanoseconds(state.clock.now());
  // A packet sent at 5 ms and handled at 8 ms adds 3,000,000 ns and one sample. A rejected sample
  // skips only the delay figures; the packet itself is still delivered.
  if (header.sendTimeNs >= 0 && header.sendTimeNs <= now && now - header.sendTimeNs <= kMaxDelaySampleNs) {
    remote.delaySumNs += now - header.sendTimeNs;
    ++remote.delayCount;
  }
  return &remote;
}

// Asked when a queued job runs, not when the packet arrives, so a mute or leave in between still
// takes effect. The member pointers let audio and video share one check. The strong pointer
// returned keeps the observer alive after the mutex is released, so the caller can invoke it
// unlocked.
template <class Observer>
std::shared_ptr<Observer> EngineAccess::observerFor(State& state, const std::string& channelId,
                                                    std::uint64_t generation, RtcUid uid,
                                                    std::set<RtcUid> Channel::*muted,
                                                    std::weak_ptr<Observer> State::*observer) {
  std::lock_guard guard(state.mutex);
  const auto it = state.channels.find(channelId);
  if (state.destroyed || it == state.channels.end() || it->second.generation != generation ||
      (it->second.*muted).contains(uid)) {
    return nullptr;
  }
  return (state.*observer).lock();
}

void EngineAccess::receivedVideo(LoopbackRtcEngine& engine, const std::string& channelId, std::uint64_t generation,
                                 const Message& message, const LoopbackLink::Bytes& body) {
  auto& state = *engine.state_;
  const auto& header = message.media;
  // Checked before anything else looks at the pixels.
  if (header.width < 2 || header.height < 2 || header.width > kMaxPictureSide || header.height > kMaxPictureSide ||
      header.width % 2 != 0 || header.height % 2 != 0 ||
      std::int64_t(message.payload.size()) !=
          packedByteCount(PixelFormat::nv12VideoRange, header.width, header.height)) {
    return;
  }
  {
    std::lock_guard guard(state.mutex);
    const auto it = state.channels.find(channelId);
    if (state.destroyed || it == state.channels.end() || it->second.generation != generation) return;
    // Accounting comes before the mute check, so a muted user's bytes and delays are still counted
    // although the picture goes no further.
    auto* remote = account(state, it->second, header, message.payload.size());
    if (!remote || it->second.mutedVideo.contains(header.senderUid)) return;
    remote->width = header.width;
    remote->height = header.height;
    // The count covers waiting jobs, not the one running, since a job lowers it before calling the
    // observer. With one picture being rendered and eight queued, the next is dropped and counted
    // as lost rather than in frames.
    if (state.pendingVideo.load() >= kMaxPendingVideoFrames) {
      ++remote->lost;
      return;
    }
    ++remote->frames;
  }
  const auto layout = packedLayout(PixelFormat::nv12VideoRange, header.width, header.height);
  // The body is passed along with the payload pointer because the picture is used on the video
  // thread after this call has returned.
  auto picture =
      PixelBuffer::wrap(PixelFormat::nv12VideoRange, header.width, header.height,
                        ByteBuffer(body, message.payload.data(), message.payload.size()), {layout[0], layout[1]});
  // Raised before the post, so the job cannot lower the count first. The limit was checked earlier
  // without reserving a place, which holds only while a single thread does the raising.
  ++state.pendingVideo;
  asio::post(state.video->io, [weak = engine.weak_from_this(), channelId, generation, uid = header.senderUid,
                               frame = RtcOutputVideoFrame{std::move(picture), header.presentationNs / 1'000'000}] {
    const auto self = weak.lock();
    if (!self) return;
    auto& live = *self->state_;
    --live.pendingVideo;
    const auto observer = observerFor(live, channelId, generation, uid, &Channel::mutedVideo, &State::videoObserver);
    if (!observer) return;
    observer->onRenderVideoFrame(frame, uid, channelId);
    // The mutex was free during the observer call, so the channel and user are looked up afresh;
    // either may have left. Only pictures that reached an observer count as rendered.
    std::lock_guard guard(live.mutex);
    if (const auto it = live.channels.find(channelId); it != live.channels.end()) {
      if (const auto remote = it->second.remotes.find(uid); remote != it->second.remotes.end()) {
        ++remote->second.rendered;
      }
    }
  });
}

void EngineAccess::receivedAudio(LoopbackRtcEngine& engine, const std::string& channelId, std::uint64_t generation,
                                 const Message& message, const LoopbackLink::Bytes& body) {
  auto& state = *engine.state_;
  const auto& header = message.media;
  // Audio reuses the picture fields: width is the number of samples and height the sample rate. At
  // two bytes per sample, 480 samples must come with exactly 960 bytes.
  const auto samples = header.width;
  if (samples < 1 || samples > kMaxAudioSamples || header.height != kAudioSampleRate ||
      message.payload.size() != std::size_t(samples) * 2) {
    return;
  }
  {
    std::lock_guard guard(state.mutex);
    const auto it = state.channels.find(channelId);
    if (state.destroyed || it == state.channels.end() || it->second.generation != generation) return;
    // Zero bytes are passed, so the remote's byte count leaves audio out, though its delay samples
    // are still added.
    if (!account(state, it->second, header, 0) || it->second.mutedAudio.contains(header.senderUid)) return;
    // Unlike video, a packet dropped for a full queue is not added to the lost count.
    if (state.pendingAudio.load() >= kMaxPendingAudioFrames) return;
  }
  ++state.pendingAudio;
  RtcEngineAudioFrame frame{message.payload, samples, 2, 1, kAudioSampleRate, header.presentationNs / 1'000'000};
  // The body is captured beside the frame so that the received bytes stay alive until the observer
  // has returned.
  asio::post(state.audio->io, [weak = engine.weak_from_this(), channelId, generation, uid = header.senderUid, body,
                               frame] {
    const auto self = weak.lock();
    if (!self) return;
    auto& live = *self->state_;
    --live.pendingAudio;
    const auto observer = observerFor(live, channelId, generation, uid, &Channel::mutedAudio, &State::audioObserver);
    if (observer) observer->onPlaybackAudioFrameBeforeMixing(frame, channelId, uid);
  });
}

}  // namespace orvina::platform::rtc_loopback

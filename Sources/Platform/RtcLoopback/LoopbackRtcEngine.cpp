#include "Platform/RtcLoopback/LoopbackRtcEngine.h"

#include "Platform/Media/CameraDevices.h"
#include "Platform/Media/PixelOperations.h"
#include "Platform/Media/SyntheticCamera.h"
#include "Platform/RtcLoopback/LoopbackLink.h"
#include "Platform/RtcLoopback/LoopbackVideoShaper.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <charconv>
#include <cmath>
#include <deque>
#include <map>
#include <set>
#include <thread>

namespace orvina::platform::rtc_loopback {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace quva;
using namespace loopback_status;

namespace {

// Pending observer calls beyond which received media is dropped rather than queued.
constexpr int kMaxPendingVideoFrames = 8;
constexpr int kMaxPendingAudioFrames = 100;
constexpr std::size_t kMaxQueuedBytesPerLink = 32u * 1024 * 1024;
constexpr int kAudioSampleRate = 48000;

// One thread running one io_context, until stop().
struct Worker {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::thread thread;

  static std::shared_ptr<Worker> start() {
    auto worker = std::make_shared<Worker>();
    // The thread keeps its io_context alive even if it ends up detached (see stop()).
    worker->thread = std::thread([worker] { worker->io.run(); });
    return worker;
  }

  // Lets run() end once the queued work is done, and joins; on the worker's own thread (the engine
  // released from one of its callbacks) the thread is detached and finishes by itself.
  void stop() {
    guard.reset();
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
};

using Signal = std::shared_ptr<asio::cancellation_signal>;

// Cancels the coroutine bound to `signal`, which runs on `worker`. The coroutine resumes in a later
// handler and still reaches into the signal's slot then, so the signal is kept until after it: the
// engine may be gone by that time (released on one of its own threads).
void cancelOn(const std::shared_ptr<Worker>& worker, Signal signal) {
  asio::post(worker->io, [worker, signal = std::move(signal)]() mutable {
    signal->emit(asio::cancellation_type::terminal);
    asio::post(worker->io, [signal = std::move(signal)] {});
  });
}

struct RemoteUser {
  std::string account;
  bool video = false;
  bool audio = false;
  std::uint64_t frames = 0;
  std::uint64_t bytes = 0;
  std::uint64_t rendered = 0;
  std::uint64_t lost = 0;
  std::int64_t delaySumNs = 0;
  std::uint64_t delayCount = 0;
  std::optional<std::uint64_t> lastSequence;
  int width = 0;
  int height = 0;
};

struct Channel {
  std::uint64_t generation = 0;
  std::string channelId;
  std::string userAccount;
  std::string token;  // until it is sent with the join; never logged
  std::weak_ptr<RtcEngineDelegate> delegate;
  RtcChannelMediaOptions options;
  bool joined = false;
  RtcUid localUid = 0;
  Clock::TimePoint joinStarted;
  std::shared_ptr<LoopbackLink> link;
  std::map<RtcUid, RemoteUser> remotes;
  std::set<RtcUid> mutedVideo;
  std::set<RtcUid> mutedAudio;
  std::map<RtcUid, int> volumes;  // local playout only: observers always get the frames as sent
  std::optional<RtcVideoEncoderConfiguration> encoder;
  LoopbackVideoShaper shaper;
  std::set<int> dataStreams;
  std::deque<std::pair<Clock::TimePoint, std::size_t>> dataWindow;
  std::size_t dataWindowBytes = 0;
  std::uint64_t videoSequence = 0;
  std::uint64_t audioSequence = 0;
  std::uint64_t dataSequence = 0;
  std::uint64_t sentFrames = 0;
  std::uint64_t sentBytes = 0;
  std::uint64_t droppedFrames = 0;
  int sentWidth = 0;
  int sentHeight = 0;

  bool publishesVideo(bool cameraTrack) const {
    return cameraTrack ? options.publishCameraTrack.value_or(false) : options.publishCustomVideoTrack.value_or(false);
  }
  bool publishesAnyVideo() const { return publishesVideo(true) || publishesVideo(false); }
  bool publishesAudio() const {
    return options.publishMicrophoneTrack.value_or(false) || options.publishCustomAudioTrack.value_or(false);
  }
};

void merge(RtcChannelMediaOptions& into, const RtcChannelMediaOptions& from) {
  auto take = [](auto& target, const auto& source) {
    if (source) target = source;
  };
  take(into.channelProfile, from.channelProfile);
  take(into.clientRoleType, from.clientRoleType);
  take(into.publishCameraTrack, from.publishCameraTrack);
  take(into.publishCustomVideoTrack, from.publishCustomVideoTrack);
  take(into.publishMicrophoneTrack, from.publishMicrophoneTrack);
  take(into.publishCustomAudioTrack, from.publishCustomAudioTrack);
  take(into.autoSubscribeAudio, from.autoSubscribeAudio);
  take(into.autoSubscribeVideo, from.autoSubscribeVideo);
  take(into.customVideoTrackId, from.customVideoTrackId);
  take(into.publishCustomAudioTrackId, from.publishCustomAudioTrackId);
}

std::optional<tcp::endpoint> parseAddress(const std::string& address) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  boost::system::error_code error;
  const auto host = asio::ip::make_address(address.substr(0, colon), error);
  std::uint16_t port = 0;
  const auto digits = std::string_view(address).substr(colon + 1);
  const auto [end, parseError] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (error || parseError != std::errc{} || end != digits.data() + digits.size() || port == 0) return std::nullopt;
  return tcp::endpoint(host, port);
}

std::int64_t nanoseconds(Clock::TimePoint time) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

int perSecond(std::uint64_t count, double seconds) { return int(std::lround(double(count) / seconds)); }

RtcNetworkQuality qualityOf(std::uint64_t lost, std::uint64_t total, std::int64_t delayMs) {
  const double loss = total + lost == 0 ? 0.0 : double(lost) / double(total + lost);
  if (loss == 0 && delayMs < 100) return RtcNetworkQuality::excellent;
  if (loss < 0.05 && delayMs < 300) return RtcNetworkQuality::good;
  if (loss < 0.15) return RtcNetworkQuality::poor;
  if (loss < 0.3) return RtcNetworkQuality::bad;
  return RtcNetworkQuality::veryBad;
}

}  // namespace

struct LoopbackRtcEngine::State {
  State(const RtcEngineConfig& config, Options options, std::shared_ptr<RtcEngineDelegate> delegate)
      : config(config),
        options(std::move(options)),
        clock(this->options.clock ? *this->options.clock : SystemClock::shared()),
        sleeper(this->options.sleeper ? *this->options.sleeper : AsioSleeper::shared()),
        engineDelegate(delegate) {}

  const RtcEngineConfig config;
  const Options options;
  const Clock& clock;
  Sleeper& sleeper;
  std::shared_ptr<Worker> network;
  std::shared_ptr<Worker> events;
  std::shared_ptr<Worker> video;
  std::shared_ptr<Worker> audio;
  std::shared_ptr<Worker> capture;  // the camera, apart so that drawing never holds up the socket I/O
  std::atomic<int> pendingVideo{0};
  std::atomic<int> pendingAudio{0};
  // Emitted on the network thread; shared with the jobs that emit them, which may outlive the engine.
  std::shared_ptr<asio::cancellation_signal> statisticsStop = std::make_shared<asio::cancellation_signal>();
  std::shared_ptr<asio::cancellation_signal> cameraStop;  // emitted on the capture thread

  // The engine is called from the SDK's threads and from its own; the mutex is never held while a
  // delegate runs.
  std::mutex mutex;
  bool destroyed = false;
  std::weak_ptr<RtcEngineDelegate> engineDelegate;
  std::weak_ptr<RtcVideoFrameDelegate> videoObserver;
  std::weak_ptr<RtcAudioFrameDelegate> audioObserver;
  std::map<std::string, Channel> channels;
  std::uint64_t nextGeneration = 1;
  RtcVideoEncoderConfiguration encoder;
  bool localVideoEnabled = true;
  bool externalVideo = false;
  std::set<int> audioTracks;
  int nextAudioTrack = 1;
  int nextDataStream = 1;
  std::uint64_t capturedFrames = 0;
  std::uint64_t cameraGeneration = 0;
  bool cameraFirstFrame = false;
  Clock::TimePoint lastReport;

  Channel* find(const RtcConnection& connection) {
    const auto it = channels.find(connection.channelId);
    return it == channels.end() ? nullptr : &it->second;
  }

  void configureShaper(Channel& channel) {
    const auto& c = channel.encoder ? *channel.encoder : encoder;
    channel.shaper.configure(std::int32_t(c.width), std::int32_t(c.height), c.frameRate,
                             c.orientationMode == RtcOrientationMode::adaptive);
  }
};

// Reaches the engine's private parts from its posted jobs.
struct EngineAccess {
  using State = LoopbackRtcEngine::State;
  using DelegateJob = std::function<void(RtcEngineDelegate&)>;

  // Runs `job` on the events thread with the channel's delegate, unless by then the engine is
  // destroyed or the channel left.
  static void postChannelEvent(LoopbackRtcEngine& engine, const Channel& channel, DelegateJob job) {
    asio::post(engine.state_->events->io, [weak = engine.weak_from_this(), id = channel.channelId,
                                           generation = channel.generation, job = std::move(job)] {
      const auto self = weak.lock();
      if (!self) return;
      std::shared_ptr<RtcEngineDelegate> delegate;
      {
        std::lock_guard guard(self->state_->mutex);
        const auto it = self->state_->channels.find(id);
        if (self->state_->destroyed || it == self->state_->channels.end() || it->second.generation != generation) {
          return;
        }
        delegate = it->second.delegate.lock();
      }
      if (delegate) job(*delegate);
    });
  }

  // The same for a delegate whose channel is already gone (a refused join).
  static void postDelegateEvent(LoopbackRtcEngine& engine, std::weak_ptr<RtcEngineDelegate> target, DelegateJob job) {
    asio::post(engine.state_->events->io, [weak = engine.weak_from_this(), target = std::move(target),
                                           job = std::move(job)] {
      const auto self = weak.lock();
      if (!self) return;
      {
        std::lock_guard guard(self->state_->mutex);
        if (self->state_->destroyed) return;
      }
      if (const auto delegate = target.lock()) job(*delegate);
    });
  }

  static void postEngineEvent(LoopbackRtcEngine& engine, DelegateJob job) {
    postDelegateEvent(engine, engine.state_->engineDelegate, std::move(job));
  }

  static int elapsedMs(const State& state, const Channel& channel) {
    return int(std::chrono::duration_cast<std::chrono::milliseconds>(state.clock.now() - channel.joinStarted).count());
  }

  // Network thread.

  static void connect(LoopbackRtcEngine& engine, std::string channelId, std::uint64_t generation) {
    auto& state = *engine.state_;
    const auto endpoint = parseAddress(state.options.hubAddress);
    auto socket = std::make_shared<tcp::socket>(state.network->io);
    auto onConnected = [weak = engine.weak_from_this(), socket, channelId,
                        generation](const boost::system::error_code& error) {
      if (const auto self = weak.lock()) connected(*self, channelId, generation, error, std::move(*socket));
    };
    if (!endpoint) {
      asio::post(state.network->io, [onConnected] { onConnected(asio::error::invalid_argument); });
      return;
    }
    socket->async_connect(*endpoint, onConnected);
  }

  static void connected(LoopbackRtcEngine& engine, const std::string& channelId, std::uint64_t generation,
                        const boost::system::error_code& error, tcp::socket socket) {
    auto& state = *engine.state_;
    std::lock_guard guard(state.mutex);
    const auto it = state.channels.find(channelId);
    if (state.destroyed || it == state.channels.end() || it->second.generation != generation) return;
    auto& channel = it->second;
    if (error) {
      fail(engine, channel, RefusalReason::rejected);
      return;
    }
    channel.link = std::make_shared<LoopbackLink>(std::move(socket), kMaxQueuedBytesPerLink);
    const auto weak = engine.weak_from_this();
    channel.link->start(
        [weak, channelId, generation](const Message& message, const LoopbackLink::Bytes& body) {
          if (const auto self = weak.lock()) received(*self, channelId, generation, message, body);
        },
        [weak, channelId, generation] {
          if (const auto self = weak.lock()) linkClosed(*self, channelId, generation);
        });
    channel.link->send(std::make_shared<const std::vector<std::uint8_t>>(
                           encodeJoin({state.config.appId, channel.channelId, channel.userAccount,
                                       std::exchange(channel.token, {}), channel.publishesAnyVideo(),
                                       channel.publishesAudio()})),
                       false);
  }

  // Caller holds the mutex. Reports the failure and forgets the channel.
  static void fail(LoopbackRtcEngine& engine, Channel& channel, RefusalReason reason) {
    auto& state = *engine.state_;
    if (channel.link) channel.link->close();
    postDelegateEvent(engine, channel.delegate, [reason](RtcEngineDelegate& delegate) {
      delegate.onConnectionStateChanged(RtcConnectionState::failed, int(reason));
    });
    const auto id = channel.channelId;
    state.channels.erase(id);
  }

  static void linkClosed(LoopbackRtcEngine& engine, const std::string& channelId, std::uint64_t generation) {
    auto& state = *engine.state_;
    std::lock_guard guard(state.mutex);
    const auto it = state.channels.find(channelId);
    if (state.destroyed || it == state.channels.end() || it->second.generation != generation) return;
    fail(engine, it->second, RefusalReason::rejected);
  }

  static void received(LoopbackRtcEngine& engine, const std::string& channelId, std::uint64_t generation,
                       const Message& message, const LoopbackLink::Bytes& body) {
    auto& state = *engine.state_;
    if (message.type == MessageType::video) return receivedVideo(engine, channelId, generation, message, body);
    if (message.type == MessageType::audio) return receivedAudio(engine, channelId, generation, message, body);
    std::lock_guard guard(state.mutex);
    const auto it = state.channels.find(channelId);
    if (state.destroyed || it == state.channels.end() || it->second.generation != generation) return;
    auto& channel = it->second;
    switch (message.type) {
      case MessageType::joinReply:
        if (message.joinReply.refusal != RefusalReason::none) return fail(engine, channel, message.joinReply.refusal);
        channel.joined = true;
        channel.localUid = message.joinReply.uid;
        postChannelEvent(engine, channel, [id = channelId, uid = channel.localUid,
                                           elapsed = elapsedMs(state, channel)](RtcEngineDelegate& delegate) {
          delegate.onConnectionStateChanged(RtcConnectionState::connected, 0);
          delegate.onJoinChannelSuccess(id, uid, elapsed);
        });
        break;
      case MessageType::userJoined: {
        const auto& joined = message.userJoined;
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

  // Counts a received media packet; false when it is not to be delivered. Caller holds the mutex.
  static RemoteUser* account(State& state, Channel& channel, const MediaHeader& header, std::size_t bytes) {
    const auto it = channel.remotes.find(header.senderUid);
    if (it == channel.remotes.end()) return nullptr;
    auto& remote = it->second;
    if (remote.lastSequence && header.sequence > *remote.lastSequence + 1) {
      remote.lost += header.sequence - *remote.lastSequence - 1;
    }
    if (remote.lastSequence && header.sequence <= *remote.lastSequence) return nullptr;  // never out of order
    remote.lastSequence = header.sequence;
    remote.bytes += bytes;
    remote.delaySumNs += std::max<std::int64_t>(0, nanoseconds(state.clock.now()) - header.sendTimeNs);
    ++remote.delayCount;
    return &remote;
  }

  // The observer that may have a remote user's media now: none once the engine is destroyed, the
  // channel left or that user muted.
  template <class Observer>
  static std::shared_ptr<Observer> observerFor(State& state, const std::string& channelId, std::uint64_t generation,
                                               RtcUid uid, std::set<RtcUid> Channel::*muted,
                                               std::weak_ptr<Observer> State::*observer) {
    std::lock_guard guard(state.mutex);
    const auto it = state.channels.find(channelId);
    if (state.destroyed || it == state.channels.end() || it->second.generation != generation ||
        (it->second.*muted).contains(uid)) {
      return nullptr;
    }
    return (state.*observer).lock();
  }

  static void receivedVideo(LoopbackRtcEngine& engine, const std::string& channelId, std::uint64_t generation,
                            const Message& message, const LoopbackLink::Bytes& body) {
    auto& state = *engine.state_;
    const auto& header = message.media;
    // Checked before anything else looks at the pixels.
    if (header.width < 2 || header.height < 2 || header.width > kMaxPictureSide || header.height > kMaxPictureSide ||
        header.width % 2 != 0 || header.height % 2 != 0 ||
        std::int64_t(message.payload.size()) != packedByteCount(PixelFormat::nv12VideoRange, header.width, header.height)) {
      return;
    }
    {
      std::lock_guard guard(state.mutex);
      const auto it = state.channels.find(channelId);
      if (state.destroyed || it == state.channels.end() || it->second.generation != generation) return;
      auto* remote = account(state, it->second, header, message.payload.size());
      if (!remote || it->second.mutedVideo.contains(header.senderUid)) return;
      remote->width = header.width;
      remote->height = header.height;
      if (state.pendingVideo.load() >= kMaxPendingVideoFrames) {
        ++remote->lost;
        return;
      }
      ++remote->frames;
    }
    const auto layout = packedLayout(PixelFormat::nv12VideoRange, header.width, header.height);
    auto picture = PixelBuffer::wrap(PixelFormat::nv12VideoRange, header.width, header.height,
                                     ByteBuffer(body, message.payload.data(), message.payload.size()),
                                     {layout[0], layout[1]});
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
      std::lock_guard guard(live.mutex);
      if (const auto it = live.channels.find(channelId); it != live.channels.end()) {
        if (const auto remote = it->second.remotes.find(uid); remote != it->second.remotes.end()) {
          ++remote->second.rendered;
        }
      }
    });
  }

  static void receivedAudio(LoopbackRtcEngine& engine, const std::string& channelId, std::uint64_t generation,
                            const Message& message, const LoopbackLink::Bytes& body) {
    auto& state = *engine.state_;
    const auto& header = message.media;
    const auto samples = header.width;
    if (samples < 1 || samples > kMaxAudioSamples || header.height != kAudioSampleRate ||
        message.payload.size() != std::size_t(samples) * 2) {
      return;
    }
    {
      std::lock_guard guard(state.mutex);
      const auto it = state.channels.find(channelId);
      if (state.destroyed || it == state.channels.end() || it->second.generation != generation) return;
      if (!account(state, it->second, header, 0) || it->second.mutedAudio.contains(header.senderUid)) return;
      if (state.pendingAudio.load() >= kMaxPendingAudioFrames) return;
    }
    ++state.pendingAudio;
    RtcEngineAudioFrame frame{message.payload, samples, 2, 1, kAudioSampleRate, header.presentationNs / 1'000'000};
    asio::post(state.audio->io, [weak = engine.weak_from_this(), channelId, generation, uid = header.senderUid,
                                 body, frame] {
      const auto self = weak.lock();
      if (!self) return;
      auto& live = *self->state_;
      --live.pendingAudio;
      const auto observer = observerFor(live, channelId, generation, uid, &Channel::mutedAudio, &State::audioObserver);
      if (observer) observer->onPlaybackAudioFrameBeforeMixing(frame, channelId, uid);
    });
  }

  static asio::awaitable<void> statisticsLoop(std::weak_ptr<LoopbackRtcEngine> weak, Sleeper& sleeper,
                                              Clock::Duration period) {
    for (;;) {
      co_await sleeper.sleepFor(period);
      // Ends only by cancellation (destroy()), never on its own while its signal may still fire.
      if (const auto self = weak.lock()) report(*self);
    }
  }

  static void report(LoopbackRtcEngine& engine) {
    auto& state = *engine.state_;
    std::lock_guard guard(state.mutex);
    if (state.destroyed) return;
    const auto now = state.clock.now();
    auto seconds = std::chrono::duration<double>(now - state.lastReport).count();
    if (seconds <= 0) seconds = std::chrono::duration<double>(state.options.statisticsPeriod).count();
    state.lastReport = now;
    for (auto& [id, channel] : state.channels) {
      if (!channel.joined) continue;
      std::uint64_t received = 0;
      std::uint64_t lost = 0;
      std::int64_t delaySum = 0;
      std::uint64_t delayCount = 0;
      std::vector<RtcRemoteVideoStats> remotes;
      for (auto& [uid, remote] : channel.remotes) {
        received += remote.frames;
        lost += remote.lost;
        delaySum += remote.delaySumNs;
        delayCount += remote.delayCount;
        if (remote.video || remote.frames > 0) {
          const auto total = remote.frames + remote.lost;
          remotes.push_back({uid, remote.width, remote.height, perSecond(remote.frames, seconds),
                             perSecond(remote.rendered, seconds), perSecond(remote.bytes * 8 / 1000, seconds),
                             total == 0 ? 0 : int(remote.lost * 100 / total),
                             remote.delayCount == 0 ? 0 : int(remote.delaySumNs / std::int64_t(remote.delayCount) / 1'000'000)});
        }
        remote.frames = remote.bytes = remote.rendered = remote.lost = remote.delayCount = 0;
        remote.delaySumNs = 0;
      }
      const auto delayMs = delayCount == 0 ? 0 : delaySum / std::int64_t(delayCount) / 1'000'000;
      const auto sentTotal = channel.sentFrames + channel.droppedFrames;
      const RtcLocalVideoStats local{perSecond(state.capturedFrames, seconds), perSecond(channel.sentFrames, seconds),
                                     perSecond(channel.sentFrames, seconds),
                                     perSecond(channel.sentBytes * 8 / 1000, seconds), channel.sentWidth,
                                     channel.sentHeight,
                                     sentTotal == 0 ? 0 : int(channel.droppedFrames * 100 / sentTotal),
                                     RtcQualityAdaptIndication::none};
      const bool publishing = channel.publishesAnyVideo() || channel.sentFrames > 0;
      const auto source = channel.publishesVideo(true) ? RtcVideoSourceType::cameraPrimary : RtcVideoSourceType::custom;
      postChannelEvent(engine, channel,
                       [tx = qualityOf(channel.droppedFrames, channel.sentFrames, 0),
                        rx = qualityOf(lost, received, delayMs), local, publishing, source,
                        remotes = std::move(remotes)](RtcEngineDelegate& delegate) {
                         delegate.onNetworkQuality(0, tx, rx);
                         if (publishing) delegate.onLocalVideoStats(local, source);
                         for (const auto& stats : remotes) delegate.onRemoteVideoStats(stats);
                       });
      channel.sentFrames = 0;
      channel.sentBytes = 0;
      channel.droppedFrames = 0;
    }
    state.capturedFrames = 0;
  }

  // Sends one local picture on every channel that publishes this track. Caller holds the mutex.
  static RtcEngineStatus sendPicture(State& state, PlaneView luma, PlaneView chroma, std::int32_t width,
                                     std::int32_t height, std::int64_t presentationNs, bool cameraTrack) {
    ++state.capturedFrames;
    for (auto& [id, channel] : state.channels) {
      if (!channel.joined || !channel.publishesVideo(cameraTrack) || !channel.link) continue;
      if (!channel.shaper.admit(presentationNs)) continue;
      const auto shape = channel.shaper.shape(width, height);
      if (!shape) return kInvalidArgument;
      const auto payloadBytes = std::size_t(packedByteCount(PixelFormat::nv12VideoRange, shape->width, shape->height));
      const MediaHeader header{0, ++channel.videoSequence, nanoseconds(state.clock.now()), presentationNs,
                               shape->width, shape->height};
      auto message = encodeMediaShell(MessageType::video, header, payloadBytes);
      auto* pixels = message.data() + message.size() - payloadBytes;
      const auto lumaBytes = std::int64_t(shape->width) * shape->height;
      const MutablePlaneView destinationLuma{pixels, shape->width, shape->width, shape->height, 1};
      const MutablePlaneView destinationChroma{pixels + lumaBytes, shape->width, shape->width / 2, shape->height / 2, 2};
      if (pixel_ops::scaleNv12(luma, chroma, shape->crop, destinationLuma, destinationChroma) !=
          pixel_ops::Nv12Result::ok) {
        return kInvalidArgument;
      }
      const auto size = message.size();
      if (channel.link->send(std::make_shared<const std::vector<std::uint8_t>>(std::move(message)), true)) {
        ++channel.sentFrames;
        channel.sentBytes += size;
        channel.sentWidth = shape->width;
        channel.sentHeight = shape->height;
      } else {
        ++channel.droppedFrames;
      }
    }
    return 0;
  }

  static RtcEngineStatus muteRemote(State& state, RtcUid uid, bool mute, const RtcConnection& connection,
                                     MediaKind kind);
  static RtcEngineStatus alive(State& state);

  static asio::awaitable<void> cameraLoop(std::weak_ptr<LoopbackRtcEngine> weak, const Clock& clock, Sleeper& sleeper,
                                          std::int32_t width, std::int32_t height, int frameRate,
                                          std::uint64_t generation, std::shared_ptr<asio::cancellation_signal>) {
    SyntheticCameraSource source(width, height, frameRate, clock, sleeper);
    SyntheticCameraSource::FrameHandler onFrame = [&](const PixelBuffer& frame, MediaTime time) {
      const auto self = weak.lock();
      if (!self) return;
      auto& state = *self->state_;
      std::lock_guard guard(state.mutex);
      if (state.destroyed || state.cameraGeneration != generation) return;
      if (!state.cameraFirstFrame) {
        state.cameraFirstFrame = true;
        postEngineEvent(*self, [width, height](RtcEngineDelegate& delegate) {
          delegate.onFirstLocalVideoFrame(width, height, 0, RtcVideoSourceType::cameraPrimary);
        });
      }
      if (!state.localVideoEnabled) return;
      const auto ns = time.convertScale(1'000'000'000);
      sendPicture(state, frame.plane(0), frame.plane(1), frame.width(), frame.height(),
                  ns.isValid() ? ns.value() : nanoseconds(clock.now()), true);
    };
    co_await source.run(std::move(onFrame));
  }
};

// The engine.

std::shared_ptr<LoopbackRtcEngine> LoopbackRtcEngine::create(const RtcEngineConfig& config, Options options,
                                                             std::shared_ptr<RtcEngineDelegate> delegate) {
  std::shared_ptr<LoopbackRtcEngine> engine(new LoopbackRtcEngine(config, std::move(options), std::move(delegate)));
  engine->start();
  return engine;
}

LoopbackRtcEngine::LoopbackRtcEngine(const RtcEngineConfig& config, Options options,
                                     std::shared_ptr<RtcEngineDelegate> delegate)
    : state_(std::make_unique<State>(config, std::move(options), std::move(delegate))) {}

void LoopbackRtcEngine::start() {
  auto& state = *state_;
  state.lastReport = state.clock.now();
  state.network = Worker::start();
  state.events = Worker::start();
  state.video = Worker::start();
  state.audio = Worker::start();
  state.capture = Worker::start();
  asio::co_spawn(state.network->io,
                 EngineAccess::statisticsLoop(weak_from_this(), state.sleeper, state.options.statisticsPeriod),
                 asio::bind_cancellation_slot(state.statisticsStop->slot(), asio::detached));
}

LoopbackRtcEngine::~LoopbackRtcEngine() { destroy(); }

void LoopbackRtcEngine::destroy() {
  auto& state = *state_;
  {
    std::lock_guard guard(state.mutex);
    if (state.destroyed) return;
    state.destroyed = true;
    for (auto& [id, channel] : state.channels) {
      if (channel.link) channel.link->close();
    }
    state.channels.clear();
    state.engineDelegate.reset();
    state.videoObserver.reset();
    state.audioObserver.reset();
    ++state.cameraGeneration;
  }
  cancelOn(state.network, state.statisticsStop);
  if (state.cameraStop) cancelOn(state.capture, state.cameraStop);
  for (const auto& worker : {state.capture, state.network, state.events, state.video, state.audio}) worker->stop();
}

// AgoraRtcRoomEngine.

bool LoopbackRtcEngine::setVideoFrameDelegate(std::shared_ptr<RtcVideoFrameDelegate> delegate) {
  std::lock_guard guard(state_->mutex);
  if (state_->destroyed || !delegate) return false;
  state_->videoObserver = delegate;
  return true;
}

bool LoopbackRtcEngine::setAudioFrameDelegate(std::shared_ptr<RtcAudioFrameDelegate> delegate) {
  std::lock_guard guard(state_->mutex);
  if (state_->destroyed) return false;
  state_->audioObserver = delegate;
  return true;
}

RtcEngineStatus LoopbackRtcEngine::setPlaybackAudioFrameBeforeMixingParameters(int sampleRate, int channel,
                                                                               int samplesPerCall) {
  std::lock_guard guard(state_->mutex);
  if (state_->destroyed) return kNotInitialized;
  // Remote audio travels as 10 ms of 48 kHz mono and is handed over as it arrives.
  return sampleRate == kAudioSampleRate && channel == 1 && samplesPerCall == kAudioSampleRate / 100 ? 0
                                                                                                      : kNotSupported;
}

RtcEngineStatus LoopbackRtcEngine::joinChannelEx(const std::string& token, const std::string& channelId,
                                                 const std::string& userAccount,
                                                 std::shared_ptr<RtcEngineDelegate> delegate,
                                                 const RtcChannelMediaOptions& mediaOptions) {
  auto& state = *state_;
  std::lock_guard guard(state.mutex);
  if (state.destroyed) return kNotInitialized;
  if (channelId.empty() || userAccount.empty() || channelId.size() > kMaxTextBytes ||
      userAccount.size() > kMaxTextBytes || token.size() > kMaxTextBytes) {
    return kInvalidArgument;
  }
  if (state.channels.contains(channelId)) return kAlreadyInChannel;
  auto& channel = state.channels[channelId];
  channel.generation = state.nextGeneration++;
  channel.channelId = channelId;
  channel.userAccount = userAccount;
  channel.delegate = delegate;
  channel.options = mediaOptions;
  channel.joinStarted = state.clock.now();
  state.configureShaper(channel);
  channel.token = token;
  EngineAccess::postChannelEvent(*this, channel, [](RtcEngineDelegate& d) {
    d.onConnectionStateChanged(RtcConnectionState::connecting, 0);
  });
  asio::post(state.network->io, [weak = weak_from_this(), channelId, generation = channel.generation] {
    if (const auto self = weak.lock()) EngineAccess::connect(*self, channelId, generation);
  });
  return 0;
}

RtcEngineStatus LoopbackRtcEngine::leaveChannelEx(const std::string& channelId, const std::string& userAccount) {
  auto& state = *state_;
  std::lock_guard guard(state.mutex);
  if (state.destroyed) return kNotInitialized;
  const auto it = state.channels.find(channelId);
  if (it == state.channels.end() || it->second.userAccount != userAccount) return kNotInChannel;
  if (it->second.link) it->second.link->close();
  state.channels.erase(it);
  return 0;
}

RtcEngineStatus LoopbackRtcEngine::updateChannelEx(const RtcChannelMediaOptions& mediaOptions,
                                                   const RtcConnection& connection) {
  auto& state = *state_;
  std::lock_guard guard(state.mutex);
  if (state.destroyed) return kNotInitialized;
  auto* channel = state.find(connection);
  if (!channel) return kNotInChannel;
  merge(channel->options, mediaOptions);
  if (channel->link) {
    channel->link->send(std::make_shared<const std::vector<std::uint8_t>>(encodePublish(
                            MessageType::publish, {0, channel->publishesAnyVideo(), channel->publishesAudio()})),
                        false);
  }
  return 0;
}

RtcEngineStatus EngineAccess::muteRemote(LoopbackRtcEngine::State& state, RtcUid uid, bool mute, const RtcConnection& connection,
                           MediaKind kind) {
  std::lock_guard guard(state.mutex);
  if (state.destroyed) return kNotInitialized;
  auto* channel = state.find(connection);
  if (!channel) return kNotInChannel;
  auto& muted = kind == MediaKind::video ? channel->mutedVideo : channel->mutedAudio;
  if (mute) {
    muted.insert(uid);
  } else {
    muted.erase(uid);
  }
  if (channel->link) {
    channel->link->send(std::make_shared<const std::vector<std::uint8_t>>(encodeMuteRemote({uid, kind, mute})), false);
  }
  return 0;
}

RtcEngineStatus LoopbackRtcEngine::muteRemoteVideoStreamEx(RtcUid uid, bool mute, const RtcConnection& connection) {
  return EngineAccess::muteRemote(*state_, uid, mute, connection, MediaKind::video);
}

RtcEngineStatus LoopbackRtcEngine::muteRemoteAudioStreamEx(RtcUid uid, bool mute, const RtcConnection& connection) {
  return EngineAccess::muteRemote(*state_, uid, mute, connection, MediaKind::audio);
}

RtcEngineStatus LoopbackRtcEngine::adjustUserPlaybackSignalVolumeEx(RtcUid uid, int volume,
                                                                    const RtcConnection& connection) {
  std::lock_guard guard(state_->mutex);
  if (state_->destroyed) return kNotInitialized;
  auto* channel = state_->find(connection);
  if (!channel) return kNotInChannel;
  if (volume < 0 || volume > 400) return kInvalidArgument;
  channel->volumes[uid] = volume;
  return 0;
}

RtcEngineStatus LoopbackRtcEngine::createDataStreamEx(int& streamId, const RtcDataStreamConfig&,
                                                      const RtcConnection& connection) {
  std::lock_guard guard(state_->mutex);
  if (state_->destroyed) return kNotInitialized;
  auto* channel = state_->find(connection);
  if (!channel) return kNotInChannel;
  // Every stream is ordered and reliable: it shares the connection's one TCP stream.
  streamId = state_->nextDataStream++;
  channel->dataStreams.insert(streamId);
  return 0;
}

RtcEngineStatus LoopbackRtcEngine::sendStreamMessageEx(int streamId, std::span<const std::uint8_t> data,
                                                       const RtcConnection& connection) {
  auto& state = *state_;
  std::lock_guard guard(state.mutex);
  if (state.destroyed) return kNotInitialized;
  auto* channel = state.find(connection);
  if (!channel || !channel->joined || !channel->link) return kNotInChannel;
  if (!channel->dataStreams.contains(streamId) || data.empty()) return kInvalidArgument;
  if (data.size() > kDataStreamMaxPacketBytes) return kPacketTooLarge;
  const auto now = state.clock.now();
  auto& window = channel->dataWindow;
  while (!window.empty() && now - window.front().first >= std::chrono::seconds(1)) {
    channel->dataWindowBytes -= window.front().second;
    window.pop_front();
  }
  if (window.size() >= kDataStreamMaxPacketsPerSecond ||
      channel->dataWindowBytes + data.size() > kDataStreamMaxBytesPerSecond) {
    return kTooOften;
  }
  window.emplace_back(now, data.size());
  channel->dataWindowBytes += data.size();
  const MediaHeader header{0, ++channel->dataSequence, nanoseconds(now), 0, streamId, 0};
  channel->link->send(std::make_shared<const std::vector<std::uint8_t>>(encodeMedia(MessageType::data, header, data)),
                      false);
  return 0;
}

std::optional<RtcUserInfo> LoopbackRtcEngine::getUserInfoByUidEx(RtcUid uid, const RtcConnection& connection) {
  std::lock_guard guard(state_->mutex);
  auto* channel = state_->destroyed ? nullptr : state_->find(connection);
  if (!channel) return std::nullopt;
  if (channel->joined && uid == channel->localUid) return RtcUserInfo{uid, channel->userAccount};
  const auto it = channel->remotes.find(uid);
  if (it == channel->remotes.end()) return std::nullopt;
  return RtcUserInfo{uid, it->second.account};
}

std::optional<RtcUserInfo> LoopbackRtcEngine::getUserInfoByUserAccountEx(const std::string& userAccount,
                                                                         const RtcConnection& connection) {
  std::lock_guard guard(state_->mutex);
  auto* channel = state_->destroyed ? nullptr : state_->find(connection);
  if (!channel) return std::nullopt;
  if (channel->joined && userAccount == channel->userAccount) return RtcUserInfo{channel->localUid, userAccount};
  for (const auto& [uid, remote] : channel->remotes) {
    if (remote.account == userAccount) return RtcUserInfo{uid, userAccount};
  }
  return std::nullopt;
}

// AgoraRtcCameraEngine.

namespace {

bool usable(const RtcVideoEncoderConfiguration& c) {
  return c.width >= 0 && c.height >= 0 && c.width <= kMaxPictureSide && c.height <= kMaxPictureSide &&
         c.frameRate >= 0 && c.frameRate <= 120;
}

}  // namespace

RtcEngineStatus LoopbackRtcEngine::setVideoEncoderConfiguration(const RtcVideoEncoderConfiguration& configuration) {
  std::lock_guard guard(state_->mutex);
  if (state_->destroyed) return kNotInitialized;
  if (!usable(configuration)) return kInvalidArgument;
  state_->encoder = configuration;
  for (auto& [id, channel] : state_->channels) state_->configureShaper(channel);
  return 0;
}

RtcEngineStatus LoopbackRtcEngine::setVideoEncoderConfigurationEx(const RtcVideoEncoderConfiguration& configuration,
                                                                  const RtcConnection& connection) {
  std::lock_guard guard(state_->mutex);
  if (state_->destroyed) return kNotInitialized;
  if (!usable(configuration)) return kInvalidArgument;
  auto* channel = state_->find(connection);
  if (!channel) return kNotInChannel;
  channel->encoder = configuration;
  state_->configureShaper(*channel);
  return 0;
}

RtcEngineStatus LoopbackRtcEngine::enableLocalVideo(bool enabled) {
  std::lock_guard guard(state_->mutex);
  if (state_->destroyed) return kNotInitialized;
  state_->localVideoEnabled = enabled;
  return 0;
}

RtcEngineStatus LoopbackRtcEngine::startCameraCapture(RtcVideoSourceType sourceType,
                                                      const RtcCameraCapturerConfiguration& configuration) {
  auto& state = *state_;
  std::lock_guard guard(state.mutex);
  if (state.destroyed) return kNotInitialized;
  if (sourceType != RtcVideoSourceType::cameraPrimary) return kNotSupported;
  const auto cameras = listPlatformCameras(state.options.settings);
  const auto camera = std::find_if(cameras.begin(), cameras.end(), [&](const PlatformCamera& c) {
    return configuration.deviceId.empty() ? c.isDefault : c.id == configuration.deviceId;
  });
  if (camera == cameras.end()) return kInvalidArgument;
  // Only the synthetic camera delivers frames here; V4L2 cameras are listed but not captured.
  if (camera->kind != CameraKind::synthetic) return kNotSupported;
  const auto width = std::int32_t(configuration.width > 0 ? configuration.width & ~1 : 1280);
  const auto height = std::int32_t(configuration.height > 0 ? configuration.height & ~1 : 720);
  const auto frameRate = configuration.frameRate > 0 ? int(configuration.frameRate) : 24;
  if (width < 2 || height < 2 || width > kMaxPictureSide || height > kMaxPictureSide || frameRate > 120) {
    return kInvalidArgument;
  }
  const auto generation = ++state.cameraGeneration;
  state.cameraFirstFrame = false;
  auto stop = std::make_shared<asio::cancellation_signal>();
  asio::post(state.capture->io, [capture = state.capture, &clock = state.clock, &sleeper = state.sleeper,
                                 previous = state.cameraStop, stop, weak = weak_from_this(), width, height, frameRate,
                                 generation] {
    if (previous) cancelOn(capture, previous);
    asio::co_spawn(capture->io, EngineAccess::cameraLoop(weak, clock, sleeper, width, height, frameRate, generation, stop),
                   asio::bind_cancellation_slot(stop->slot(), asio::detached));
  });
  state.cameraStop = stop;
  EngineAccess::postEngineEvent(*this, [](RtcEngineDelegate& delegate) {
    delegate.onLocalVideoStateChanged(RtcLocalVideoStreamState::capturing, 0, RtcVideoSourceType::cameraPrimary);
  });
  return 0;
}

RtcEngineStatus LoopbackRtcEngine::stopCameraCapture(RtcVideoSourceType sourceType) {
  auto& state = *state_;
  std::lock_guard guard(state.mutex);
  if (state.destroyed) return kNotInitialized;
  if (sourceType != RtcVideoSourceType::cameraPrimary) return kNotSupported;
  ++state.cameraGeneration;
  if (auto stop = std::exchange(state.cameraStop, nullptr)) {
    cancelOn(state.capture, std::move(stop));
    EngineAccess::postEngineEvent(*this, [](RtcEngineDelegate& delegate) {
      delegate.onLocalVideoStateChanged(RtcLocalVideoStreamState::stopped, 0, RtcVideoSourceType::cameraPrimary);
    });
  }
  return 0;
}

RtcEngineStatus EngineAccess::alive(LoopbackRtcEngine::State& state) {
  std::lock_guard guard(state.mutex);
  return state.destroyed ? kNotInitialized : 0;
}

// There is no local display: the preview and its canvas are accepted and have nothing to draw on.
RtcEngineStatus LoopbackRtcEngine::startPreview(RtcVideoSourceType) { return EngineAccess::alive(*state_); }
RtcEngineStatus LoopbackRtcEngine::stopPreview(RtcVideoSourceType) { return EngineAccess::alive(*state_); }
RtcEngineStatus LoopbackRtcEngine::setupLocalVideo(const RtcVideoCanvas&) { return EngineAccess::alive(*state_); }

RtcEngineStatus LoopbackRtcEngine::setDevice(RtcMediaDeviceType type, const std::string& deviceId) {
  if (const auto status = EngineAccess::alive(*state_); status < 0) return status;
  if (type != RtcMediaDeviceType::videoCapture) return 0;
  const auto cameras = listPlatformCameras(state_->options.settings);
  const bool known = std::any_of(cameras.begin(), cameras.end(), [&](const PlatformCamera& c) { return c.id == deviceId; });
  return known ? 0 : kInvalidArgument;
}

// RtcEngine.

RtcEngineStatus LoopbackRtcEngine::enableVideo() { return EngineAccess::alive(*state_); }

// There is no microphone capture in this engine: the SDK sends its audio through a custom track.
RtcEngineStatus LoopbackRtcEngine::enableLocalAudio(bool) { return EngineAccess::alive(*state_); }

RtcEngineStatus LoopbackRtcEngine::setExternalVideoSource(bool enable, bool useTexture,
                                                          RtcExternalVideoSourceKind kind) {
  std::lock_guard guard(state_->mutex);
  if (state_->destroyed) return kNotInitialized;
  if (enable && (useTexture || kind != RtcExternalVideoSourceKind::videoFrame)) return kNotSupported;
  state_->externalVideo = enable;
  return 0;
}

RtcEngineStatus LoopbackRtcEngine::pushExternalVideoFrame(const RtcExternalVideoFrame& frame, int) {
  auto& state = *state_;
  const auto width = frame.stride;
  const auto height = frame.height;
  if (width < 2 || height < 2 || width > kMaxPictureSide || height > kMaxPictureSide || width % 2 || height % 2) {
    return kInvalidArgument;
  }
  const auto* bytes = frame.buffer.data();
  const auto lumaBytes = std::int64_t(width) * height;
  std::optional<PixelBuffer> converted;
  PlaneView luma{bytes, width, width, height, 1};
  PlaneView chroma{bytes + lumaBytes, width, width / 2, height / 2, 2};
  switch (frame.format) {
    case RtcVideoPixelFormat::nv12:
      if (std::int64_t(frame.buffer.size()) < lumaBytes + lumaBytes / 2) return kInvalidArgument;
      break;
    case RtcVideoPixelFormat::bgra: {
      if (std::int64_t(frame.buffer.size()) < lumaBytes * 4) return kInvalidArgument;
      MutablePixelBuffer nv12(PixelFormat::nv12VideoRange, width, height);
      if (!pixel_ops::bgraToNv12(PlaneView{bytes, std::int64_t(width) * 4, width, height, 4}, nv12.plane(0),
                                 nv12.plane(1))) {
        return kInvalidArgument;
      }
      converted = std::move(nv12).freeze();
      break;
    }
    default:
      return kNotSupported;
  }
  if (converted) {
    luma = converted->plane(0);
    chroma = converted->plane(1);
  }
  auto turnedWidth = width;
  auto turnedHeight = height;
  if (frame.rotation % 360 != 0) {
    if (frame.rotation % 90 != 0) return kInvalidArgument;
    const auto turns = QuarterTurns(((frame.rotation % 360) + 360) % 360 / 90);
    if (turns != QuarterTurns::two) std::swap(turnedWidth, turnedHeight);
    MutablePixelBuffer turned(PixelFormat::nv12VideoRange, turnedWidth, turnedHeight);
    if (pixel_ops::rotateNv12(luma, chroma, turns, turned.plane(0), turned.plane(1)) != pixel_ops::Nv12Result::ok) {
      return kInvalidArgument;
    }
    converted = std::move(turned).freeze();
    luma = converted->plane(0);
    chroma = converted->plane(1);
  }
  std::lock_guard guard(state.mutex);
  if (state.destroyed) return kNotInitialized;
  if (!state.externalVideo) return kNotReady;
  const auto ns = frame.time.convertScale(1'000'000'000);
  return EngineAccess::sendPicture(state, luma, chroma, turnedWidth, turnedHeight,
                                   ns.isValid() ? ns.value() : nanoseconds(state.clock.now()), false);
}

RtcEngineStatus LoopbackRtcEngine::createCustomAudioTrack(RtcAudioTrackType, const RtcAudioTrackConfig&) {
  std::lock_guard guard(state_->mutex);
  if (state_->destroyed) return kNotInitialized;
  const auto id = state_->nextAudioTrack++;
  state_->audioTracks.insert(id);
  return id;
}

RtcEngineStatus LoopbackRtcEngine::destroyCustomAudioTrack(int trackId) {
  std::lock_guard guard(state_->mutex);
  if (state_->destroyed) return kNotInitialized;
  return state_->audioTracks.erase(trackId) == 1 ? 0 : kInvalidArgument;
}

RtcEngineStatus LoopbackRtcEngine::pushExternalAudioFrameRawData(std::span<const std::uint8_t> data, int samples,
                                                                 int sampleRate, int channels, int trackId,
                                                                 double timestampMs) {
  auto& state = *state_;
  std::lock_guard guard(state.mutex);
  if (state.destroyed) return kNotInitialized;
  if (!state.audioTracks.contains(trackId)) return kInvalidArgument;
  if (sampleRate != kAudioSampleRate || channels != 1) return kNotSupported;
  if (samples < 1 || samples > kMaxAudioSamples || data.size() != std::size_t(samples) * 2 ||
      !std::isfinite(timestampMs)) {
    return kInvalidArgument;
  }
  const auto now = nanoseconds(state.clock.now());
  for (auto& [id, channel] : state.channels) {
    if (!channel.joined || !channel.link || !channel.options.publishCustomAudioTrack.value_or(false)) continue;
    if (channel.options.publishCustomAudioTrackId && *channel.options.publishCustomAudioTrackId != trackId) continue;
    const MediaHeader header{0, ++channel.audioSequence, now, std::int64_t(timestampMs * 1'000'000), samples,
                             kAudioSampleRate};
    channel.link->send(std::make_shared<const std::vector<std::uint8_t>>(encodeMedia(MessageType::audio, header, data)),
                       true);
  }
  return 0;
}

// Provider.

std::shared_ptr<RtcEngine> LoopbackRtcEngineProvider::sharedEngine(const RtcEngineConfig& config,
                                                                   std::shared_ptr<RtcEngineDelegate> delegate) {
  std::lock_guard guard(mutex_);
  if (!engine_) {
    if (config.appId.empty() || !parseAddress(options_.hubAddress)) return nullptr;
    engine_ = LoopbackRtcEngine::create(config, options_, std::move(delegate));
  }
  return engine_;
}

void LoopbackRtcEngineProvider::destroySharedEngine() {
  std::shared_ptr<LoopbackRtcEngine> engine;
  {
    std::lock_guard guard(mutex_);
    engine = std::exchange(engine_, nullptr);
  }
  if (engine) engine->destroy();
}

}  // namespace orvina::platform::rtc_loopback

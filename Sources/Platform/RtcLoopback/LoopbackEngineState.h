#pragma once

#include "Platform/Media/SyntheticCameraBackend.h"

// Internal to the loopback engine: the state its operations and threads share, and the functions
// of its threads. LoopbackRtcEngine.cpp holds the operations, sending and the camera,
// LoopbackEngineInbound.cpp the connections and what arrives on them, LoopbackEngineStatistics.cpp
// the periodic statistics. Included by those three files only.

#include "Platform/Media/PixelOperations.h"
#include "Platform/RtcLoopback/LoopbackLink.h"
#include "Platform/RtcLoopback/LoopbackRtcEngine.h"
#include "Platform/RtcLoopback/LoopbackVideoShaper.h"
#include "Platform/Settings/Settings.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <thread>

namespace orvina::platform::rtc_loopback {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace loopback_status;

using Signal = std::shared_ptr<asio::cancellation_signal>;

// Pending observer calls beyond which received media is dropped rather than queued.
inline constexpr int kMaxPendingVideoFrames = 8;
inline constexpr int kMaxPendingAudioFrames = 100;
// Converted pushed pictures alive at once: the one being sent and one a reader may still hold.
inline constexpr std::size_t kConversionPictures = 3;
// Video messages kept for reuse: those a link may hold queued or being written, and one to fill.
inline constexpr std::size_t kReusedVideoMessages = 4;
// About one full HD NV12 frame waiting (besides small audio and data packets): a receiver slower
// than the camera then loses frames instead of seeing them ever later.
inline constexpr std::size_t kMaxQueuedBytesPerLink = 4u * 1024 * 1024;
inline constexpr int kAudioSampleRate = 48000;
// The longest transit a delay sample may report (one minute); a longer one is not a real delay.
inline constexpr std::int64_t kMaxDelaySampleNs = 60'000'000'000;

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

// What a channel knows of one remote user, with its counts since the last statistics report.
// Guarded by the engine's mutex, like everything in Channel and State.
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
  // Audio and video are numbered apart by the sender, so each kind keeps its own order.
  std::optional<std::uint64_t> lastSequence;
  std::optional<std::uint64_t> lastAudioSequence;
  int width = 0;
  int height = 0;
};

// One joined (or joining) channel: its connection to the hub, remote users, mutes, encoder and
// data stream window.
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

// The hub's "host:port"; none when it is not an IP address and a port.
inline std::optional<tcp::endpoint> parseAddress(const std::string& address) {
  const auto parsed = parseHostPort(address);
  if (!parsed) return std::nullopt;
  return tcp::endpoint(asio::ip::make_address(parsed->host), parsed->port);
}

inline std::int64_t nanoseconds(Clock::TimePoint time) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

// Everything of an engine; its threads reach it through the engine, which they hold weakly.
struct LoopbackRtcEngine::State {
  State(const RtcEngineConfig& config, Options options, std::shared_ptr<RtcEngineDelegate> delegate)
      : config(config),
        options(std::move(options)),
        clock(this->options.clock ? *this->options.clock : SystemClock::shared()),
        sleeper(this->options.sleeper ? *this->options.sleeper : AsioSleeper::shared()),
        cameras(this->options.cameras ? this->options.cameras
                                      : makePlatformCameraBackend(this->options.settings, clock, sleeper)),
        engineDelegate(delegate) {}

  const RtcEngineConfig config;
  const Options options;
  const Clock& clock;
  Sleeper& sleeper;
  const std::shared_ptr<CameraBackend> cameras;
  std::shared_ptr<Worker> network;
  std::shared_ptr<Worker> events;
  std::shared_ptr<Worker> video;
  std::shared_ptr<Worker> audio;
  std::shared_ptr<Worker> capture;  // the camera, apart so that drawing never holds up the socket I/O
  std::atomic<int> pendingVideo{0};
  std::atomic<int> pendingAudio{0};
  // Emitted on the network thread; shared with the jobs that emit them, which may outlive the engine.
  std::shared_ptr<asio::cancellation_signal> statisticsStop = std::make_shared<asio::cancellation_signal>();
  std::unique_ptr<CameraInput> cameraInput;  // the capture thread only (and destruction)
  // NV12 pictures that pushed BGRA frames are converted into, reused from frame to frame; the pool
  // is swapped under its own lock when the pushed size changes.
  std::mutex conversionsMutex;
  std::shared_ptr<PixelBufferPool> conversions;

  // The camera preview's canvas. A lock of its own, held while a picture goes to the sink, so that
  // once the canvas is unbound and cleared no older picture reaches it; never taken with `mutex`.
  struct Preview {
    std::mutex mutex;
    std::shared_ptr<RtcVideoFrameSink> sink;
    RtcRenderMode renderMode = RtcRenderMode::hidden;
    bool mirrored = false;
    bool running = false;
  } preview;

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
  // Video messages reused once the links have written them (a full HD frame allocated and cleared
  // per send costs more than the send).
  std::vector<std::shared_ptr<std::vector<std::uint8_t>>> videoMessages;
  std::uint64_t cameraGeneration = 0;
  bool cameraRunning = false;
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
// The engine's private functions, for its jobs and its three source files.
struct EngineAccess {
  using State = LoopbackRtcEngine::State;
  using DelegateJob = std::function<void(RtcEngineDelegate&)>;

  // Runs `job` on the events thread with the channel's delegate, unless by then the engine is
  // destroyed or the channel left.
  static void postChannelEvent(LoopbackRtcEngine& engine, const Channel& channel, DelegateJob job);

  // The same for a delegate whose channel is already gone (a refused join).
  static void postDelegateEvent(LoopbackRtcEngine& engine, std::weak_ptr<RtcEngineDelegate> target, DelegateJob job);

  static void postEngineEvent(LoopbackRtcEngine& engine, DelegateJob job);

  static int elapsedMs(const State& state, const Channel& channel);

  // The network thread (LoopbackEngineInbound.cpp).
  static void connect(LoopbackRtcEngine& engine, std::string channelId, std::uint64_t generation);

  static void connected(LoopbackRtcEngine& engine, const std::string& channelId, std::uint64_t generation,
                        const boost::system::error_code& error, tcp::socket socket);

  // Caller holds the mutex. Reports the failure and forgets the channel.
  static void fail(LoopbackRtcEngine& engine, Channel& channel, RefusalReason reason);

  static void linkClosed(LoopbackRtcEngine& engine, const std::string& channelId, std::uint64_t generation);

  static void received(LoopbackRtcEngine& engine, const std::string& channelId, std::uint64_t generation,
                       const Message& message, const LoopbackLink::Bytes& body);

  // Counts a received media packet; false when it is not to be delivered. Caller holds the mutex.
  static RemoteUser* account(State& state, Channel& channel, const MediaHeader& header, std::size_t bytes,
                             std::optional<std::uint64_t> RemoteUser::*lastSequence = &RemoteUser::lastSequence);

  // The observer that may have a remote user's media now: none once the engine is destroyed, the
  // channel left or that user muted.
  template <class Observer>
  static std::shared_ptr<Observer> observerFor(State& state, const std::string& channelId, std::uint64_t generation,
                                               RtcUid uid, std::set<RtcUid> Channel::*muted,
                                               std::weak_ptr<Observer> State::*observer);

  static void receivedVideo(LoopbackRtcEngine& engine, const std::string& channelId, std::uint64_t generation,
                            const Message& message, const LoopbackLink::Bytes& body);

  static void receivedAudio(LoopbackRtcEngine& engine, const std::string& channelId, std::uint64_t generation,
                            const Message& message, const LoopbackLink::Bytes& body);

  // The network thread (LoopbackEngineStatistics.cpp).
  static asio::awaitable<void> statisticsLoop(std::weak_ptr<LoopbackRtcEngine> weak, Sleeper& sleeper,
                                              Clock::Duration period);

  static void report(LoopbackRtcEngine& engine);

  // The caller's thread or the capture thread (LoopbackRtcEngine.cpp).
  // A picture to convert a pushed frame into, from the engine's pool when one is free.
  static MutablePixelBuffer conversionPicture(State& state, std::int32_t width, std::int32_t height);
  // A video message buffer no link holds any more, or a new one. Caller holds the mutex.
  static std::shared_ptr<std::vector<std::uint8_t>> videoMessage(State& state);
  // Sends one local picture on every channel that publishes this track. Caller holds the mutex.
  static RtcEngineStatus sendPicture(State& state, PlaneView luma, PlaneView chroma, std::int32_t width,
                                     std::int32_t height, std::int64_t presentationNs, bool cameraTrack);

  static RtcEngineStatus muteRemote(State& state, RtcUid uid, bool mute, const RtcConnection& connection,
                                    MediaKind kind);
  static RtcEngineStatus alive(State& state);

  // The capture thread: opens the camera, picks the format nearest the request and streams it.
  static void startCamera(LoopbackRtcEngine& engine, const std::string& id, std::int32_t width, std::int32_t height,
                          int frameRate, std::uint64_t generation);
  static void cameraFrame(LoopbackRtcEngine& engine, const CameraFrame& frame, std::uint64_t generation);
  // The camera thread: the picture to the preview's canvas, when one is bound and the preview runs.
  static void drawPreview(State& state, const PixelBuffer& picture);
  // Sets the preview's canvas and running flag; a sink that no longer shows the preview is cleared.
  static void updatePreview(State& state, const std::function<void(State::Preview&)>& change);
};

// Stops `signal`'s coroutine on `worker` (see LoopbackRtcEngine.cpp).
void cancelOn(const std::shared_ptr<Worker>& worker, Signal signal);

}  // namespace orvina::platform::rtc_loopback

/*
 * Implements an RTC engine whose channels are links to a room hub. Public calls check their
 * arguments and change one shared State under its mutex, and slow or calling-back work is posted
 * to worker threads: network for connecting, capture for the camera, events for delegate calls.
 * Camera frames and pushed external pictures meet in `sendPicture`, which scales each picture for
 * every publishing channel and hands it to that channel's link. Posted jobs hold the engine weakly
 * and carry a generation number, so that work queued for a channel or camera since replaced does
 * nothing. `start` must run once after construction, and `destroy` makes later calls refuse.
 */
#include "Platform/RtcLoopback/LoopbackRtcEngine.h"

#include "Platform/Media/CameraDevices.h"
#include "Platform/RtcLoopback/LoopbackEngineState.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <cmath>
#include <system_error>

namespace orvina::platform::rtc_loopback {
namespace {

// Applies a partial update: an option absent from `from` keeps its value in `into`. So an update
// that only sets `publishCameraTrack` leaves the audio options as they were, and an option once
// set can be replaced but not unset. A new option must be listed here, or `updateChannelEx`
// ignores it.
void merge(RtcChannelMediaOptions& into, const RtcChannelMediaOptions& from) {
  auto take = [](auto& target, const auto& source) {
    // Tests presence, not value: an option explicitly set to false still overwrites a stored true.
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

}  // namespace

// Cancels the coroutine bound to `signal`, which runs on `worker`. The coroutine resumes in a later
// handler and still reaches into the signal's slot then, so the signal is kept until after it: the
// engine may be gone by that time (released on one of its own threads).
void cancelOn(const std::shared_ptr<Worker>& worker, Signal signal) {
  asio::post(worker->io, [worker, signal = std::move(signal)]() mutable {
    // Emitted on the worker's own thread, because an Asio cancellation signal must not be used
    // while the coroutine it cancels runs on another thread.
    signal->emit(asio::cancellation_type::terminal);
    asio::post(worker->io, [signal = std::move(signal)] {});
  });
}

// Runs `job` on the events thread if the channel is still the same stay when its turn comes. Only
// the id and the generation are kept, so `channel` need not outlive this call. If a room joined as
// generation 7 is left and joined again as 8, a job queued under 7 finds 8 and is dropped.
void EngineAccess::postChannelEvent(LoopbackRtcEngine& engine, const Channel& channel, DelegateJob job) {
  asio::post(engine.state_->events->io, [weak = engine.weak_from_this(), id = channel.channelId,
                                         generation = channel.generation, job = std::move(job)] {
    const auto self = weak.lock();
    if (!self) return;
    std::shared_ptr<RtcEngineDelegate> delegate;
    {
      // The lock covers only the lookup. The job runs after it is released, so a delegate may call
      // back into the engine, whose methods take the same mutex.
      std::lock_guard guard(self->state_->mutex);
      const auto it = self->state_->channels.find(id);
      if (self->state_->destroyed || it == self->state_->channels.end() || it->second.generation != generation) {
        return;
      }
      // The channel holds its delegate weakly: joining does not keep the delegate alive, and
      // events for one that is gone are dropped.
      delegate = it->second.delegate.lock();
    }
    if (delegate) job(*delegate);
  });
}

// For events that belong to no channel: the target is fixed when the event is posted, and only the
// engine's end or the target's own end drops it. As in `postChannelEvent`, the job runs without
// the lock.
void EngineAccess::postDelegateEvent(LoopbackRtcEngine& engine, std::weak_ptr<RtcEngineDelegate> target,
                                     DelegateJob job) {
  asio::post(engine.state_->events->io,
             [weak = engine.weak_from_this(), target = std::move(target), job = std::move(job)] {
               const auto self = weak.lock();
               if (!self) return;
               {
                 std::lock_guard guard(self->state_->mutex);
                 if (self->state_->destroyed) return;
               }
               if (const auto delegate = target.lock()) job(*delegate);
             });
}

void EngineAccess::postEngineEvent(LoopbackRtcEngine& engine, DelegateJob job) {
  postDelegateEvent(engine, engine.state_->engineDelegate, std::move(job));
}

// Measures from the moment `joinChannelEx` was called, not from when the join succeeded, cut down
// to whole milliseconds.
int EngineAccess::elapsedMs(const State& state, const Channel& channel) {
  return int(std::chrono::duration_cast<std::chrono::milliseconds>(state.clock.now() - channel.joinStarted).count());
}

// Gives a writable NV12 picture for a BGRA conversion, from a pool where possible. The pool serves
// one size at a time and is replaced when the size changes, so sources alternating between two
// sizes get little reuse.
MutablePixelBuffer EngineAccess::conversionPicture(State& state, std::int32_t width, std::int32_t height) {
  std::shared_ptr<PixelBufferPool> pool;
  {
    std::lock_guard guard(state.conversionsMutex);
    if (!state.conversions || !state.conversions->matches(PixelFormat::nv12VideoRange, width, height))
      state.conversions = std::make_shared<PixelBufferPool>(PixelFormat::nv12VideoRange, width, height,
                                                            kConversionPictures);
    // A reference of its own keeps this pool alive through `acquire`, which runs outside the lock,
    // even if another thread replaces the pool meanwhile.
    pool = state.conversions;
  }
  // An exhausted pool is no failure: the picture is then allocated for this use alone.
  if (auto picture = pool->acquire()) return std::move(*picture);
  return MutablePixelBuffer(PixelFormat::nv12VideoRange, width, height);
}

// Finds a message buffer to write the next picture into. The caller holds the state mutex, which
// keeps two threads from picking the same one. A reused message still contains an earlier picture,
// so the caller must write all of it anew.
std::shared_ptr<std::vector<std::uint8_t>> EngineAccess::videoMessage(State& state) {
  // Only the list holds a message no link queues or writes any more; nobody else can take it then.
  // The count is read relaxed: the fence orders the last holder's release (its reads of the bytes,
  // on a link's thread) before this thread writes the message again.
  for (const auto& message : state.videoMessages) {
    // One reference is the list's own; a link that still queues or writes the message makes it two
    // or more.
    if (message.use_count() == 1) {
      std::atomic_thread_fence(std::memory_order_acquire);
      return message;
    }
  }
  auto message = std::make_shared<std::vector<std::uint8_t>>();
  // Once the list is full, further messages are not remembered: they serve one picture and are
  // freed by their last holder.
  if (state.videoMessages.size() < kReusedVideoMessages) state.videoMessages.push_back(message);
  return message;
}

// Sends one NV12 picture to each joined channel that publishes this source, scaled to that
// channel's own shape. Both callers hold the state mutex, which guards the channels, their
// counters and the reused messages. A picture that cannot be shaped or scaled ends the loop with
// an error, while one that a link does not take only counts as dropped and the call still returns
// 0.
RtcEngineStatus EngineAccess::sendPicture(State& state, PlaneView luma, PlaneView chroma, std::int32_t width,
                                          std::int32_t height, std::int64_t presentationNs, bool cameraTrack) {
  ++state.capturedFrames;
  for (auto& [id, channel] : state.channels) {
    if (!channel.joined || !channel.publishesVideo(cameraTrack) || !channel.link) continue;
    // Asked before any scaling, so that a picture the shaper turns away costs nearly nothing. It
    // takes no sequence number and is not counted as dropped.
    if (!channel.shaper.admit(presentationNs)) continue;
    const auto shape = channel.shaper.shape(width, height);
    if (!shape) return kInvalidArgument;
    const auto payloadBytes = std::size_t(packedByteCount(PixelFormat::nv12VideoRange, shape->width, shape->height));
    // The sequence number is taken before the send, so a picture the link refuses leaves a gap in
    // the numbers.
    const MediaHeader header{
        0, ++channel.videoSequence, nanoseconds(state.clock.now()), presentationNs, shape->width, shape->height};
    auto message = videoMessage(state);
    // Reused messages hold any picture up to full HD in memory already in place: a change of the
    // encoder's size must not stall the stream on fresh pages.
    if (payloadBytes >= kPictureMessageBytes) reserveResident(*message, kReusedPictureBytes);
    encodeMediaShellInto(*message, MessageType::video, header, payloadBytes);
    // The pixels fill the end of the message, luma first. For 640x360 the last 345,600 bytes are
    // 230,400 of luma followed by 115,200 of interleaved chroma. The address must be taken after
    // the shell is encoded, since sizing the message may move its bytes.
    auto* pixels = message->data() + message->size() - payloadBytes;
    const auto lumaBytes = std::int64_t(shape->width) * shape->height;
    const MutablePlaneView destinationLuma{pixels, shape->width, shape->width, shape->height, 1};
    const MutablePlaneView destinationChroma{pixels + lumaBytes, shape->width, shape->width / 2, shape->height / 2, 2};
    if (pixel_ops::scaleNv12(luma, chroma, shape->crop, destinationLuma, destinationChroma) !=
        pixel_ops::Nv12Result::ok) {
      return kInvalidArgument;
    }
    // Read now, because `message` is empty once it has been moved into the link.
    const auto size = message->size();
    if (channel.link->send(std::move(message), true)) {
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

namespace {

// The format of exactly the requested size that runs the rate, else the largest one that runs it,
// else the camera's first; with the duration nearest the rate inside its range.
std::pair<CameraFormat, MediaTime> pickFormat(const std::vector<CameraFormat>& formats, std::int32_t width,
                                              std::int32_t height, int frameRate) {
  // Rates are compared as frame durations, so `frameRate` must be above zero; `startCameraCapture`
  // sees to that. 24 frames per second becomes 1/24 s, which a range from 1/30 s to 1/15 s
  // contains, both ends included.
  const MediaTime wanted(1, frameRate);
  const auto within = [&](const CameraFormat& format) -> std::optional<MediaTime> {
    for (const auto& range : format.frameDurations) {
      if (range.minimum <= wanted && wanted <= range.maximum) return wanted;
    }
    return std::nullopt;
  };
  const CameraFormat* best = nullptr;
  for (const auto& format : formats) {
    if (!within(format)) continue;
    if (format.width == width && format.height == height) return {format, wanted};
    // The area is computed in 64 bits, and the strict comparison keeps the earlier of two formats
    // of equal area.
    if (!best || std::int64_t(format.width) * format.height > std::int64_t(best->width) * best->height) best = &format;
  }
  if (best) return {*best, wanted};
  // Needs at least one format, or `at` throws; `startCamera` rejects an empty list first.
  const auto& first = formats.at(0);
  // No format runs the rate, so the shortest duration of the first range is taken, which is its
  // fastest rate. Asked for 60 frames per second of a camera whose range is 1/30 s to 1/15 s, this
  // gives 1/30 s.
  return {first, first.frameDurations.empty() ? wanted : first.frameDurations[0].minimum};
}

}  // namespace

// Opens and starts the camera on the capture thread, posted there by `startCameraCapture`, which
// has already returned by the time a device error can show. Failures are therefore reported to the
// engine's delegate as an event.
void EngineAccess::startCamera(LoopbackRtcEngine& engine, const std::string& id, std::int32_t width,
                               std::int32_t height, int frameRate, std::uint64_t generation) {
  auto& state = *engine.state_;
  // The earlier camera is let go first, even when this start proves outdated below, so that the
  // same device is not held while it is opened again.
  state.cameraInput.reset();
  {
    std::lock_guard guard(state.mutex);
    // A later start or stop raised the generation while this job was queued, so this one gives
    // way.
    if (state.destroyed || state.cameraGeneration != generation) return;
  }
  const auto failed = [&engine] {
    postEngineEvent(engine, [](RtcEngineDelegate& delegate) {
      delegate.onLocalVideoStateChanged(RtcLocalVideoStreamState::failed, 0, RtcVideoSourceType::cameraPrimary);
    });
  };
  try {
    auto input = state.cameras->open(id, state.capture->io.get_executor());
    // Thrown as a backend error to end in the same `failed` event as a camera that does not open.
    // It also keeps the empty list from `pickFormat`.
    if (input->formats().empty()) throw CameraBackendError(CameraBackendError::Kind::failed, "no usable format");
    // The exact size first, as a camera with a size range takes it; else the nearest listed format.
    auto [format, duration] = pickFormat(input->formats(), width, height, frameRate);
    auto exact = format;
    exact.width = width;
    exact.height = height;
    try {
      // Asked for 1000x600 from a camera that lists 1280x720, this tries 1000x600 and falls back
      // to 1280x720. An error from the second attempt leaves the inner handler and is reported as
      // a failure.
      input->configure(exact, duration);
    } catch (const CameraBackendError&) {
      input->configure(format, duration);
    }
    const std::weak_ptr<LoopbackRtcEngine> weak = engine.weak_from_this();
    // The callbacks hold the engine weakly because the engine's state owns the camera input: a
    // strong pointer would form a cycle and keep both alive. The generation lets `cameraFrame`
    // recognise frames from a start that has been replaced.
    input->startStreaming(
        [weak, generation](CameraFrame frame) {
          if (const auto self = weak.lock()) cameraFrame(*self, frame, generation);
        },
        [weak, failed](const CameraBackendError&) {
          if (weak.lock()) failed();
        });
    // Stored only once streaming has begun. On an error before this, the local input is destroyed
    // on the way out and the state holds no camera.
    state.cameraInput = std::move(input);
  } catch (const CameraBackendError&) {
    failed();
  }
}

// Takes one camera picture through the generation check, the first-frame event, the channels and
// then the preview.
void EngineAccess::cameraFrame(LoopbackRtcEngine& engine, const CameraFrame& frame, std::uint64_t generation) {
  auto& state = *engine.state_;
  {
    std::lock_guard guard(state.mutex);
    if (state.destroyed || state.cameraGeneration != generation) return;
    const auto width = frame.picture.width();
    const auto height = frame.picture.height();
    // `startCameraCapture` clears this flag, so each start reports its first frame once. The event
    // comes before the check of `localVideoEnabled`, so it is sent even while local video is off.
    if (!state.cameraFirstFrame) {
      state.cameraFirstFrame = true;
      postEngineEvent(engine, [width, height](RtcEngineDelegate& delegate) {
        delegate.onFirstLocalVideoFrame(width, height, 0, RtcVideoSourceType::cameraPrimary);
      });
    }
    // Leaves the whole method: with local video off the picture goes neither to the channels nor
    // to the preview.
    if (!state.localVideoEnabled) return;
    // Microseconds become nanoseconds here: a host time of 2,000,000 is sent as 2,000,000,000.
    sendPicture(state, frame.picture.plane(0), frame.picture.plane(1), width, height, frame.hostTimeUs * 1000, true);
  }
  // Drawn after the state mutex is released, so that a slow sink does not hold up the engine's
  // other calls.
  drawPreview(state, frame.picture);
}

void EngineAccess::drawPreview(State& state, const PixelBuffer& picture) {
  // Held through the whole draw, so `updatePreview` cannot swap the sink halfway. Once it has
  // returned, the former sink gets no more pictures.
  std::lock_guard guard(state.preview.mutex);
  if (state.preview.running && state.preview.sink) {
    state.preview.sink->drawFrame(picture, state.preview.renderMode, state.preview.mirrored);
  }
}

// Applies `change` and clears a sink that was showing pictures and no longer is. A sink counts as
// showing only while the preview runs: replacing A by B then clears A, setting A again clears
// nothing, and a swap while stopped clears nothing either.
void EngineAccess::updatePreview(State& state, const std::function<void(State::Preview&)>& change) {
  std::lock_guard guard(state.preview.mutex);
  const auto before = state.preview.running ? state.preview.sink : nullptr;
  change(state.preview);
  const auto after = state.preview.running ? state.preview.sink : nullptr;
  if (before && before != after) before->clear();
}

// The engine.

std::shared_ptr<LoopbackRtcEngine> LoopbackRtcEngine::create(const RtcEngineConfig& config, Options options,
                                                             std::shared_ptr<RtcEngineDelegate> delegate) {
  // The engine's own jobs hold it only briefly, through weak pointers; the handle given out destroys
  // it (joining its threads) when the last outside reference goes, so that it is never destroyed
  // on one of its own threads merely because a job held it at that moment.
  struct Handle {
    std::shared_ptr<LoopbackRtcEngine> engine;
    ~Handle() {
      if (engine) engine->destroy();
    }
  };
  auto handle = std::make_shared<Handle>();
  // The engine must belong to a shared pointer before `start`, which hands `weak_from_this` to the
  // statistics loop. That is why the constructor does not start it. If `start` throws, the
  // handle's call to `destroy` returns at once.
  handle->engine.reset(new LoopbackRtcEngine(config, std::move(options), std::move(delegate)));
  handle->engine->start();
  auto* engine = handle->engine.get();
  // The returned pointer refers to the engine but counts references to the handle. Jobs that lock
  // the engine's weak pointer therefore do not delay the handle's end.
  return std::shared_ptr<LoopbackRtcEngine>(std::move(handle), engine);
}

LoopbackRtcEngine::LoopbackRtcEngine(const RtcEngineConfig& config, Options options,
                                     std::shared_ptr<RtcEngineDelegate> delegate)
    : state_(std::make_unique<State>(config, std::move(options), std::move(delegate))) {}

void LoopbackRtcEngine::start() {
  auto& state = *state_;
  state.lastReport = state.clock.now();
  try {
    state.network = Worker::start();
    state.events = Worker::start();
    state.video = Worker::start();
    state.audio = Worker::start();
    state.capture = Worker::start();
  } catch (...) {
    // A thread that cannot be made (the process or the user is at its limit): the engine never
    // ran. The workers made so far are stopped, and the engine counts as destroyed, so that
    // destroy() has no worker left to reach.
    {
      std::lock_guard guard(state.mutex);
      state.destroyed = true;
    }
    // Workers that were never made are null here and are skipped.
    for (const auto& worker : {state.capture, state.audio, state.video, state.events, state.network}) {
      if (worker) worker->stop();
    }
    throw;
  }
  // The loop holds the engine weakly and is bound to `statisticsStop`, through which `destroy`
  // cancels it.
  asio::co_spawn(state.network->io,
                 EngineAccess::statisticsLoop(weak_from_this(), state.sleeper, state.options.statisticsPeriod),
                 asio::bind_cancellation_slot(state.statisticsStop->slot(), asio::detached));
}

LoopbackRtcEngine::~LoopbackRtcEngine() { destroy(); }

// Ends the engine in a fixed order: mark it destroyed, drop the channels and observers, cancel the
// loop, let the camera and canvas go, then stop the workers. Marking comes first so that public
// calls refuse and queued events fall silent while the rest is taken down.
void LoopbackRtcEngine::destroy() {
  auto& state = *state_;
  {
    std::lock_guard guard(state.mutex);
    if (state.destroyed) return;
    state.destroyed = true;
    for (auto& [id, channel] : state.channels) {
      // Aborted, where `leaveChannelEx` closes the link.
      if (channel.link) channel.link->abort();
    }
    state.channels.clear();
    state.engineDelegate.reset();
    state.videoObserver.reset();
    state.audioObserver.reset();
    // Makes frames and camera starts still under way outdated.
    ++state.cameraGeneration;
  }
  cancelOn(state.network, state.statisticsStop);
  // The camera is released on the thread that opened it. The plain reference to the state is
  // enough, as the capture worker is stopped below while the state still exists.
  asio::post(state.capture->io, [&state] { state.cameraInput.reset(); });
  {
    // Silent like the delegates: the canvas is let go without a last call.
    std::lock_guard guard(state.preview.mutex);
    state.preview.sink.reset();
  }
  // Done without the state mutex: jobs still running on these threads take it, and waiting for
  // them while holding it would never end.
  for (const auto& worker : {state.capture, state.network, state.events, state.video, state.audio}) worker->stop();
}

// AgoraRtcRoomEngine.

bool LoopbackRtcEngine::setVideoFrameDelegate(std::shared_ptr<RtcVideoFrameDelegate> delegate) {
  std::lock_guard guard(state_->mutex);
  // A null delegate is refused and the present observer stays, unlike in `setAudioFrameDelegate`,
  // where null replaces it.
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
  return sampleRate == kAudioSampleRate && channel == 1 && samplesPerCall == kAudioSampleRate / 100 ? 0 : kNotSupported;
}

// Registers the channel and returns; 0 means only that the join has begun. Connecting happens on
// the network thread, and the outcome reaches the delegate as events.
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
  // Channels are keyed by id alone, so a second join of the same room is refused even under
  // another account.
  if (state.channels.contains(channelId)) return kAlreadyInChannel;
  auto& channel = state.channels[channelId];
  // A fresh number for each stay, by which queued events and the connect job are tied to this join
  // and not to a later one of the same id.
  channel.generation = state.nextGeneration++;
  channel.channelId = channelId;
  channel.userAccount = userAccount;
  channel.delegate = delegate;
  channel.options = mediaOptions;
  channel.joinStarted = state.clock.now();
  state.configureShaper(channel);
  channel.token = token;
  // Posted before the connect job, so the delegate hears `connecting` ahead of whatever connecting
  // leads to.
  EngineAccess::postChannelEvent(
      *this, channel, [](RtcEngineDelegate& d) { d.onConnectionStateChanged(RtcConnectionState::connecting, 0); });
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
  // A wrong account is answered like an unknown channel, so a caller cannot end a stay by the
  // room's name alone.
  if (it == state.channels.end() || it->second.userAccount != userAccount) return kNotInChannel;
  if (it->second.link) it->second.link->close();
  // Erasing the entry also silences the channel's events that are still queued, because
  // `postChannelEvent` no longer finds it.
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
  // Merged first, so that the message below describes the complete result and not just the options
  // given in this call. Without a link only the stored options change.
  merge(channel->options, mediaOptions);
  if (channel->link) {
    channel->link->send(std::make_shared<const std::vector<std::uint8_t>>(encodePublish(
                            MessageType::publish, {0, channel->publishesAnyVideo(), channel->publishesAudio()})),
                        false);
  }
  return 0;
}

// Records the mute and tells the hub, which does the filtering. Repeating a mute changes nothing
// in the set but is sent again. The uid is not checked against the known remotes here; the hub
// ignores one that is not in the room.
RtcEngineStatus EngineAccess::muteRemote(LoopbackRtcEngine::State& state, RtcUid uid, bool mute,
                                         const RtcConnection& connection, MediaKind kind) {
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
    // Sent under the same lock as the change to the set, so that mutes and unmutes from several
    // threads reach the link in the order in which they were recorded.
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
  // Kept on this side and not sent to the hub. Both ends of the range, 0 and 400, are accepted,
  // and a uid not yet in the room may be given.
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
  // Ids come from a counter shared by the whole engine but are valid only in the channel that made
  // them, so `sendStreamMessageEx` refuses another channel's id.
  channel->dataStreams.insert(streamId);
  return 0;
}

// Sends one data message if the channel's allowance for the last second permits. Unlike a change
// of options or mutes, it needs a completed join.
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
  // Drops entries that are a full second old. With sends at 0.0 s and 0.4 s, a call at 1.0 s
  // removes the first and still counts the second. `dataWindowBytes` must remain the sum of the
  // entries left.
  while (!window.empty() && now - window.front().first >= std::chrono::seconds(1)) {
    channel->dataWindowBytes -= window.front().second;
    window.pop_front();
  }
  // The window belongs to the channel, so all its data streams share both limits. A refused
  // message is not entered and uses up none of the allowance.
  if (window.size() >= kDataStreamMaxPacketsPerSecond ||
      channel->dataWindowBytes + data.size() > kDataStreamMaxBytesPerSecond) {
    return kTooOften;
  }
  window.emplace_back(now, data.size());
  channel->dataWindowBytes += data.size();
  // The last two header fields depend on the message type: width and height for video, sample
  // count and rate for audio, and here the stream id and zero.
  const MediaHeader header{0, ++channel->dataSequence, nanoseconds(now), 0, streamId, 0};
  channel->link->send(std::make_shared<const std::vector<std::uint8_t>>(encodeMedia(MessageType::data, header, data)),
                      false);
  return 0;
}

// Looks first at the member itself, whose uid counts only once the join is complete, then at the
// remotes. An unknown uid, an unknown channel and a destroyed engine all give an empty result.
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
  // Remotes are keyed by uid, so finding an account means walking through them.
  for (const auto& [uid, remote] : channel->remotes) {
    if (remote.account == userAccount) return RtcUserInfo{uid, userAccount};
  }
  return std::nullopt;
}

// AgoraRtcCameraEngine.

namespace {

// Guards the values handed to the shapers. Zero passes for the size and the rate, negative values
// do not, and the upper limits themselves are allowed.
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
  // Channels already joined are reshaped at once; later ones are configured by `joinChannelEx`.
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
  // Only a flag for camera pictures: the camera keeps running, and pictures given to
  // `pushExternalVideoFrame` are still sent.
  state_->localVideoEnabled = enabled;
  return 0;
}

// Checks the request and posts the opening of the camera to the capture thread. A return of 0 does
// not mean that the camera works: a device that fails to open is reported later as a `failed`
// state.
RtcEngineStatus LoopbackRtcEngine::startCameraCapture(RtcVideoSourceType sourceType,
                                                      const RtcCameraCapturerConfiguration& configuration) {
  auto& state = *state_;
  std::lock_guard guard(state.mutex);
  if (state.destroyed) return kNotInitialized;
  if (sourceType != RtcVideoSourceType::cameraPrimary) return kNotSupported;
  const auto cameras = state.cameras->listCameras();
  const auto camera = std::find_if(cameras.begin(), cameras.end(), [&](const PlatformCamera& c) {
    return configuration.deviceId.empty() ? c.isDefault : c.id == configuration.deviceId;
  });
  if (camera == cameras.end()) return kInvalidArgument;
  // NV12 needs even sides, so odd ones are rounded down: 641 becomes 640. Zero or less selects the
  // default, while 1 rounds to 0 and is refused below.
  const auto width = std::int32_t(configuration.width > 0 ? configuration.width & ~1 : 1280);
  const auto height = std::int32_t(configuration.height > 0 ? configuration.height & ~1 : 720);
  const auto frameRate = configuration.frameRate > 0 ? int(configuration.frameRate) : 24;
  if (width < 2 || height < 2 || width > kMaxPictureSide || height > kMaxPictureSide || frameRate > 120) {
    return kInvalidArgument;
  }
  // Outdates any start still queued and frames still arriving from the previous camera.
  const auto generation = ++state.cameraGeneration;
  state.cameraFirstFrame = false;
  state.cameraRunning = true;
  asio::post(state.capture->io, [weak = weak_from_this(), id = camera->id, width, height, frameRate, generation] {
    if (const auto self = weak.lock()) EngineAccess::startCamera(*self, id, width, height, frameRate, generation);
  });
  // Queued while the state mutex is held. `startCamera` needs that mutex before it opens anything,
  // so `capturing` precedes any `failed` of the same start.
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
  // Raised even when no camera runs, which is harmless. It makes `cameraFrame` ignore frames from
  // here on, before the device itself is released.
  const auto generation = ++state.cameraGeneration;
  // Only the stop that ends a running capture releases the camera and sends the event; a repeated
  // one just returns 0.
  if (std::exchange(state.cameraRunning, false)) {
    asio::post(state.capture->io, [weak = weak_from_this(), generation] {
      const auto self = weak.lock();
      if (!self) return;
      auto& captureState = *self->state_;
      {
        std::lock_guard lock(captureState.mutex);
        if (captureState.cameraGeneration != generation) return;  // a later start replaced it
      }
      // Released after the lock is gone, since the camera's frame callback takes the same mutex.
      captureState.cameraInput.reset();
    });
    EngineAccess::postEngineEvent(*this, [](RtcEngineDelegate& delegate) {
      delegate.onLocalVideoStateChanged(RtcLocalVideoStreamState::stopped, 0, RtcVideoSourceType::cameraPrimary);
    });
  }
  return 0;
}

// Answers for calls that then work on the preview or the camera list and need no other field of
// the state. The lock ends with the call, so the answer holds for that moment only. Errors are
// negative, which is what the callers test.
RtcEngineStatus EngineAccess::alive(LoopbackRtcEngine::State& state) {
  std::lock_guard guard(state.mutex);
  return state.destroyed ? kNotInitialized : 0;
}

// There is no display of the engine's own: the camera's pictures go to the bound canvas's frame sink
// while the preview runs. A canvas without a sink is bound and shows nothing.
RtcEngineStatus LoopbackRtcEngine::startPreview(RtcVideoSourceType sourceType) {
  if (const auto status = EngineAccess::alive(*state_); status < 0) return status;
  if (sourceType != RtcVideoSourceType::cameraPrimary) return 0;  // no other source is shown
  // Running and having a sink are separate conditions, so `startPreview` and `setupLocalVideo` may
  // come in either order; drawing begins when both hold.
  EngineAccess::updatePreview(*state_, [](State::Preview& preview) { preview.running = true; });
  return 0;
}

RtcEngineStatus LoopbackRtcEngine::stopPreview(RtcVideoSourceType sourceType) {
  if (const auto status = EngineAccess::alive(*state_); status < 0) return status;
  if (sourceType != RtcVideoSourceType::cameraPrimary) return 0;  // no other source is shown
  // The sink stays bound but is cleared by `updatePreview`, and a later start shows pictures on it
  // again.
  EngineAccess::updatePreview(*state_, [](State::Preview& preview) { preview.running = false; });
  return 0;
}

RtcEngineStatus LoopbackRtcEngine::setupLocalVideo(const RtcVideoCanvas& canvas) {
  if (const auto status = EngineAccess::alive(*state_); status < 0) return status;
  if (canvas.sourceType != RtcVideoSourceType::cameraPrimary) return 0;
  // Asked before the lock: the canvas is the caller's object. Automatic mirroring means none here
  // (the engine knows no front camera).
  auto sink = canvas.view ? canvas.view->frameSink() : nullptr;
  // A canvas without a view gives a null sink, which unbinds the former one and clears it if the
  // preview was running.
  EngineAccess::updatePreview(*state_, [&](State::Preview& preview) {
    preview.sink = std::move(sink);
    preview.renderMode = canvas.renderMode;
    preview.mirrored = canvas.mirrorMode == RtcMirrorMode::enabled;
  });
  return 0;
}

// Checks only that a camera with this id exists and stores nothing: the camera used is the one
// named to `startCameraCapture`. Other device types are accepted as they are.
RtcEngineStatus LoopbackRtcEngine::setDevice(RtcMediaDeviceType type, const std::string& deviceId) {
  if (const auto status = EngineAccess::alive(*state_); status < 0) return status;
  if (type != RtcMediaDeviceType::videoCapture) return 0;
  const auto cameras = state_->cameras->listCameras();
  const bool known =
      std::any_of(cameras.begin(), cameras.end(), [&](const PlatformCamera& c) { return c.id == deviceId; });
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
  // The limits apply only to switching on; switching off succeeds whatever the other arguments
  // say.
  if (enable && (useTexture || kind != RtcExternalVideoSourceKind::videoFrame)) return kNotSupported;
  state_->externalVideo = enable;
  return 0;
}

// Turns a pushed picture into upright NV12 and sends it like a camera frame. Conversion and
// rotation run before the lock, so they do not hold up other calls; the price is that a picture
// pushed to an engine not ready for it is converted first and refused afterwards.
RtcEngineStatus LoopbackRtcEngine::pushExternalVideoFrame(const RtcExternalVideoFrame& frame, int) {
  auto& state = *state_;
  // The stride is counted in pixels and taken as the picture's width; a BGRA row is four times as
  // many bytes.
  const auto width = frame.stride;
  const auto height = frame.height;
  if (width < 2 || height < 2 || width > kMaxPictureSide || height > kMaxPictureSide || width % 2 || height % 2) {
    return kInvalidArgument;
  }
  const auto* bytes = frame.buffer.data();
  const auto lumaBytes = std::int64_t(width) * height;
  std::optional<PixelBuffer> converted;
  // These views assume NV12. For BGRA they are replaced after the conversion, before anything
  // reads through them.
  PlaneView luma{bytes, width, width, height, 1};
  PlaneView chroma{bytes + lumaBytes, width, width / 2, height / 2, 2};
  switch (frame.format) {
    case RtcVideoPixelFormat::nv12:
      // Luma plus half as much chroma: 640x360 needs 230,400 + 115,200 = 345,600 bytes. A longer
      // buffer is accepted and its tail ignored.
      if (std::int64_t(frame.buffer.size()) < lumaBytes + lumaBytes / 2) return kInvalidArgument;
      break;
    case RtcVideoPixelFormat::bgra: {
      if (std::int64_t(frame.buffer.size()) < lumaBytes * 4) return kInvalidArgument;
      MutablePixelBuffer nv12 = EngineAccess::conversionPicture(state, width, height);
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
  // From here `converted` owns the pixels behind both views and must live until `sendPicture` has
  // returned.
  if (converted) {
    luma = converted->plane(0);
    chroma = converted->plane(1);
  }
  auto turnedWidth = width;
  auto turnedHeight = height;
  if (frame.rotation % 360 != 0) {
    if (frame.rotation % 90 != 0) return kInvalidArgument;
    // Brings any multiple of 90 into 0 to 3 quarter turns, negative ones too: -90 becomes 270 and
    // so 3, and 450 becomes 90 and so 1.
    const auto turns = QuarterTurns(((frame.rotation % 360) + 360) % 360 / 90);
    // One or three quarter turns exchange the sides, so 1280x720 becomes 720x1280; a half turn
    // keeps them.
    if (turns != QuarterTurns::two) std::swap(turnedWidth, turnedHeight);
    MutablePixelBuffer turned(PixelFormat::nv12VideoRange, turnedWidth, turnedHeight);
    if (pixel_ops::rotateNv12(luma, chroma, turns, turned.plane(0), turned.plane(1)) != pixel_ops::Nv12Result::ok) {
      return kInvalidArgument;
    }
    // Replaced only after the rotation has read its source, which may be the picture that
    // `converted` held until now. The views must then follow to the new one.
    converted = std::move(turned).freeze();
    luma = converted->plane(0);
    chroma = converted->plane(1);
  }
  std::lock_guard guard(state.mutex);
  if (state.destroyed) return kNotInitialized;
  if (!state.externalVideo) return kNotReady;
  // A time of 3/30 s becomes 100,000,000 ns. A time that cannot be expressed so is replaced by the
  // engine's clock.
  const auto ns = frame.time.convertScale(1'000'000'000);
  return EngineAccess::sendPicture(state, luma, chroma, turnedWidth, turnedHeight,
                                   ns.isValid() ? ns.value() : nanoseconds(state.clock.now()), false);
}

RtcEngineStatus LoopbackRtcEngine::createCustomAudioTrack(RtcAudioTrackType, const RtcAudioTrackConfig&) {
  std::lock_guard guard(state_->mutex);
  if (state_->destroyed) return kNotInitialized;
  const auto id = state_->nextAudioTrack++;
  state_->audioTracks.insert(id);
  // The status doubles as the result: the caller gets the track id here and a negative value on
  // failure.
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
  // Samples are 16-bit mono, so the data must be exactly two bytes per sample: 480 samples are 960
  // bytes. A timestamp that is not finite is refused because converting it to an integer below
  // would be undefined.
  if (samples < 1 || samples > kMaxAudioSamples || data.size() != std::size_t(samples) * 2 ||
      !std::isfinite(timestampMs)) {
    return kInvalidArgument;
  }
  const auto now = nanoseconds(state.clock.now());
  for (auto& [id, channel] : state.channels) {
    if (!channel.joined || !channel.link || !channel.options.publishCustomAudioTrack.value_or(false)) continue;
    // A channel that names no track takes audio from all of them; one that names a track takes
    // only that one.
    if (channel.options.publishCustomAudioTrackId && *channel.options.publishCustomAudioTrackId != trackId) continue;
    // Milliseconds become nanoseconds, so 12.5 is sent as 12,500,000. The message is encoded
    // separately for each channel because each counts its own sequence.
    const MediaHeader header{0,       ++channel.audioSequence, now, std::int64_t(timestampMs * 1'000'000),
                             samples, kAudioSampleRate};
    channel.link->send(std::make_shared<const std::vector<std::uint8_t>>(encodeMedia(MessageType::audio, header, data)),
                       true);
  }
  return 0;
}

// Provider.

std::shared_ptr<RtcEngine> LoopbackRtcEngineProvider::sharedEngine(const RtcEngineConfig& config,
                                                                   std::shared_ptr<RtcEngineDelegate> delegate) {
  // Held while the engine is created, so that two callers at once get the same one.
  std::lock_guard guard(mutex_);
  if (!engine_) {
    // Checked only when an engine has to be made: while one exists it is returned as it is, and
    // the given configuration and delegate are not used. After a refusal nothing is kept, so a
    // later call may succeed.
    if (config.appId.empty() || !parseAddress(options_.hubAddress)) return nullptr;
    try {
      engine_ = LoopbackRtcEngine::create(config, options_, std::move(delegate));
    } catch (const std::system_error&) {
      return nullptr;  // no thread for it now; a later call may make one
    }
  }
  return engine_;
}

void LoopbackRtcEngineProvider::destroySharedEngine() {
  std::shared_ptr<LoopbackRtcEngine> engine;
  {
    std::lock_guard guard(mutex_);
    // Taken out under the lock but destroyed after it. Stopping the threads can take a while, and
    // a delegate call still running on one of them may itself ask for the shared engine.
    engine = std::exchange(engine_, nullptr);
  }
  // Called outright because others may still hold the engine: they keep a valid object whose calls
  // now report that it is not initialized.
  if (engine) engine->destroy();
}

}  // namespace orvina::platform::rtc_loopback

/*
 * Runs call capture, playback and device choice on one strand, driven by JSON commands and
 * answered with JSON events. Commands run one at a time in order of arrival; a mute sent to
 * another executor holds the queue through commandAway_ until it is answered. A monitor loop
 * follows the audio service, the microphone and the call, while a capture loop drains both framers
 * when their shared signal fires. Starting and stopping a capture raises captureGeneration_, which
 * tells an older loop to end. shutdown() stops both loops and the capture, then calls
 * deps_.finished.
 */
#include "Relay/Bridge/MacAudioBridge.h"

#include "Platform/Async/AwaitOn.h"
#include "Platform/Text/Text.h"
#include "Relay/Calls/LineAudioProcess.h"
#include "Relay/Output/BridgeFailure.h"
#include "Relay/Output/ErrorCodes.h"
#include "Relay/Routing/Hardware.h"

#include <boost/asio/post.hpp>

#include <boost/system/system_error.hpp>

#include <algorithm>
#include <limits>

namespace orvina::relay {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr auto monitorInterval = 500ms;
// Reconnection attempts after the audio service went away: at once, then after doubling delays.
constexpr auto firstReconnectDelay = 500ms;
constexpr auto longestReconnectDelay = 8s;
// How long near-end chunks stay silent after local playback has played out.
constexpr auto localEchoGuard = 450ms;

// A missing field and one of another type both read as an empty string, so a malformed command
// fails later as an unknown or empty value.
std::string stringField(const json::Json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The monitor's enumeration read, on the blocking executor.
asio::awaitable<CallMonitor::Observation> readProcesses(const AudioHal& hal, const RunningProcesses& processes) {
  // The route stays empty here because finding it uses the strand's cached state; monitorLoop()
  // fills it in afterwards.
  co_return CallMonitor::Observation{LineAudioProcess::all(hal, processes), std::nullopt};
}

json::Json deviceList(const std::vector<AudioDevice>& candidates) {
  json::Json list = json::Json::array();
  for (const auto& device : candidates) {
    list.push_back(json::Json{{"deviceId", device.uid}, {"label", device.name}, {"groupId", device.uid}});
  }
  return list;
}

}  // namespace

// Without a muting executor, mutes share the blocking one; without either, mutes and the monitor's
// reads run on the strand itself. deps_ and blocking_ must be declared before muting_ and
// monitor_, which are initialised from them.
MacAudioBridge::MacAudioBridge(const platform::Executor& executor, Dependencies dependencies,
                               platform::Executor blocking, platform::Executor muting)
    : strand_(asio::make_strand(executor)),
      deps_(std::move(dependencies)),
      blocking_(std::move(blocking)),
      muting_(muting ? std::move(muting) : blocking_),
      monitor_(deps_.hal, deps_.processes, deps_.clock, *this) {}

MacAudioBridge::~MacAudioBridge() = default;

void MacAudioBridge::start() {
  asio::post(strand_, [this] {
    if (shutDown_) return;
    refreshCapabilities();
    monitorTask_ = platform::Task<void>::spawn(strand_, monitorLoop());
  });
}

// The queue is touched only inside the posted handler, so callers on other threads, such as the
// command reader, need no lock.
void MacAudioBridge::submit(json::Json command, std::function<void()> finished) {
  asio::post(strand_, [this, command = std::move(command), finished = std::move(finished)]() mutable {
    queued_.push_back(QueuedCommand{std::move(command), std::move(finished)});
    runQueued();
  });
}

// Empties the queue until a command goes away to the muting executor. muteAway() calls this again
// once that command is answered, and submit() calls it for each new one, which just stays queued
// meanwhile.
void MacAudioBridge::runQueued() {
  ORVINA_CHECK_ON(strand_);
  while (!commandAway_ && !queued_.empty()) {
    QueuedCommand next = std::move(queued_.front());
    queued_.pop_front();
    // False means that muteAway() now owns next.finished, so it must not be called here. After
    // shutdown handle() is skipped, but the callback still runs and takes the command out of the
    // backlog's count.
    if (!shutDown_ && !handle(next.command, next.finished)) return;
    if (next.finished) next.finished();
  }
}

void MacAudioBridge::shutdown() {
  asio::post(strand_, [this] {
    // End of input and a signal can both ask for a shutdown; the second request does nothing.
    if (shutDown_) return;
    shutDown_ = true;
    monitorTask_.cancel();
    // A mute still waiting off the strand is acknowledged no more; the commands behind it are dropped.
    awayTask_.cancel();
    // Without this, runQueued() below would return at once and leave the queue as it is.
    commandAway_ = false;
    stopCapture();
    runQueued();
    // Last, because in bridge mode this stops the io_context, and handlers still queued there are
    // not run.
    if (deps_.finished) deps_.finished();
  });
}

void MacAudioBridge::send(const json::Json& event) { deps_.send(event); }

// Compares with the route last announced, where an empty uid stands for no route, so an unchanged
// route causes no event.
void MacAudioBridge::virtualRouteSeen(const std::optional<VirtualRoute>& route) {
  // While the audio service is away there are no devices to announce; its return announces them.
  if (serviceConnected_ && (route ? route->render.uid : std::string()) != routeUid_) refreshCapabilities();
}

void MacAudioBridge::refreshCapabilities() {
  ORVINA_CHECK_ON(strand_);
  // An empty version equals no number, so currentRoute() lists the devices again even if the
  // version has not moved, for instance after a reconnect.
  routeVersion_.reset();
  const auto& route = currentRoute();
  routeUid_ = route ? route->render.uid : std::string();
  json::Json ready{{"type", "bridge-ready"},
                   {"outboundAudioInjectionSupported", route.has_value()},
                   {"automaticLineMicrophoneRoutingSupported", false},
                   {"virtualAudioProvider", route ? route->provider : std::string()},
                   {"virtualAudioOutputName", route ? route->render.name : std::string()},
                   {"virtualMicrophoneName", route ? route->capture.name : std::string()}};
  ready.update(devicePayload());
  send(ready);
}

json::Json MacAudioBridge::devicePayload() const {
  const auto devices = hardware::devices(deps_.hal);
  // Resolves a saved choice against the devices present now. A failure becomes an empty id, so the
  // event still goes out with its lists when no device fits.
  const auto chosenUid = [&](bool input, const std::string& uid) {
    try {
      return hardware::physical(deps_.hal, devices, input, uid).uid;
    } catch (const BridgeFailure&) {
      return std::string();
    }
  };
  return json::Json{{"inputs", deviceList(hardware::physicalCandidates(devices, true))},
                    {"outputs", deviceList(hardware::physicalCandidates(devices, false))},
                    {"inputId", chosenUid(true, inputUid_)},
                    {"outputId", chosenUid(false, outputUid_)}};
}

// Notices a lost connection, ends what depended on it, then retries with growing delays. While the
// service is connected it returns at the first check.
void MacAudioBridge::followService() {
  ORVINA_CHECK_ON(strand_);
  if (serviceConnected_ && deps_.hal.isConnected()) return;
  const auto now = deps_.clock.now();
  if (serviceConnected_) {
    serviceConnected_ = false;
    reconnectDelay_ = firstReconnectDelay;
    // Makes the time check below pass, so the first attempt comes in this same call.
    nextReconnect_ = now;
    // Read before stopCapture(), which empties the task; without a running capture the host gets
    // no capture-error.
    const bool capturing = captureTask_.valid();
    // Streams of the lost connection go before a new one can be made.
    stopCapture();
    if (capturing) send(json::Json{{"type", "capture-error"}, {"error", codes::audioServiceUnavailable}});
  }
  if (now < nextReconnect_) return;
  if (deps_.hal.reconnect()) {
    serviceConnected_ = true;
    refreshCapabilities();
    return;
  }
  // After failed attempts the waits are 0.5, 1, 2, 4 and then 8 s each time. The monitor loop
  // calls this only once per pass, so an attempt can come somewhat later than its due time.
  nextReconnect_ = now + reconnectDelay_;
  reconnectDelay_ = std::min<platform::Clock::Duration>(reconnectDelay_ * 2, longestReconnectDelay);
}

void MacAudioBridge::followMicrophone() {
  ORVINA_CHECK_ON(strand_);
  if (!microphone_) return;
  // Copied out because stopCapture() destroys the stream before the status goes into the event.
  // With microphone_ gone, later passes return early and the failure is reported once.
  const std::int32_t status = microphone_->status();
  if (status == 0) return;
  // The far end alone would pass for a quiet user: the host hears of it and may start again.
  stopCapture();
  send(json::Json{{"type", "capture-error"}, {"error", BridgeFailure(codes::audioStreamStartFailed, status).description()}});
}

// Runs on the strand until cancelled by shutdown(). Only the process listing leaves the strand,
// and only when there is a blocking executor.
asio::awaitable<void> MacAudioBridge::monitorLoop() {
  auto next = deps_.clock.now();
  for (;;) {
    // The service comes first: a lost connection drops the microphone too, so followMicrophone()
    // does not send a second capture-error for the same loss.
    followService();
    followMicrophone();
    if (blocking_) {
      // The read on the other executor gets these two references and not the bridge, so it cannot
      // touch state that belongs to the strand.
      const AudioHal& hal = deps_.hal;
      const RunningProcesses& processes = deps_.processes;
      auto reading = platform::awaitOn(blocking_, readProcesses(hal, processes));
      auto observation = co_await std::move(reading);
      // The route is listed again only when the device list may have changed: a steady poll reads
      // the daemon once, for the processes.
      observation.route = currentRoute();
      monitor_.apply(observation);
    } else {
      monitor_.poll();
    }
    // Counts from the time this pass was due, not from its end, so delays do not add up: a pass
    // that took 120 ms sleeps for 380 ms.
    next += monitorInterval;
    co_await deps_.sleeper.sleepFor(next - deps_.clock.now());
  }
}

asio::awaitable<void> MacAudioBridge::captureLoop(std::uint64_t generation, std::shared_ptr<AudioReadySignal> ready) {
  // The loop may start inline in the capture start: its first drain waits for the signal, whose
  // completion never runs inline, so no chunk can precede "capture-ready" and the start's
  // acknowledgement. The loop holds the signal, which a stop releases while the wait is still being
  // cancelled.
  while (generation == captureGeneration_) {
    co_await ready->wait();
    // A stop or restart may have come during the wait; the framers would then be gone or belong to
    // the next capture.
    if (generation != captureGeneration_) break;
    ready->take();
    drainCapture();
  }
}

// Returns true when the command has been answered here, false when muteAway() has taken over both
// the answer and `finished`.
bool MacAudioBridge::handle(const json::Json& command, std::function<void()>& finished) {
  ORVINA_CHECK_ON(strand_);
  const std::string type = stringField(command, "type");
  std::string commandId = stringField(command, "commandId");
  const bool idTooLong = commandId.size() > longestCommandId;
  // An overlong id is not echoed: the answer carries an empty id and the error for an unknown
  // command.
  if (idTooLong) commandId.clear();
  const bool mute = type == "mute-remote-original" || type == "attenuate-remote-original";
  // Only a mute with a running tap and an executor to wait on leaves the strand. Without a tap
  // runCommand() has nothing to change, and the command is acknowledged as a success.
  if (!idTooLong && (mute || type == "unmute-remote-original") && tap_ && muting_) {
    // Set before the spawn, since the task may start inline and clear it again before spawn
    // returns.
    commandAway_ = true;
    awayTask_ = platform::Task<void>::spawn(strand_, muteAway(mute, type, std::move(commandId), std::move(finished)));
    return false;
  }
  try {
    if (idTooLong) throw BridgeFailure(codes::commandUnknown);
    // Events sent by the command itself, such as "capture-ready" or "playback-ready", go out
    // before its acknowledgement.
    runCommand(type, command);
    acknowledge(type, commandId, std::nullopt);
  } catch (const BridgeFailure& failure) {
    acknowledge(type, commandId, failure.description());
  }
  return true;
}

void MacAudioBridge::acknowledge(const std::string& type, const std::string& commandId,
                                 const std::optional<std::string>& error) {
  if (!error) {
    send(json::Json{{"type", "command-ack"}, {"commandId", commandId}, {"commandType", type}, {"success", true}});
    return;
  }
  send(json::Json{
      {"type", "command-ack"}, {"commandId", commandId}, {"commandType", type}, {"success", false}, {"error", *error}});
  // A failed start also sends the event that reports a running capture lost, so a host that
  // watches only for capture-error learns of both.
  if (type == "start-capture" || type == "restart-capture" || type == "resume-capture") {
    send(json::Json{{"type", "capture-error"}, {"error", *error}});
  }
}

namespace {

// The mute itself, on the muting executor: its failure text, none when it took. The tap is let go
// there too, so a capture stopped meanwhile destroys it as soon as the mute has ended.
asio::awaitable<std::optional<std::string>> muteTap(std::shared_ptr<ProcessTap> tap, bool muted) {
  std::optional<std::string> error;
  try {
    tap->setMuted(muted);
  } catch (const BridgeFailure& failure) {
    // Handed back as text, so muteAway() can put it straight into the acknowledgement.
    error = failure.description();
  }
  tap.reset();
  co_return error;
}

}  // namespace

// Takes its arguments by value, because the coroutine outlives the handle() call that started it.
asio::awaitable<void> MacAudioBridge::muteAway(bool muted, std::string type, std::string commandId,
                                               std::function<void()> finished) {
  // The tap may be stopped (the call ended, the daemon went) while its mute is confirmed: the mute
  // keeps it alive and still answers as the platform did.
  std::optional<std::string> error;
  try {
    error = co_await platform::awaitOn(muting_, muteTap(tap_, muted));
  } catch (const boost::system::system_error&) {
    // Cancelled by shutdown, which has answered for everything already.
  }
  // shutdown() has already reset commandAway_ and emptied the queue, so nothing may be sent or run
  // from here.
  if (shutDown_) co_return;
  acknowledge(type, commandId, error);
  // Must be cleared before runQueued(), which does nothing while it is set. The answer goes out
  // first, so acknowledgements keep the order of the commands.
  commandAway_ = false;
  if (finished) finished();
  runQueued();
}

// Returning normally means success to handle(), and a BridgeFailure becomes the error in the
// acknowledgement.
void MacAudioBridge::runCommand(const std::string& type, const json::Json& command) {
  if (type == "start-capture" || type == "restart-capture" || type == "resume-capture") {
    // The value is kept, so a later start without the field, or the restart in selectDevice(),
    // uses it again.
    if (const auto chunk = command.find("chunkMilliseconds"); chunk != command.end() && chunk->is_number_integer()) {
      // An integer beyond 64 bits is not an integer here; anything that fits is clamped when used.
      if (chunk->is_number_unsigned()) {
        // Capped before the cast: 2^63 would otherwise turn negative and be clamped to 20 ms
        // instead of 200.
        chunkMilliseconds_ = static_cast<std::int64_t>(
            std::min<std::uint64_t>(chunk->get<std::uint64_t>(), std::numeric_limits<std::int64_t>::max()));
      } else {
        chunkMilliseconds_ = chunk->get<std::int64_t>();
      }
    }
    std::int32_t pid = monitor_.callPid();
    if (const auto requested = command.find("processId"); requested != command.end() && requested->is_number_integer()) {
      // Each stored kind is compared in its own type, so no value wraps before the check.
      // 3000000000 does not fit and leaves the monitor's pid in place; -1 fits and is refused by
      // startCapture().
      const bool fits = requested->is_number_unsigned()
                            ? requested->get<std::uint64_t>() <= std::numeric_limits<std::int32_t>::max()
                            : requested->get<std::int64_t>() >= std::numeric_limits<std::int32_t>::min() &&
                                  requested->get<std::int64_t>() <= std::numeric_limits<std::int32_t>::max();
      if (fits) pid = static_cast<std::int32_t>(requested->get<std::int64_t>());
    }
    startCapture(pid);
  } else if (type == "stop-capture" || type == "pause-capture") {
    stopCapture();
  } else if (type == "flush-audio") {
    if (localPlayer_) localPlayer_->flush();
    if (remotePlayer_) remotePlayer_->flush();
    // With the queued playback flushed, the near end need not stay silent for it any longer.
    suppressLocalUntil_ = {};
  } else if (type == "play-local-audio" || type == "inject-remote-audio") {
    play(command, type == "inject-remote-audio");
  } else if (type == "mute-remote-original" || type == "attenuate-remote-original") {
    setRemoteMuted(true);
  } else if (type == "unmute-remote-original") {
    setRemoteMuted(false);
  } else if (type == "mute-input") {
    // Only a flag: the microphone keeps running, and drainCapture() reads the flag on each drain.
    inputMuted_ = true;
  } else if (type == "unmute-input") {
    inputMuted_ = false;
  } else if (type == "select-device") {
    selectDevice(command);
  } else if (type == "hangup") {
    throw BridgeFailure(codes::hangupUnavailable);
  } else {
    throw BridgeFailure(codes::commandUnknown);
  }
}

void MacAudioBridge::setRemoteMuted(bool muted) {
  if (tap_) tap_->setMuted(muted);
}

// Replaces any running capture with one of the given process. The streams, framers and players are
// built inside the try block, so a failure there takes down the partial capture and leaves the
// bridge stopped. The loop starts only after all of them exist.
void MacAudioBridge::startCapture(std::int32_t ownerPid, bool keepInputMute) {
  ORVINA_CHECK_ON(strand_);
  stopCapture();
  std::shared_ptr<AudioReadySignal> signal;
  try {
    if (ownerPid < 1) throw BridgeFailure(codes::callProcessUnavailable);
    std::vector<AudioObjectId> playing;
    for (const auto& process : LineAudioProcess::all(deps_.hal, deps_.processes)) {
      // Only processes of this owner that are playing now go into the tap; if none is, the start
      // fails rather than capture a silent far end.
      if (process.ownerPid == ownerPid && process.runningOutput) playing.push_back(process.objectId);
    }
    if (playing.empty()) throw BridgeFailure(codes::callProcessUnavailable);
    // Access to the microphone is the audio server's to grant: a refused stream fails below.
    const auto devices = hardware::devices(deps_.hal);
    const AudioDevice input = hardware::physical(deps_.hal, devices, true, inputUid_);
    const AudioDevice output = hardware::physical(deps_.hal, devices, false, outputUid_);
    microphone_ = std::make_unique<DeviceStream>(deps_.hal, input.id, true);
    microphone_->start();
    tap_ = std::make_shared<ProcessTap>(deps_.hal, std::move(playing));
    // Clamped in 64 bits before narrowing to int: 5 becomes 20, 500 becomes 200.
    const int chunk = static_cast<int>(std::clamp<std::int64_t>(chunkMilliseconds_, 20, 200));
    // Both framers and the loop share this one signal, so a single wait covers both sides.
    signal = std::make_shared<AudioReadySignal>(strand_);
    // The far end leads: its chunks leave in the cycle that completes them, and the near end's ride
    // along.
    localFramer_ = std::make_unique<CaptureFramer>(microphone_->sharedRing(), microphone_->format().sampleRate, chunk,
                                                   signal, false);
    remoteFramer_ = std::make_unique<CaptureFramer>(tap_->sharedRing(), tap_->sampleRate(), chunk, signal, true);
    localPlayer_ = std::make_unique<AudioPlayer>(deps_.hal, output.id);
    // Having no virtual route does not fail the start: the player stays null, and remotePlayer()
    // looks for a route again at the next injection.
    if (const auto& route = currentRoute()) remotePlayer_ = std::make_unique<AudioPlayer>(deps_.hal, route->render.id);
  } catch (const BridgeFailure&) {
    stopCapture();
    throw;
  }
  // Reached only after a successful build, so a failed start does not change which process the
  // monitor follows.
  monitor_.follow(ownerPid);
  if (!keepInputMute) inputMuted_ = false;
  // The loop gets the new number, and any later start or stop moves the counter past it.
  captureTask_ = platform::Task<void>::spawn(strand_, captureLoop(++captureGeneration_, std::move(signal)));
  json::Json ready{{"type", "capture-ready"},
                   {"localReady", true},
                   {"remoteReady", true},
                   {"remoteSourceType", "line-process-tap"},
                   {"localCaptureMode", "coreaudio-physical-microphone"},
                   {"remoteCaptureMode", "coreaudio-process-tap"}};
  ready.update(devicePayload());
  send(ready);
}

// Also serves as the cleanup of a half-built capture, so each member may be null here. inputMuted_
// is left alone, which lets a device change keep the mute.
void MacAudioBridge::stopCapture() {
  ORVINA_CHECK_ON(strand_);
  // Raised before the task is dropped, so a loop that still resumes sees that it is out of date.
  ++captureGeneration_;
  captureTask_ = {};
  // Framers first: they read the rings of the streams below.
  localFramer_.reset();
  remoteFramer_.reset();
  microphone_.reset();
  tap_.reset();
  localPlayer_.reset();
  remotePlayer_.reset();
  suppressLocalUntil_ = {};
}

void MacAudioBridge::drainCapture() {
  ORVINA_CHECK_ON(strand_);
  const auto emitter = [this](CallSide side) {
    return [this, side](std::span<const float> chunk, std::int64_t sequence) {
      // Without a line sender a chunk goes out as an ordinary JSON event; with one it goes as a
      // ready-made line, and an empty line is not sent.
      if (!deps_.sendChunkLine) {
        send(audioChunkEvent(side, chunk, sequence, deps_.clock.wallMilliseconds()));
      } else if (auto line = audioChunkLine(side, chunk, sequence, deps_.clock.wallMilliseconds()); !line.empty()) {
        deps_.sendChunkLine(std::move(line));
      }
    };
  };
  if (localFramer_) {
    // Decided once per drain and for the near end only; the far end below is passed on whatever
    // the mute or the echo guard says.
    const bool silenced = inputMuted_ || deps_.clock.now() < suppressLocalUntil_;
    localFramer_->drain(silenced, emitter(CallSide::local));
  }
  if (remoteFramer_) remoteFramer_->drain(false, emitter(CallSide::remote));
  // Players with nothing left to play pause their streams.
  if (localPlayer_) localPlayer_->pauseWhenDrained();
  if (remotePlayer_) remotePlayer_->pauseWhenDrained();
}

void MacAudioBridge::play(const json::Json& command, bool remote) {
  ORVINA_CHECK_ON(strand_);
  const auto rate = command.find("sampleRate");
  // A missing or non-numeric rate counts as 48000, and the event below reports the rate that was
  // used.
  const double sampleRate = rate != command.end() && rate->is_number() ? rate->get<double>() : 48000.0;
  const auto data = command.find("data");
  std::optional<std::vector<std::uint8_t>> bytes;
  if (data != command.end() && data->is_string()) bytes = text::base64Decode(data->get_ref<const std::string&>());
  // Missing data, data that is not a string and data that cannot be decoded all end here, before a
  // player is looked up or made.
  if (!bytes) throw BridgeFailure(codes::playbackAudioInvalid);

  AudioPlayer* player = nullptr;
  if (remote) {
    player = &remotePlayer();
  } else {
    // The local player exists only during a capture, while the remote one is made on demand and
    // can play without a capture.
    if (!localPlayer_) throw BridgeFailure(codes::captureNotStarted);
    player = localPlayer_.get();
  }
  player->play(*bytes, sampleRate);
  // Read after play(), so the echo guard and the event take the audio just queued into account.
  const int buffered = player->bufferedMilliseconds();
  if (!remote) {
    // With 200 ms buffered the near end stays silent for 650 ms from now. The maximum keeps a
    // later end that an earlier call has set.
    suppressLocalUntil_ = std::max(suppressLocalUntil_,
                                   deps_.clock.now() + std::chrono::milliseconds(buffered) + localEchoGuard);
  }
  // A sample is two bytes, so 9600 bytes are reported as 4800 samples, which is 100 ms at 48000.
  send(json::Json{{"type", "playback-ready"},
                  {"destination", remote ? "remote" : "local"},
                  {"sampleRate", sampleRate},
                  {"sampleCount", bytes->size() / 2},
                  {"bufferedMilliseconds", buffered},
                  {"prebufferMilliseconds", AudioPlayer::prebufferMilliseconds},
                  {"rebufferCount", player->rebufferCount()}});
}

AudioPlayer& MacAudioBridge::remotePlayer() {
  ORVINA_CHECK_ON(strand_);
  const auto& route = currentRoute();
  if (!route) throw BridgeFailure(codes::virtualRouteUnavailable);
  // When the route has moved to another device the old player is replaced, and what it still had
  // queued goes with it.
  if (!remotePlayer_ || remotePlayer_->deviceId() != route->render.id) {
    remotePlayer_ = std::make_unique<AudioPlayer>(deps_.hal, route->render.id);
  }
  return *remotePlayer_;
}

// Lists the devices only when the version has moved, so frequent callers cost little. The result
// refers to route_ itself, so a later call that lists again changes what the caller sees.
const std::optional<VirtualRoute>& MacAudioBridge::currentRoute() {
  ORVINA_CHECK_ON(strand_);
  // Read before listing: a change during the listing lists again next time.
  const std::uint64_t version = deps_.hal.deviceListVersion();
  if (routeVersion_ != version) {
    route_ = hardware::virtualRoute(hardware::devices(deps_.hal));
    routeVersion_ = version;
  }
  return route_;
}

void MacAudioBridge::selectDevice(const json::Json& command) {
  ORVINA_CHECK_ON(strand_);
  const auto kindField = command.find("kind");
  const std::string kind = kindField != command.end() && kindField->is_string() ? kindField->get<std::string>() : "";
  if (kind != "input" && kind != "output") throw BridgeFailure(codes::audioDeviceKindInvalid);
  const bool input = kind == "input";
  const std::string deviceId = stringField(command, "deviceId");
  // Called only for its check, and before the id is stored: if it throws, the earlier choice
  // stays.
  hardware::physical(deps_.hal, hardware::devices(deps_.hal), input, deviceId);
  (input ? inputUid_ : outputUid_) = deviceId;
  // A new device must not undo the user's mute: the restart keeps it.
  if (captureTask_.valid()) startCapture(monitor_.callPid(), true);
  // Built after any restart, so it shows the devices as they are then, and after the new
  // "capture-ready" if a capture was running.
  json::Json devices = devicePayload();
  devices["type"] = "audio-devices";
  send(devices);
}

}  // namespace orvina::relay

/*
 * Tests the bridge from JSON command to JSON event, with devices, processes and time all under the
 * test's control. submit() hands a command to the bridge and runs its two executors until both are
 * idle, so the replies are in `events` when it returns; run() does the same for audio, one 20 ms
 * cycle at a time. Tests remember the size of `events` before an action and look at what was added
 * after it. The first event is the announcement made by the fixture, which is why some checks
 * start at index 1. The last tests check the audio chunk's JSON directly.
 */
#include "Platform/Async/ManualClock.h"
#include "Platform/Text/Text.h"
#include "Relay/Audio/Pcm.h"
#include "Relay/Bridge/MacAudioBridge.h"
#include "Relay/Routing/AudioDevice.h"
#include "RelayPlatform/Fake/FakeAudioHal.h"
#include "Support/AsyncTestSupport.h"
#include "Support/FakeRunningProcesses.h"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <cmath>

namespace orvina::relay {
namespace {

using namespace std::chrono_literals;
using orvina::testing::runUntilIdle;

constexpr AudioObjectId microphoneId = 2;
constexpr AudioObjectId speakerId = 3;
constexpr AudioObjectId virtualId = 5;

// The bridge on a fake HAL and a manual clock: LINE (pid 100) records and plays in a call, the
// machine has a microphone, a speaker and the relay's own virtual device, all at 48 kHz.
class BridgeTest : public ::testing::Test {
 protected:
  // The devices and processes must be in place before start(), because the announcement already
  // lists the devices and names the chosen route.
  BridgeTest() {
    hal.setDevices({FakeAudioHal::device(microphoneId, "mic", "Microphone", 1, 0, transport::builtIn),
                    FakeAudioHal::device(speakerId, "spk", "Speakers", 0, 2, transport::builtIn),
                    FakeAudioHal::device(virtualId, ownVirtualDeviceUid, ownVirtualDeviceName, 2, 2,
                                         transport::virtualDevice)});
    // One process with two audio objects: 10 records and 11 plays. Capture has to tap the playing
    // one.
    hal.setProcesses({{10, 100, "", true, false}, {11, 100, "", false, true}});
    running.processes = {{100, 1, "/opt/LINE", "LINE"}};
    bridge.start();
    settle();
  }

  // Runs the bridge's strand and its blocking executor until neither has anything left to run.
  void settle() {
    // Work on one executor can post to the other, so a single pass over each is not enough. The
    // loop ends after a pass in which neither ran a handler.
    while (runUntilIdle(io) + runUntilIdle(away) > 0) {
    }
  }

  // Tests that need a command left unanswered call bridge.submit() directly, since this wrapper
  // also runs the blocking work to its end.
  void submit(json::Json command) {
    bridge.submit(std::move(command));
    settle();
  }

  // One IO cycle of 20 ms (960 frames) with input on the microphone and the tap.
  void cycle(float microphone = 0.25f, float far = 0.5f) {
    // The microphone is mono, so 960 samples are 960 frames; the tap is stereo and needs 1920 for
    // the same time. At 48 kHz both are 20 ms, which is what the clock then advances. Neither
    // executor runs here, so the caller decides which side gets to react.
    hal.feedInput(microphoneId, std::vector<float>(960, microphone));
    hal.feedInput(FakeAudioHal::tapDevice, std::vector<float>(1920, far));
    hal.tick(960);
    clock.advance(20ms);
  }

  // Runs `cycles` IO cycles of 20 ms (960 frames) with input on the microphone and the tap, and
  // whatever the bridge does after each (a drain once both ends hold a whole chunk).
  void run(int cycles, float microphone = 0.25f, float far = 0.5f) {
    for (int i = 0; i < cycles; ++i) {
      cycle(microphone, far);
      settle();
    }
  }

  // The types of the events from index `from` on, in the order they came. A missing type reads as
  // an empty string and does not throw.
  std::vector<std::string> types(std::size_t from = 0) const {
    std::vector<std::string> out;
    for (std::size_t i = from; i < events.size(); ++i) out.push_back(events[i].value("type", ""));
    return out;
  }
  std::vector<json::Json> chunks(const std::string& side, std::size_t from = 0) const {
    std::vector<json::Json> out;
    for (std::size_t i = from; i < events.size(); ++i) {
      if (events[i].value("type", "") == "audio-chunk" && events[i].value("side", "") == side) out.push_back(events[i]);
    }
    return out;
  }
  // Needs at least one event; the announcement from the constructor provides it.
  const json::Json& last() const { return events.back(); }

  // Stands for the bridge's strand. It is kept apart from `away` so that a test can run one and
  // hold the other back.
  boost::asio::io_context io;
  // The bridge's blocking executor (the monitor's reads, the mutes of LINE's playback), run by hand.
  boost::asio::io_context away;
  platform::ManualClock clock;
  FakeAudioHal hal;
  testing::FakeRunningProcesses running;
  std::vector<json::Json> events;
  bool finished = false;
  // Declared last and so destroyed first, while the executors, the clock, the HAL and the event
  // list it refers to are still alive. The one manual clock fills two of its parameters, so
  // reading the time and waiting for it stay in step.
  MacAudioBridge bridge{io.get_executor(),
                        {hal, running, clock, clock, [this](const json::Json& event) { events.push_back(event); },
                         [this] { finished = true; },
                         [this](std::string line) {
                           // Some output arrives as finished text lines and not as JSON objects.
                           // Parsing it back into the same list keeps one common order for both
                           // kinds, which the sequence checks depend on.
                           ASSERT_TRUE(line.ends_with('\n'));
                           line.pop_back();
                           events.push_back(json::Json::parse(line));
                         }},
                        away.get_executor()};
};

// Two bytes per sample: 960 samples are 1920 bytes, or 20 ms at 48 kHz.
std::vector<std::uint8_t> pcmBytes(std::size_t count, float value = 0.1f) {
  return pcm::encode(std::vector<float>(count, value));
}

// The rate is a double so that values just outside the allowed range, such as 7999.9, can be sent.
json::Json play(const char* type, double rate, const std::vector<std::uint8_t>& bytes) {
  return json::Json{{"type", type}, {"commandId", "p"}, {"sampleRate", rate}, {"data", text::base64Encode(bytes)}};
}

// Sorting the keys makes the text comparable. The virtual device has channels in both directions,
// yet it appears in neither device list, only under its own names.
TEST_F(BridgeTest, AnnouncesItselfWithTheRouteAndTheDevices) {
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(json::dumpSorted(events[0]),
            R"({"automaticLineMicrophoneRoutingSupported":false,"inputId":"mic",)"
            R"("inputs":[{"deviceId":"mic","groupId":"mic","label":"Microphone"}],"outboundAudioInjectionSupported":true,)"
            R"("outputId":"spk","outputs":[{"deviceId":"spk","groupId":"spk","label":"Speakers"}],"type":"bridge-ready",)"
            R"("virtualAudioOutputName":"Orvina Virtual Audio","virtualAudioProvider":"Orvina",)"
            R"("virtualMicrophoneName":"Orvina Virtual Audio"})");
}

// The cases share one bridge and run in order. A refused command gets just its acknowledgement,
// but a failed start or resume is also reported as a "capture-error" after it.
TEST_F(BridgeTest, CommandsWithoutCapture) {
  struct Case {
    const char* name;
    json::Json command;
    std::vector<std::string> types;  // the lines the command causes, in order
    json::Json ack;                  // the acknowledgement's fields besides "type"
  };
  // A command id that is not a string, like the 5 of "hangup", comes back empty. In
  // "start_without_call" no process is named and the clock has not moved since the start, so no
  // call has been announced that could be used instead.
  const Case cases[] = {
      {"empty_object", json::Json::object(), {"command-ack"},
       {{"commandId", ""}, {"commandType", ""}, {"success", false}, {"error", "line_command_unknown"}}},
      {"unknown", {{"type", "dance"}, {"commandId", "1"}}, {"command-ack"},
       {{"commandId", "1"}, {"commandType", "dance"}, {"success", false}, {"error", "line_command_unknown"}}},
      {"hangup", {{"type", "hangup"}, {"commandId", 5}}, {"command-ack"},
       {{"commandId", ""}, {"commandType", "hangup"}, {"success", false}, {"error", "line_hangup_unavailable"}}},
      {"mute_without_tap", {{"type", "mute-remote-original"}, {"commandId", "7"}}, {"command-ack"},
       {{"commandId", "7"}, {"commandType", "mute-remote-original"}, {"success", true}}},
      {"pause", {{"type", "pause-capture"}}, {"command-ack"},
       {{"commandId", ""}, {"commandType", "pause-capture"}, {"success", true}}},
      {"flush", {{"type", "flush-audio"}}, {"command-ack"},
       {{"commandId", ""}, {"commandType", "flush-audio"}, {"success", true}}},
      {"local_play_before_capture", play("play-local-audio", 48000, pcmBytes(10)), {"command-ack"},
       {{"commandId", "p"}, {"commandType", "play-local-audio"}, {"success", false}, {"error", "line_capture_not_started"}}},
      {"device_kind", {{"type", "select-device"}, {"kind", "camera"}}, {"command-ack"},
       {{"commandId", ""}, {"commandType", "select-device"}, {"success", false}, {"error", "line_audio_device_kind_invalid"}}},
      {"unknown_microphone", {{"type", "select-device"}, {"kind", "input"}, {"deviceId", "gone"}}, {"command-ack"},
       {{"commandId", ""}, {"commandType", "select-device"}, {"success", false}, {"error", "no_usable_physical_microphone"}}},
      {"unknown_speaker", {{"type", "select-device"}, {"kind", "output"}, {"deviceId", "gone"}}, {"command-ack"},
       {{"commandId", ""}, {"commandType", "select-device"}, {"success", false}, {"error", "no_usable_physical_speaker"}}},
      {"default_microphone", {{"type", "select-device"}, {"kind", "input"}}, {"audio-devices", "command-ack"},
       {{"commandId", ""}, {"commandType", "select-device"}, {"success", true}}},
      {"start_without_call", {{"type", "start-capture"}, {"commandId", "s"}}, {"command-ack", "capture-error"},
       {{"commandId", "s"}, {"commandType", "start-capture"}, {"success", false}, {"error", "line_call_process_unavailable"}}},
      {"resume_of_an_owner_that_only_records", {{"type", "resume-capture"}, {"processId", 100}, {"commandId", "r"}},
       {"command-ack", "capture-error"},
       {{"commandId", "r"}, {"commandType", "resume-capture"}, {"success", false}, {"error", "line_call_process_unavailable"}}},
  };
  for (const auto& c : cases) {
    // Takes away the playing object, so process 100 still records but offers nothing to tap. The
    // comparison goes through std::string because comparing two char pointers would compare
    // addresses.
    if (std::string(c.name) == "resume_of_an_owner_that_only_records") hal.setProcesses({{10, 100, "", true, false}});
    const std::size_t from = events.size();
    submit(c.command);
    EXPECT_EQ(types(from), c.types) << c.name;
    json::Json ack = c.ack;
    ack["type"] = "command-ack";
    // The acknowledgement is searched for because its place varies: it comes before
    // "capture-error" but after "audio-devices".
    const auto found = std::find_if(events.begin() + static_cast<std::ptrdiff_t>(from), events.end(),
                                    [](const json::Json& e) { return e.value("type", "") == "command-ack"; });
    ASSERT_NE(found, events.end()) << c.name;
    EXPECT_EQ(*found, ack) << c.name;
  }
  EXPECT_EQ(hal.startedProcCount(), 0u);
}

// Follows one capture through start, restart and stop, checking the numbering, the format of the
// chunks and the release of the devices.
TEST_F(BridgeTest, CaptureStreamsNumberedChunksOfBothEnds) {
  submit({{"type", "start-capture"}, {"commandId", "1"}, {"processId", 100}, {"chunkMilliseconds", 20}});
  ASSERT_EQ(types(1), (std::vector<std::string>{"capture-ready", "command-ack"}));
  EXPECT_EQ(events[1]["remoteCaptureMode"], "coreaudio-process-tap");
  EXPECT_EQ(events[1]["inputId"], "mic");
  // Object 10 of the same process only records, so it must not be in the tap.
  EXPECT_EQ(hal.lastTapDescription()->processes, std::vector<AudioObjectId>{11});
  const std::size_t from = events.size();
  run(3);
  const auto local = chunks("local", from);
  const auto remote = chunks("remote", from);
  ASSERT_GE(local.size(), 2u);
  ASSERT_GE(remote.size(), 2u);
  EXPECT_EQ(local[0]["sequence"], 1);
  EXPECT_EQ(local[1]["sequence"], 2);
  EXPECT_EQ(remote[0]["sequence"], 1);
  EXPECT_EQ(remote[0]["sourceType"], "line-process-tap");
  EXPECT_EQ(local[0]["captureMode"], "coreaudio-physical-microphone");
  EXPECT_LE(remote[1]["capturedAt"].get<std::int64_t>(), clock.wallMilliseconds());
  const auto remotePcm = text::base64Decode(remote[1]["data"].get<std::string>());
  ASSERT_TRUE(remotePcm);
  // 20 ms in 640 bytes are 320 samples of two bytes, that is 16 kHz mono, whatever rate the device
  // runs at.
  EXPECT_EQ(remotePcm->size(), 640u);
  EXPECT_NEAR(remote[1]["level"].get<double>(), 0.5, 1e-3);  // the stereo mix-down of 0.5 and 0.5
  EXPECT_NEAR(local[1]["level"].get<double>(), 0.25, 1e-3);

  // A restart numbers from 1 again; stop ends the chunks and releases every stream and the tap.
  submit({{"type", "restart-capture"}, {"commandId", "2"}});
  // The restart names neither a process nor a chunk length. A chunk within the next 40 ms shows
  // that the 20 ms asked for at the start still apply.
  const std::size_t restarted = events.size();
  run(2);
  EXPECT_EQ(chunks("local", restarted).front()["sequence"], 1);
  submit({{"type", "stop-capture"}});
  EXPECT_EQ(hal.startedProcCount(), 0u);
  EXPECT_EQ(hal.liveTapCount(), 0u);
  const std::size_t stopped = events.size();
  // Input keeps coming after the stop, and none of it may turn into an event.
  run(2);
  EXPECT_EQ(events.size(), stopped);
}

// Devices that deliver at once (inside their start) must not put a chunk before the start's reply.
TEST_F(BridgeTest, TheFirstChunkFollowsCaptureReadyAndTheAcknowledgement) {
  // 4800 frames are 100 ms, so several 20 ms chunks are there before the start has even returned.
  // The tap needs twice as many values for its two channels.
  hal.feedInput(microphoneId, std::vector<float>(4800, 0.25f));
  hal.feedInput(FakeAudioHal::tapDevice, std::vector<float>(9600, 0.5f));
  hal.setFramesOnStart(4800);
  for (const char* type : {"start-capture", "restart-capture"}) {
    const std::size_t from = events.size();
    submit({{"type", type}, {"processId", 100}, {"chunkMilliseconds", 20}});
    EXPECT_EQ(types(from), (std::vector<std::string>{"capture-ready", "command-ack"})) << type;
    run(1);
    // One cycle brings a single chunk's worth of audio; more than one chunk shows that what came
    // during the start was held and not thrown away.
    ASSERT_GT(chunks("remote", from).size(), 1u) << type;
    EXPECT_EQ(chunks("remote", from)[0]["sequence"], 1) << type;
  }
}

// A daemon restart: capture ends with "capture-error", reconnection backs off while the service is
// away, and once it is back the devices are announced again and the call is found again.
TEST_F(BridgeTest, AServiceRestartIsFollowed) {
  // Advances in half-second steps and settles after each, so that a wait which ends can set up the
  // next one before time moves on. One jump of the same length could skip those in between.
  const auto poll = [this](int count) {
    for (int i = 0; i < count; ++i) {
      clock.advance(500ms);
      settle();
    }
  };
  // One second is enough for the call to be found, and it is announced once.
  poll(2);
  ASSERT_EQ(types(1), (std::vector<std::string>{"call-state"}));
  submit({{"type", "start-capture"}, {"processId", 100}, {"chunkMilliseconds", 20}});
  ASSERT_EQ(last()["success"], true);

  hal.setServiceUp(false);
  std::size_t from = events.size();
  // The first poll notices the loss. The streams and the tap must be gone by then, without waiting
  // for the service to return.
  poll(1);
  EXPECT_EQ(types(from), (std::vector<std::string>{"capture-error"}));
  EXPECT_EQ(events[from]["error"], "macos_audio_service_unavailable");
  EXPECT_EQ(hal.startedProcCount(), 0u);
  EXPECT_EQ(hal.liveTapCount(), 0u);
  // 20 s away: attempts at 0, 0.5, 1.5, 3.5, 7.5, 15.5 s (the delay doubles up to 8 s).
  poll(40);
  // The next attempt would be due at 23.5 s, outside the 20 s waited so far.
  EXPECT_EQ(hal.reconnectAttempts(), 6);
  EXPECT_EQ(types(from), (std::vector<std::string>{"capture-error", "call-state"}));  // the call ended
  EXPECT_EQ(events.back()["active"], false);

  hal.setServiceUp(true);
  from = events.size();
  // Five more seconds lead to about 25 s and so past the attempt at 23.5 s.
  poll(10);
  ASSERT_GE(events.size(), from + 2);
  EXPECT_EQ(events[from]["type"], "bridge-ready");
  EXPECT_EQ(events[from]["outputId"], "spk");
  EXPECT_EQ(events[from + 1]["type"], "call-state");
  EXPECT_EQ(events[from + 1]["active"], true);
  // No process is named this time; the start has to use the call that was found again.
  submit({{"type", "start-capture"}, {"commandId", "again"}});
  EXPECT_EQ(last()["success"], true);
}

// At 16 kHz and two bytes per sample a millisecond takes 32 bytes: the limits of 20 and 200 ms
// give 640 and 6400, and 80 ms gives 2560. The order of the cases matters, since a fraction or a
// text keeps the length before it, here the 200 ms of "clamped_down".
TEST_F(BridgeTest, ChunkLengthFollowsTheCommand) {
  struct Case {
    const char* name;
    json::Json chunkMilliseconds;
    std::size_t bytes;
  };
  const Case cases[] = {
      {"clamped_up", 5, 640},        {"clamped_down", 1000, 6400}, {"fraction_keeps_previous", 80.5, 6400},
      {"text_keeps_previous", "80", 6400}, {"default_length", 80, 2560},
  };
  for (const auto& c : cases) {
    submit({{"type", "start-capture"}, {"processId", 100}, {"chunkMilliseconds", c.chunkMilliseconds}});
    const std::size_t from = events.size();
    // 240 ms of audio, enough for one chunk of the longest length.
    run(12);
    const auto remote = chunks("remote", from);
    ASSERT_FALSE(remote.empty()) << c.name;
    EXPECT_EQ(text::base64Decode(remote[0]["data"].get<std::string>())->size(), c.bytes) << c.name;
  }
}

// The mute belongs to the capture the user started: changing the device under it keeps the mute, a
// new "start-capture" clears it.
TEST_F(BridgeTest, MutedInputSurvivesADeviceChangeButNotANewStart) {
  submit({{"type", "start-capture"}, {"processId", 100}, {"chunkMilliseconds", 20}});
  run(2);
  submit({{"type", "mute-input"}});
  // Lets audio captured before the mute drain away, so that the chunks looked at next come
  // entirely from after it.
  run(2);
  std::size_t from = events.size();
  run(2);
  for (const auto& chunk : chunks("local", from)) {
    EXPECT_EQ(chunk["level"], 0.0);
    // A muted end still sends chunks of full length, 640 bytes of zeros, so both ends go on in
    // step.
    EXPECT_EQ(text::base64Decode(chunk["data"].get<std::string>()), std::vector<std::uint8_t>(640, 0));
  }
  EXPECT_GT(chunks("remote", from).back()["level"].get<double>(), 0.4);  // the far end is never silenced

  // Choosing the microphone already in use still reopens the capture, as "capture-ready" and the
  // numbering from 1 show.
  submit({{"type", "select-device"}, {"kind", "input"}, {"deviceId", "mic"}, {"commandId", "d"}});
  EXPECT_EQ(types(events.size() - 3), (std::vector<std::string>{"capture-ready", "audio-devices", "command-ack"}));
  from = events.size();
  run(3);
  ASSERT_FALSE(chunks("local", from).empty());
  EXPECT_EQ(chunks("local", from).front()["sequence"], 1);
  for (const auto& chunk : chunks("local", from)) EXPECT_EQ(chunk["level"], 0.0);

  submit({{"type", "start-capture"}});
  from = events.size();
  run(3);
  EXPECT_GT(chunks("local", from).back()["level"].get<double>(), 0.2);
}

TEST_F(BridgeTest, MutingTheOriginalChangesTheTap) {
  submit({{"type", "start-capture"}, {"processId", 100}});
  // Attenuating has the same effect on the tap as muting.
  for (const char* type : {"mute-remote-original", "attenuate-remote-original"}) {
    submit({{"type", type}});
    EXPECT_EQ(last()["success"], true);
    EXPECT_EQ(hal.lastTapDescription()->muteBehavior, TapMuteBehavior::mutedWhenTapped);
  }
  submit({{"type", "unmute-remote-original"}});
  EXPECT_EQ(hal.lastTapDescription()->muteBehavior, TapMuteBehavior::unmuted);
  // A change that is refused must leave the tap as it was, still unmuted, and pass the status on
  // in the error.
  hal.failNextTapChange(-5);
  submit({{"type", "mute-remote-original"}});
  EXPECT_EQ(last()["error"], "macos_audio_capture_mute_failed:-5");
  EXPECT_EQ(hal.lastTapDescription()->muteBehavior, TapMuteBehavior::unmuted);
}

// A mute waits for the audio system's confirmation off the bridge's strand: while it is unanswered
// both ends keep their chunks coming every 80 ms, and the commands sent after it wait for its
// acknowledgement. So does a mute that fails, and one whose capture a daemon restart stops meanwhile
// (the tap then goes once the mute has ended).
TEST_F(BridgeTest, AMuteBeingConfirmedHoldsNoChunkBack) {
  submit({{"type", "start-capture"}, {"processId", 100}, {"chunkMilliseconds", 80}});
  // 80 ms, exactly one chunk, so each case starts with nothing left over and its chunks can be
  // counted exactly.
  run(4);
  struct Case {
    const char* name;
    std::int32_t failure;  // of the tap's change; 0: it takes
    bool daemonGoes;       // while the mute waits
    const char* error;     // of the acknowledgement; empty: success
  };
  // The case that loses the service comes last because it ends the capture the other two need.
  const Case cases[] = {
      {"mute", 0, false, ""},
      {"failing_mute", -110, false, "macos_audio_capture_mute_failed:-110"},
      {"daemon_gone_while_muting", 0, true, ""},
  };
  for (const auto& c : cases) {
    if (c.failure != 0) hal.failNextTapChange(c.failure);
    const std::size_t from = events.size();
    // Submitted without settling: the mute's confirmation waits on `away`, which stays still until
    // the settle() further down.
    bridge.submit({{"type", "mute-remote-original"}, {"commandId", "mute"}});
    bridge.submit({{"type", "mute-input"}, {"commandId", "after"}});
    if (c.daemonGoes) {
      hal.setServiceUp(false);
      clock.advance(500ms);
      // Only the strand runs, so the loss is reported while the mute is still unanswered.
      runUntilIdle(io);
      EXPECT_EQ(types(from), (std::vector<std::string>{"capture-error"}));
    } else {
      // 320 ms while the confirmation is outstanding: only the strand runs.
      for (int i = 0; i < 16; ++i) {
        cycle();
        runUntilIdle(io);
      }
      // 16 cycles of 20 ms are 320 ms, which makes four chunks of 80 ms for each end.
      EXPECT_EQ(chunks("remote", from).size(), 4u) << c.name;
      EXPECT_EQ(chunks("local", from).size(), 4u) << c.name;
      const auto before = types(from);
      EXPECT_EQ(std::count(before.begin(), before.end(), "command-ack"), 0) << c.name;
    }
    // Now the blocking work runs: the mute gets its answer, and the command behind it follows.
    settle();
    std::vector<json::Json> acks;
    for (std::size_t i = from; i < events.size(); ++i) {
      if (events[i].value("type", "") == "command-ack") acks.push_back(events[i]);
    }
    ASSERT_EQ(acks.size(), 2u) << c.name;
    EXPECT_EQ(acks[0]["commandId"], "mute") << c.name;
    // A mute that was under way when the service went is still acknowledged, and as a success.
    EXPECT_EQ(acks[0].value("error", ""), c.error) << c.name;
    EXPECT_EQ(acks[1]["commandId"], "after") << c.name;
    // The failed mute keeps its tap, as the capture goes on; the lost service leaves none.
    EXPECT_EQ(hal.liveTapCount(), c.daemonGoes ? 0u : 1u) << c.name;
  }
}

// A microphone stream that lost its source for good (nothing connects it again) ends the capture with
// "capture-error", once: the far end alone would pass for a quiet user.
TEST_F(BridgeTest, AMicrophoneLostForGoodEndsTheCaptureWithAnError) {
  submit({{"type", "start-capture"}, {"processId", 100}, {"chunkMilliseconds", 20}});
  run(3);
  hal.loseSource(microphoneId, -67);
  const std::size_t from = events.size();
  // Two seconds in four steps, so an error repeated at each check would show up as more than one
  // event.
  for (int i = 0; i < 4; ++i) {
    clock.advance(500ms);
    settle();
  }
  EXPECT_EQ(types(from), (std::vector<std::string>{"capture-error"}));
  EXPECT_EQ(last(), (json::Json{{"type", "capture-error"}, {"error", "macos_audio_stream_start_failed:-67"}}));
  EXPECT_EQ(hal.startedProcCount(), 0u);
  EXPECT_EQ(hal.liveTapCount(), 0u);
}

// A failed start answers twice, with the error in the acknowledgement and again in
// "capture-error". The second half fails later, at the start of a stream, when there is already
// something to undo.
TEST_F(BridgeTest, AFailedStartLeavesNothingRunning) {
  hal.failNextTap(-22);
  submit({{"type", "start-capture"}, {"processId", 100}});
  EXPECT_EQ(events[events.size() - 2]["error"], "macos_audio_capture_tap_failed:-22");
  EXPECT_EQ(last(), (json::Json{{"type", "capture-error"}, {"error", "macos_audio_capture_tap_failed:-22"}}));
  EXPECT_EQ(hal.startedProcCount(), 0u);
  EXPECT_EQ(hal.liveTapCount(), 0u);
  hal.failNextStart(-5);
  submit({{"type", "start-capture"}, {"processId", 100}});
  EXPECT_EQ(last()["error"], "macos_audio_stream_start_failed:-5");
  EXPECT_EQ(hal.startedProcCount(), 0u);
}

// Injection towards the far end works with no capture running, unlike "play-local-audio". Both
// rate limits are themselves allowed. At 24000 Hz two seconds are 48000 samples or 96000 bytes, so
// 96002 is one sample too many, and three bytes are not a whole number of samples.
TEST_F(BridgeTest, PlaybackCommands) {
  struct Case {
    const char* name;
    json::Json command;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"lowest_rate", play("inject-remote-audio", 8000, pcmBytes(100)), ""},
      {"highest_rate", play("inject-remote-audio", 192000, pcmBytes(100)), ""},
      {"empty", play("inject-remote-audio", 16000, {}), ""},
      {"below_rate", play("inject-remote-audio", 7999.9, pcmBytes(100)), "line_playback_audio_invalid"},
      {"above_rate", play("inject-remote-audio", 192000.5, pcmBytes(100)), "line_playback_audio_invalid"},
      {"odd_bytes", play("inject-remote-audio", 16000, {1, 2, 3}), "line_playback_audio_invalid"},
      {"over_two_seconds", play("inject-remote-audio", 24000, std::vector<std::uint8_t>(96002)),
       "line_playback_audio_invalid"},
      {"not_base64", {{"type", "inject-remote-audio"}, {"data", "***"}}, "line_playback_audio_invalid"},
      {"no_data", {{"type", "inject-remote-audio"}}, "line_playback_audio_invalid"},
  };
  for (const auto& c : cases) {
    const std::size_t from = events.size();
    submit(c.command);
    if (c.error.empty()) {
      // Empty audio counts as accepted and gets the same two replies as real audio.
      EXPECT_EQ(types(from), (std::vector<std::string>{"playback-ready", "command-ack"})) << c.name;
    } else {
      EXPECT_EQ(types(from), std::vector<std::string>{"command-ack"}) << c.name;
      EXPECT_EQ(last()["error"], c.error) << c.name;
    }
  }
}

// 20 ms of audio behind a 320 ms prebuffer make 340 ms, yet 339 is reported. That fits a resampler
// holding its last sample back: 15360 + 959 = 16319 samples at 48 kHz are 339.98 ms, cut to whole
// milliseconds.
TEST_F(BridgeTest, FirstInjectionCarriesThePrebuffer) {
  submit(play("inject-remote-audio", 48000, pcmBytes(960)));
  const json::Json& ready = events[events.size() - 2];
  EXPECT_EQ(json::dumpSorted(ready),
            R"({"bufferedMilliseconds":339,"destination":"remote","prebufferMilliseconds":320,"rebufferCount":1,)"
            R"("sampleCount":960,"sampleRate":48000.0,"type":"playback-ready"})");
  // The injected audio plays into the virtual device after the silent prebuffer.
  hal.tick(15360);
  // Less than the 960 samples injected, so the device does not run dry while the audio is checked.
  hal.tick(900);
  const auto rendered = hal.takeRendered(virtualId);
  ASSERT_EQ(rendered.size(), (15360u + 900u) * 2);
  // Frame 15359 is the last of the prebuffer, 320 ms at 48 kHz. The index is doubled because the
  // device takes two channels.
  EXPECT_EQ(rendered[15359 * 2], 0.0f);
  EXPECT_NEAR(rendered[15361 * 2], 0.1f, 1e-3);

  // Playing on lists no devices while the device list stays as it was, and follows it once it changed.
  const std::size_t listings = hal.deviceListings();
  submit(play("inject-remote-audio", 48000, pcmBytes(960)));
  EXPECT_EQ(last()["success"], true);
  EXPECT_EQ(hal.deviceListings(), listings);
  // Only the speaker is left, so the virtual device the audio was playing into is gone.
  hal.setDevices({FakeAudioHal::device(speakerId, "spk", "Speakers", 0, 2, transport::builtIn)});
  submit(play("inject-remote-audio", 48000, pcmBytes(960)));
  EXPECT_EQ(last()["error"], "virtual_audio_route_unavailable");
}

// Keeps the relay's own playback out of the near end: while it sounds, and for 0.45 s after, the
// microphone's chunks are silent. The first half waits for that time to pass, the second cuts it
// short with a flush.
TEST_F(BridgeTest, LocalPlaybackSilencesTheNearEndWhileItSounds) {
  submit({{"type", "start-capture"}, {"processId", 100}, {"chunkMilliseconds", 20}});
  run(2);
  submit(play("play-local-audio", 48000, pcmBytes(24000)));  // 500 ms after a 320 ms prebuffer
  EXPECT_EQ(events[events.size() - 2]["bufferedMilliseconds"], 819);
  std::size_t from = events.size();
  run(62);  // 1.24 s: still inside 0.82 s + 0.45 s
  for (const auto& chunk : chunks("local", from)) EXPECT_EQ(chunk["level"], 0.0);
  from = events.size();
  // 66 cycles are 1.32 s, past the end of the silence at about 1.27 s. Only the last chunk is
  // checked, because earlier ones may still fall inside it.
  run(4);
  EXPECT_GT(chunks("local", from).back()["level"].get<double>(), 0.2);

  submit(play("play-local-audio", 48000, pcmBytes(24000)));
  submit({{"type", "flush-audio"}});
  from = events.size();
  // 60 ms after the flush the microphone is heard again; without it the silence would last over a
  // second.
  run(3);
  EXPECT_GT(chunks("local", from).back()["level"].get<double>(), 0.2);
}

// The second shutdown must change nothing. Afterwards a command gets no acknowledgement, and two
// seconds of clock time bring no event from the monitor either.
TEST_F(BridgeTest, ShutdownStopsEverythingOnce) {
  submit({{"type", "start-capture"}, {"processId", 100}});
  bridge.shutdown();
  bridge.shutdown();
  settle();
  EXPECT_TRUE(finished);
  EXPECT_EQ(hal.startedProcCount(), 0u);
  const std::size_t count = events.size();
  submit({{"type", "hangup"}});
  clock.advance(2s);
  settle();
  EXPECT_EQ(events.size(), count);
}

// The line and the event are produced by two separate functions, so they can drift apart. Writing
// the event as JSON and comparing whole strings catches a difference in key order, number format
// or base64 padding.
TEST(AudioChunkEventTest, TheLineIsTheEventAsWritten) {
  struct Case {
    CallSide side;
    std::size_t samples;
    float value;
    std::int64_t sequence;
    std::int64_t capturedAt;
  };
  const Case cases[] = {
      {CallSide::local, 320, 0.25f, 1, 1734440000123},   // 20 ms
      {CallSide::remote, 3200, -0.7f, 99999, 0},          // 200 ms: more than one encoding block
      {CallSide::remote, 1537, 0.001f, -3, -1},           // a block and a bit, odd, with padding
      {CallSide::local, 2, 3.0f, 7, 42},                  // clipped, capped level
      {CallSide::remote, 0, 0.0f, 1, 5},                  // nothing
  };
  for (const auto& c : cases) {
    std::vector<float> chunk(c.samples);
    // A ramp that repeats every seven samples, from 0 up to the case's value. Seven shares no
    // factor with the three-byte groups of base64 or with power-of-two blocks, so a block written
    // in the wrong place changes the text.
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = c.value * static_cast<float>(i % 7) / 6.0f;
    const auto expected = json::write(audioChunkEvent(c.side, chunk, c.sequence, c.capturedAt));
    // Writing can fail, so the result is checked before it is dereferenced.
    ASSERT_TRUE(expected);
    EXPECT_EQ(audioChunkLine(c.side, chunk, c.sequence, c.capturedAt), *expected + "\n") << c.samples;
  }
}

// Samples of 2.0 give a level of 1.0, not 2.0, and the largest 16-bit value, 32767, stored low
// byte first as FF 7F.
TEST(AudioChunkEventTest, LevelAndPcmAreCappedAtFullScale) {
  const std::vector<float> loud(320, 2.0f);
  const json::Json chunk = audioChunkEvent(CallSide::remote, loud, 4, 1234);
  EXPECT_EQ(chunk["level"], 1.0);
  EXPECT_EQ(chunk["capturedAt"], 1234);
  const auto bytes = text::base64Decode(chunk["data"].get<std::string>());
  ASSERT_TRUE(bytes);
  EXPECT_EQ((*bytes)[0], 0xFF);
  EXPECT_EQ((*bytes)[1], 0x7F);
}

}  // namespace
}  // namespace orvina::relay

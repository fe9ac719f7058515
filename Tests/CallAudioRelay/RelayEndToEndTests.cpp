// CallAudioRelay end to end on a real PipeWire daemon (scripts/test.sh starts one): a stand-in LINE
// plays a 997 Hz tone to the speaker and records from the microphone of a test sound card, the relay
// executable runs in bridge mode on pipes, and the test checks what reaches the host, the speaker and
// the virtual microphone. Waits are bounded polls on real audio. Skipped without a daemon.

#include "Platform/Json/JsonText.h"
#include "Platform/Text/Text.h"
#include "Relay/Audio/DeviceStream.h"
#include "Relay/Audio/Pcm.h"
#include "Relay/Routing/Hardware.h"
#include "Relay/Status/VirtualRouteProbe.h"
#include "RelayPlatform/PipeWire/PipeWireAudioHal.h"
#include "Support/GraphDump.h"
#include "Support/LineCallProcess.h"
#include "Support/PulseLineCall.h"
#include "Support/RelayProcess.h"
#include "Support/ScopedSoundCard.h"
#include "Support/ScopedVirtualDevice.h"
#include "Support/Polling.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

namespace orvina::relay {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

constexpr double lineTone = 997;

std::vector<float> chunkSamples(const json::Json& chunk) {
  const auto bytes = text::base64Decode(chunk.at("data").get<std::string>());
  return bytes ? pcm::decode(*bytes) : std::vector<float>{};
}

// The samples of the last `count` chunks of one side received after line `from`.
std::vector<float> recentAudio(const testing::RelayProcess& relay, const std::string& side, std::size_t from,
                               std::size_t count) {
  const auto lines = relay.lines();
  std::vector<std::vector<float>> chunks;
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (lines[i].value("type", "") == "audio-chunk" && lines[i].value("side", "") == side) {
      chunks.push_back(chunkSamples(lines[i]));
    }
  }
  if (chunks.size() < count) return {};
  std::vector<float> samples;
  for (std::size_t i = chunks.size() - count; i < chunks.size(); ++i) samples.insert(samples.end(), chunks[i].begin(), chunks[i].end());
  return samples;
}

class RelayEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hal = PipeWireAudioHal::connect();
    if (!hal->isConnected()) GTEST_SKIP() << "PipeWire is not reachable (scripts/test.sh starts a daemon)";
    virtualDevice = std::make_unique<testing::ScopedVirtualDevice>(ownVirtualDeviceUid, ownVirtualDeviceName);
    soundCard = std::make_unique<testing::ScopedSoundCard>();
    ASSERT_TRUE(virtualDevice->created() && soundCard->created());
    ASSERT_TRUE(eventually([&] {
      const auto devices = hardware::devices(*hal);
      const auto route = hardware::virtualRoute(devices);
      try {
        return route && route->capture.inputChannels > 0 &&
               hardware::physical(*hal, devices, true, "").uid == testing::ScopedSoundCard::microphoneName &&
               hardware::physical(*hal, devices, false, "").uid == testing::ScopedSoundCard::speakerName &&
               hal->defaultDevice(false) != 0;
      } catch (const std::exception&) {
        return false;
      }
    })) << "the test sound card did not become the default devices";
  }

  // The speaker heard the LINE tone within the last `window` of its output.
  bool speakerHearsLine(std::chrono::milliseconds window = 300ms) {
    soundCard->speaker().reset();
    std::this_thread::sleep_for(window);
    return probeMatches(soundCard->speaker().drain(), 48000, lineTone);
  }

  std::unique_ptr<PipeWireAudioHal> hal;
  std::unique_ptr<testing::ScopedVirtualDevice> virtualDevice;
  std::unique_ptr<testing::ScopedSoundCard> soundCard;
};

// Sends a command and returns the index of its acknowledgement.
std::size_t command(testing::RelayProcess& relay, json::Json object) {
  const std::string id = object.at("commandId").get<std::string>();
  relay.send(object);
  const auto ack = relay.waitFor([&](const json::Json& line) {
    return line.value("type", "") == "command-ack" && line.value("commandId", "") == id;
  });
  EXPECT_TRUE(ack) << "no acknowledgement of " << json::dumpSorted(object);
  return ack.value_or(0);
}

TEST_F(RelayEndToEndTest, CapturesBothEndsMutesTheOriginalAndInjects) {
  testing::LineCallProcess line(testing::ScopedSoundCard::speakerName, testing::ScopedSoundCard::microphoneName);
  ASSERT_GT(line.pid(), 0);
  ASSERT_TRUE(eventually([&] { return speakerHearsLine(); })) << "LINE's tone never reached the speaker";

  testing::RelayProcess relay;
  const auto ready = relay.waitFor([](const json::Json& l) { return l.value("type", "") == "bridge-ready"; });
  ASSERT_TRUE(ready);
  EXPECT_EQ(relay.lines()[*ready]["outboundAudioInjectionSupported"], true);
  EXPECT_EQ(relay.lines()[*ready]["inputId"], testing::ScopedSoundCard::microphoneName);
  const auto call = relay.waitFor([&](const json::Json& l) {
    return l.value("type", "") == "call-state" && l.value("active", false) && l.value("processId", 0) == line.pid();
  });
  ASSERT_TRUE(call) << "the call was not announced";

  const std::size_t started =
      command(relay, {{"type", "start-capture"}, {"commandId", "start"}, {"chunkMilliseconds", 20}});
  ASSERT_EQ(relay.lines()[started]["success"], true) << json::dumpSorted(relay.lines()[started]);
  EXPECT_EQ(relay.lines()[started - 1]["type"], "capture-ready");

  // 20 ms chunks: 320 samples; the far end carries LINE's tone, the near end the microphone's.
  ASSERT_TRUE(eventually([&] { return probeMatches(recentAudio(relay, "remote", started, 15), 16000, lineTone); }))
      << "remote chunks never carried LINE's tone";
  ASSERT_TRUE(eventually([&] {
    return probeMatches(recentAudio(relay, "local", started, 15), 16000, testing::ScopedSoundCard::microphoneFrequency);
  })) << "local chunks never carried the microphone";
  EXPECT_EQ(recentAudio(relay, "remote", started, 1).size(), 320u);

  // Muted while tapped: the speaker goes quiet, the far-end chunks keep the tone.
  const std::size_t muted = command(relay, {{"type", "mute-remote-original"}, {"commandId", "mute"}});
  EXPECT_EQ(relay.lines()[muted]["success"], true);
  EXPECT_TRUE(eventually([&] { return !speakerHearsLine(); })) << "the speaker still plays LINE";
  EXPECT_FALSE(speakerHearsLine(500ms));
  const std::size_t afterMute = relay.lines().size();
  EXPECT_TRUE(eventually([&] { return probeMatches(recentAudio(relay, "remote", afterMute, 15), 16000, lineTone); }));

  command(relay, {{"type", "unmute-remote-original"}, {"commandId", "unmute"}});
  EXPECT_TRUE(eventually([&] { return speakerHearsLine(); })) << "unmuting did not give LINE the speaker back";

  // Injected audio comes back at the virtual microphone, LINE's input.
  const auto route = hardware::virtualRoute(hardware::devices(*hal));
  ASSERT_TRUE(route);
  DeviceStream virtualMicrophone(*hal, route->capture.id, true);
  virtualMicrophone.start();
  std::vector<float> injected(48000);
  for (std::size_t i = 0; i < injected.size(); ++i) injected[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 1234 * static_cast<double>(i) / 48000));
  const std::size_t inject = command(relay, {{"type", "inject-remote-audio"},
                                             {"commandId", "inject"},
                                             {"sampleRate", 48000},
                                             {"data", text::base64Encode(pcm::encode(injected))}});
  EXPECT_EQ(relay.lines()[inject]["success"], true);
  EXPECT_EQ(relay.lines()[inject - 1]["type"], "playback-ready");
  std::vector<float> heard;
  EXPECT_TRUE(eventually([&] {
    const auto drained = virtualMicrophone.ring().drain();
    heard.insert(heard.end(), drained.begin(), drained.end());
    return probeMatches(heard, virtualMicrophone.format().sampleRate, 1234);
  })) << "the injected tone never reached the virtual microphone";

  // Muted input: near-end chunks go silent (the first one after the acknowledgement may still end
  // with samples resampled before it).
  const std::size_t mutedInput = command(relay, {{"type", "mute-input"}, {"commandId", "mute-input"}});
  ASSERT_TRUE(eventually([&] { return !recentAudio(relay, "local", mutedInput, 11).empty(); }));
  const auto silent = recentAudio(relay, "local", mutedInput, 10);
  EXPECT_TRUE(std::all_of(silent.begin(), silent.end(), [](float sample) { return sample == 0.0f; }));

  relay.closeInput();
  EXPECT_EQ(relay.waitForExit(), 0);
  EXPECT_TRUE(eventually([&] { return speakerHearsLine(); }));
}

// The largest step between the emission times of consecutive chunks of one side after line `from`.
std::int64_t largestChunkInterval(const testing::RelayProcess& relay, const std::string& side, std::size_t from) {
  const auto lines = relay.lines();
  std::int64_t largest = 0;
  std::optional<std::int64_t> previous;
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (lines[i].value("type", "") != "audio-chunk" || lines[i].value("side", "") != side) continue;
    const auto at = lines[i].at("capturedAt").get<std::int64_t>();
    if (previous) largest = std::max(largest, at - *previous);
    previous = at;
  }
  return largest;
}

// Muting LINE's playback holds no chunk back: while each mute is confirmed (a 200 ms window of
// silence at the least), far-end chunks keep coming, before the mute's acknowledgement. The largest
// step between chunks is printed: moving LINE to the relay's private sink can still pause its graph
// for a moment, which the 80 ms pace does not always hide.
TEST_F(RelayEndToEndTest, ChunksKeepTheirPaceThroughAMute) {
  testing::LineCallProcess line(testing::ScopedSoundCard::speakerName, testing::ScopedSoundCard::microphoneName);
  ASSERT_TRUE(eventually([&] { return speakerHearsLine(); })) << "LINE's tone never reached the speaker";
  testing::RelayProcess relay;
  ASSERT_TRUE(relay.waitFor([&](const json::Json& l) {
    return l.value("type", "") == "call-state" && l.value("active", false) && l.value("processId", 0) == line.pid();
  }));
  const std::size_t started = command(relay, {{"type", "start-capture"}, {"commandId", "start"}, {"chunkMilliseconds", 80}});
  ASSERT_EQ(relay.lines()[started]["success"], true) << json::dumpSorted(relay.lines()[started]);
  ASSERT_TRUE(eventually([&] { return !recentAudio(relay, "remote", started, 5).empty(); }));
  // Two seconds without a mute, for comparison: the machine's own jitter.
  const std::size_t steady = relay.lines().size();
  std::this_thread::sleep_for(2s);
  const std::size_t from = relay.lines().size();
  const auto unmuted = largestChunkInterval(relay, "remote", steady);
  const auto wallMilliseconds = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  for (int i = 0; i < 3; ++i) {
    const std::string round = std::to_string(i);
    const std::size_t sent = relay.lines().size();
    const auto sentAt = wallMilliseconds();
    const std::size_t muted = command(relay, {{"type", "mute-remote-original"}, {"commandId", "mute-" + round}});
    EXPECT_EQ(relay.lines()[muted]["success"], true) << json::dumpSorted(relay.lines()[muted]);
    const auto lines = relay.lines();
    const bool flowed = std::any_of(lines.begin() + static_cast<std::ptrdiff_t>(sent),
                                    lines.begin() + static_cast<std::ptrdiff_t>(muted), [&](const json::Json& l) {
                                      return l.value("type", "") == "audio-chunk" && l.value("side", "") == "remote" &&
                                             l.value("capturedAt", std::int64_t{0}) >= sentAt + 100;
                                    });
    EXPECT_TRUE(flowed) << "no far-end chunk while mute " << round << " was confirmed";
    std::this_thread::sleep_for(300ms);
    command(relay, {{"type", "unmute-remote-original"}, {"commandId", "unmute-" + round}});
    std::this_thread::sleep_for(300ms);
  }
  const std::size_t last = relay.lines().size();
  ASSERT_TRUE(eventually([&] { return !recentAudio(relay, "remote", last, 3).empty(); }));
  std::printf("largest chunk interval through three mutes: remote %lld ms, local %lld ms (remote without a mute: %lld ms)\n",
              static_cast<long long>(largestChunkInterval(relay, "remote", from)),
              static_cast<long long>(largestChunkInterval(relay, "local", from)), static_cast<long long>(unmuted));
  relay.closeInput();
  EXPECT_EQ(relay.waitForExit(), 0);
}

TEST_F(RelayEndToEndTest, TerminationAndACrashGiveLineItsSpeakerBack) {
  testing::LineCallProcess line(testing::ScopedSoundCard::speakerName, testing::ScopedSoundCard::microphoneName);
  ASSERT_GT(line.pid(), 0);
  for (const int signal : {SIGTERM, SIGKILL}) {
    testing::RelayProcess relay;
    ASSERT_TRUE(relay.waitFor([&](const json::Json& l) { return l.value("type", "") == "call-state"; }));
    const std::size_t started = command(relay, {{"type", "start-capture"}, {"commandId", "1"}});
    ASSERT_EQ(relay.lines()[started]["success"], true) << json::dumpSorted(relay.lines()[started]);
    command(relay, {{"type", "mute-remote-original"}, {"commandId", "2"}});
    ASSERT_TRUE(eventually([&] { return !speakerHearsLine(); }));
    relay.signal(signal);
    const int status = relay.waitForExit();
    if (signal == SIGTERM) {
      EXPECT_EQ(status, 0);
    }
    EXPECT_TRUE(eventually([&] { return speakerHearsLine(); })) << "after signal " << signal;
    EXPECT_TRUE(eventually([&] {
      for (const auto& device : hal->devices()) {
        if (device.uid.starts_with("orvina-line-private")) return false;
      }
      return true;
    })) << "the private sink outlived the relay";
  }
}

TEST_F(RelayEndToEndTest, ProbeHearsTheVirtualRouteAndTheSelfTestPasses) {
  testing::RelayProcess probe({"--probe-virtual-route"});
  const auto line = probe.waitFor([](const json::Json& l) { return l.value("type", "") == "virtual-route-probe"; });
  ASSERT_TRUE(line);
  EXPECT_EQ(probe.lines()[*line]["success"], true) << json::dumpSorted(probe.lines()[*line]);
  EXPECT_EQ(probe.lines()[*line]["physicalInputDevice"], testing::ScopedSoundCard::microphoneName);
  EXPECT_EQ(probe.waitForExit(), 0);

  testing::RelayProcess selfTest({"--self-test"});
  EXPECT_EQ(selfTest.waitForExit(), 0);
  ASSERT_EQ(selfTest.lines().size(), 1u);
  EXPECT_EQ(json::dumpSorted(selfTest.lines()[0]), R"({"checks":14,"success":true,"type":"self-test"})");
}


// The sequence numbers of one side's chunks from line `from` on.
std::vector<std::int64_t> sequences(const testing::RelayProcess& relay, const std::string& side, std::size_t from = 0) {
  std::vector<std::int64_t> out;
  const auto lines = relay.lines();
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (lines[i].value("type", "") == "audio-chunk" && lines[i].value("side", "") == side) {
      out.push_back(lines[i]["sequence"].get<std::int64_t>());
    }
  }
  return out;
}

class RelayPulseTest : public RelayEndToEndTest {
 protected:
  void SetUp() override {
    RelayEndToEndTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!testing::PulseLineCall::serverReachable()) GTEST_SKIP() << "no PulseAudio server (pipewire-pulse) in this session";
  }
  void TearDown() override {
    if (!headsetModule.empty()) testing::PulseLineCall::run("pactl unload-module " + headsetModule);
  }

  // A second sink, such as a headset the user sends LINE to.
  void addHeadset() {
    headsetModule = testing::PulseLineCall::run("pactl load-module module-null-sink sink_name=test-headset");
    while (!headsetModule.empty() && headsetModule.back() == '\n') headsetModule.pop_back();
    ASSERT_FALSE(headsetModule.empty());
  }

  // The user's move of LINE to the headset, made again until it holds: a move made while the session
  // manager is still placing the new stream (or has not yet taken up the new sink) can be undone by
  // that placement. It holds once LINE plays to the headset and the default metadata records the
  // move as LINE's own target, which is what the relay keeps and gives back: playing there without
  // it, LINE would follow the default speaker at the session manager's next look.
  static bool moveLineToTheHeadset() {
    return eventually([] {
      if (testing::PulseLineCall::sinkOf("LINE-call") == "test-headset" &&
          !testing::PulseLineCall::recordedTarget("LINE-call").empty()) {
        return true;
      }
      testing::PulseLineCall::move("LINE-call", "test-headset");
      return false;
    });
  }

  std::string headsetModule;
};

// Starts the relay and capture of the announced call of `owner`; returns the start's acknowledgement.
std::size_t startCall(testing::RelayProcess& relay, pid_t owner, int chunkMilliseconds = 20) {
  const auto call = relay.waitFor([&](const json::Json& l) {
    return l.value("type", "") == "call-state" && l.value("active", false) && l.value("processId", 0) == owner;
  });
  EXPECT_TRUE(call) << "the call of " << owner << " was not announced";
  return command(relay, {{"type", "start-capture"}, {"commandId", "start"}, {"chunkMilliseconds", chunkMilliseconds}});
}

TEST_F(RelayPulseTest, APulseAudioLineIsCapturedAloneBesideAnotherPlayer) {
  testing::PulseLineCall line(testing::ScopedSoundCard::speakerName, testing::ScopedSoundCard::microphoneName);
  const pid_t other = testing::PulseLineCall::startPlayer(testing::ScopedSoundCard::speakerName, 1500,
                                                          std::filesystem::temp_directory_path());
  ASSERT_GT(line.pid(), 0);
  ASSERT_GT(other, 0);
  testing::RelayProcess relay;
  const std::size_t started = startCall(relay, line.pid());
  ASSERT_EQ(relay.lines()[started]["success"], true) << json::dumpSorted(relay.lines()[started]);
  EXPECT_EQ(relay.lines()[started - 1]["type"], "capture-ready");
  ASSERT_TRUE(eventually([&] { return probeMatches(recentAudio(relay, "remote", started, 25), 16000, lineTone); }))
      << "remote chunks never carried LINE's tone";
  EXPECT_FALSE(probeMatches(recentAudio(relay, "remote", started, 25), 16000, 1500)) << "the other player was captured";
  // No chunk came before the start's reply.
  const auto lines = relay.lines();
  for (std::size_t i = 0; i < started; ++i) EXPECT_NE(lines[i].value("type", ""), "audio-chunk") << i;
  ::kill(-other, SIGTERM);
  ::waitpid(other, nullptr, 0);
}

TEST_F(RelayPulseTest, LineComesBackToTheUsersOwnOutput) {
  addHeadset();
  testing::PulseLineCall line(testing::ScopedSoundCard::speakerName, testing::ScopedSoundCard::microphoneName);
  ASSERT_TRUE(moveLineToTheHeadset());
  testing::RelayProcess relay;
  const std::size_t started = startCall(relay, line.pid());
  ASSERT_EQ(relay.lines()[started]["success"], true);
  const auto routedAway = [] { return testing::PulseLineCall::sinkOf("LINE-call").starts_with("orvina-line-private"); };
  const auto onHeadset = [] { return testing::PulseLineCall::sinkOf("LINE-call") == "test-headset"; };
  // Where LINE plays, and the targets the default metadata gives, for a failure's message.
  const auto routing = [] {
    return testing::PulseLineCall::sinkOf("LINE-call") + "\n" + testing::PulseLineCall::run("pw-metadata -n default 2>/dev/null");
  };

  const std::string beforeMute = routing();
  command(relay, {{"type", "mute-remote-original"}, {"commandId", "mute"}});
  EXPECT_TRUE(eventually(routedAway));
  command(relay, {{"type", "unmute-remote-original"}, {"commandId", "unmute"}});
  EXPECT_TRUE(eventually(onHeadset)) << "after unmute LINE plays to " << routing() << "before the mute to " << beforeMute;

  command(relay, {{"type", "mute-remote-original"}, {"commandId", "mute-again"}});
  EXPECT_TRUE(eventually(routedAway));
  relay.signal(SIGTERM);
  EXPECT_EQ(relay.waitForExit(), 0);
  EXPECT_TRUE(eventually(onHeadset)) << "after exit LINE plays to " << routing();

  // Killed while LINE is muted, the relay gives nothing back itself: its guardian does.
  testing::RelayProcess killed;
  const std::size_t restarted = startCall(killed, line.pid());
  ASSERT_EQ(killed.lines()[restarted]["success"], true);
  command(killed, {{"type", "mute-remote-original"}, {"commandId", "mute"}});
  ASSERT_TRUE(eventually(routedAway));
  killed.signal(SIGKILL);
  EXPECT_EQ(killed.waitForExit(), 128 + SIGKILL);
  EXPECT_TRUE(eventually(onHeadset)) << "after SIGKILL LINE plays to " << routing();
  // The user's choice stays: nothing moves LINE away from the headset later.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(onHeadset()) << "LINE moved on to " << routing();
}

// The user's headset made again while LINE is muted (a device that comes back keeps its name, not
// its serial number): unmuting sends LINE back to the headset.
TEST_F(RelayPulseTest, LineGoesBackToItsHeadsetOnceTheHeadsetWasMadeAgain) {
  addHeadset();
  testing::PulseLineCall line(testing::ScopedSoundCard::speakerName, testing::ScopedSoundCard::microphoneName);
  testing::RelayProcess relay;
  ASSERT_TRUE(moveLineToTheHeadset());
  const std::size_t started = startCall(relay, line.pid());
  ASSERT_EQ(relay.lines()[started]["success"], true);
  command(relay, {{"type", "mute-remote-original"}, {"commandId", "mute"}});
  ASSERT_TRUE(eventually([] { return testing::PulseLineCall::sinkOf("LINE-call").starts_with("orvina-line-private"); }));

  testing::PulseLineCall::run("pactl unload-module " + headsetModule);
  headsetModule.clear();
  addHeadset();
  command(relay, {{"type", "unmute-remote-original"}, {"commandId", "unmute"}});
  EXPECT_TRUE(eventually([] { return testing::PulseLineCall::sinkOf("LINE-call") == "test-headset"; }))
      << "after unmute LINE plays to " << testing::PulseLineCall::sinkOf("LINE-call") << "\n"
      << testing::PulseLineCall::run("pw-metadata -n default 2>/dev/null");
}

// A LINE whose playback may not be moved (node.dont-reconnect): the session manager leaves the
// private sink as its target unheeded. The mute still takes (the speaker goes quiet while the far end
// keeps coming), and unmuting, the relay's exit and its guardian after a crash give LINE the speaker
// back.
TEST_F(RelayPulseTest, ALineThatMayNotBeMovedIsSilencedAndGivenBack) {
  testing::PulseLineCall line(testing::ScopedSoundCard::speakerName, testing::ScopedSoundCard::microphoneName,
                              testing::PulseLineCall::Moves::refused);
  ASSERT_TRUE(eventually([&] { return speakerHearsLine(); })) << "LINE's tone never reached the speaker";
  const auto mute = [&](testing::RelayProcess& relay, const char* id) {
    const std::size_t muted = command(relay, {{"type", "mute-remote-original"}, {"commandId", id}});
    EXPECT_EQ(relay.lines()[muted]["success"], true) << json::dumpSorted(relay.lines()[muted]);
    EXPECT_FALSE(speakerHearsLine()) << "the mute was acknowledged while LINE still played: " << id;
    EXPECT_FALSE(speakerHearsLine(500ms)) << id;
    return muted;
  };

  testing::RelayProcess relay;
  const std::size_t started = startCall(relay, line.pid());
  ASSERT_EQ(relay.lines()[started]["success"], true) << json::dumpSorted(relay.lines()[started]);
  const std::size_t muted = mute(relay, "mute");
  EXPECT_TRUE(eventually([&] { return probeMatches(recentAudio(relay, "remote", muted, 25), 16000, lineTone); }))
      << "the far end stopped with the mute";
  command(relay, {{"type", "unmute-remote-original"}, {"commandId", "unmute"}});
  EXPECT_TRUE(eventually([&] { return speakerHearsLine(); })) << "unmuting did not give LINE the speaker back";
  mute(relay, "mute-again");
  relay.signal(SIGTERM);
  EXPECT_EQ(relay.waitForExit(), 0);
  EXPECT_TRUE(eventually([&] { return speakerHearsLine(); })) << "the relay's exit left LINE silent";

  // Killed while LINE is muted, the relay gives nothing back itself: its guardian does.
  testing::RelayProcess killed;
  const std::size_t restarted = startCall(killed, line.pid());
  ASSERT_EQ(killed.lines()[restarted]["success"], true);
  mute(killed, "mute");
  killed.signal(SIGKILL);
  EXPECT_EQ(killed.waitForExit(), 128 + SIGKILL);
  EXPECT_TRUE(eventually([&] { return speakerHearsLine(); })) << "after SIGKILL LINE stayed silent";
}

// A host that stops reading standard output: chunks are dropped (the gap shows in their numbers),
// commands still run, and SIGTERM or the end of input still end the relay with LINE audible again.
TEST_F(RelayEndToEndTest, AHostThatStopsReadingCannotHoldTheRelay) {
  testing::LineCallProcess line(testing::ScopedSoundCard::speakerName, testing::ScopedSoundCard::microphoneName);
  ASSERT_GT(line.pid(), 0);
  const auto stall = [](testing::RelayProcess& relay) {
    relay.setReading(false);
    // Long enough to fill the pipe and the chunk queue several times over at 20 ms chunks.
    for (int i = 0; i < 30; ++i) {
      relay.send({{"type", "mute-input"}, {"commandId", "stalled-" + std::to_string(i)}});
      std::this_thread::sleep_for(200ms);
    }
  };
  for (const char* ending : {"sigterm", "end-of-input"}) {
    testing::RelayProcess relay;
    const std::size_t started = startCall(relay, line.pid());
    ASSERT_EQ(relay.lines()[started]["success"], true);
    command(relay, {{"type", "mute-remote-original"}, {"commandId", "mute"}});
    ASSERT_TRUE(eventually([&] { return !speakerHearsLine(); }));
    const std::size_t before = relay.lines().size();
    stall(relay);
    relay.setReading(true);
    // Every stalled command is answered, and the dropped chunks left a gap in the numbering.
    EXPECT_TRUE(relay.waitFor([](const json::Json& l) { return l.value("commandId", "") == "stalled-29"; }, before));
    const auto numbers = sequences(relay, "remote", before);
    ASSERT_GT(numbers.size(), 2u);
    bool gap = false;
    for (std::size_t i = 1; i < numbers.size(); ++i) gap = gap || numbers[i] > numbers[i - 1] + 1;
    EXPECT_TRUE(gap) << ending;

    stall(relay);
    if (std::string(ending) == "sigterm") {
      relay.signal(SIGTERM);
    } else {
      relay.closeInput();
    }
    EXPECT_EQ(relay.waitForExit(), 0) << ending;
    EXPECT_TRUE(eventually([&] { return speakerHearsLine(); })) << ending;
  }
}

// LINE's playback node and the speaker's, and their ports in port order, as the daemon lists them.
struct LineAndSpeaker {
  std::uint32_t line = 0;
  std::uint32_t speaker = 0;
  std::vector<std::uint32_t> lineOut;
  std::vector<std::uint32_t> speakerIn;

  static LineAndSpeaker find() {
    const auto dump = testing::GraphDump::take();
    LineAndSpeaker found{dump.node("media.name", "LINE playback"),
                         dump.node("node.name", testing::ScopedSoundCard::speakerName), {}, {}};
    found.lineOut = dump.ports(found.line, true);
    found.speakerIn = dump.ports(found.speaker, false);
    return found;
  }
  bool complete() const { return !lineOut.empty() && !speakerIn.empty(); }
  // pw-link lines that link each speaker port from LINE's port of the same place (its only one when
  // LINE is mono): links that outlive pw-link, as a patchbay makes them.
  std::string linkCommands() const {
    std::string commands;
    for (std::size_t i = 0; i < speakerIn.size(); ++i) {
      commands += "pw-link " + std::to_string(lineOut[std::min(i, lineOut.size() - 1)]) + " " +
                  std::to_string(speakerIn[i]) + " >/dev/null 2>&1; ";
    }
    return commands;
  }
};

// Another program (a patchbay restoring links) makes LINE's links to the speaker again, over and
// over, while LINE is muted: once LINE has been moved, the relay removes each such link as soon as it
// appears, so LINE is not heard after the mute's acknowledgement. A link made again can carry a
// fragment (a graph cycle) before it goes, which a loaded machine shows now and then; what must not
// happen is LINE staying audible. Judged in 50 ms spans of the 1.5 s after the acknowledgement.
TEST_F(RelayEndToEndTest, LinksMadeAgainByAnotherProgramDoNotOutliveTheMute) {
  testing::LineCallProcess line(testing::ScopedSoundCard::speakerName, testing::ScopedSoundCard::microphoneName);
  ASSERT_TRUE(eventually([&] { return speakerHearsLine(); })) << "LINE's tone never reached the speaker";
  LineAndSpeaker graph;
  ASSERT_TRUE(eventually([&] { return (graph = LineAndSpeaker::find()).complete(); }));
  testing::RelayProcess relay;
  const std::size_t started = startCall(relay, line.pid());
  ASSERT_EQ(relay.lines()[started]["success"], true) << json::dumpSorted(relay.lines()[started]);
  testing::BackgroundCommand relinker("while :; do " + graph.linkCommands() + "sleep 0.1; done");

  const std::size_t muted = command(relay, {{"type", "mute-remote-original"}, {"commandId", "mute"}});
  ASSERT_EQ(relay.lines()[muted]["success"], true) << json::dumpSorted(relay.lines()[muted]);
  soundCard->speaker().reset();
  std::this_thread::sleep_for(1500ms);
  const auto played = soundCard->speaker().drain();
  constexpr std::size_t span = 2400;
  std::vector<int> heard;
  for (std::size_t at = 0; at + span <= played.size(); at += span) {
    if (probeMatches(std::span<const float>(played).subspan(at, span), 48000, lineTone)) heard.push_back(static_cast<int>(at / 48));
  }
  EXPECT_LE(heard.size(), 2u) << "LINE was heard in " << heard.size() << " spans of 50 ms after the acknowledgement, the "
                              << "last from " << (heard.empty() ? 0 : heard.back()) << " ms on";
  command(relay, {{"type", "unmute-remote-original"}, {"commandId", "unmute"}});
  EXPECT_TRUE(eventually([&] { return speakerHearsLine(); }));
}

// A recorder of LINE's playback (pw-record on LINE's stream, as a call recorder runs) is not one of
// the user's outputs: the mute leaves its links alone while the speaker goes quiet.
TEST_F(RelayEndToEndTest, AMuteLeavesARecorderOfLineAlone) {
  testing::LineCallProcess line(testing::ScopedSoundCard::speakerName, testing::ScopedSoundCard::microphoneName);
  ASSERT_TRUE(eventually([&] { return speakerHearsLine(); })) << "LINE's tone never reached the speaker";
  const auto lineNode = testing::GraphDump::take().node("media.name", "LINE playback");
  const std::string serial = testing::GraphDump::take().property(lineNode, "object.serial");
  ASSERT_FALSE(serial.empty());
  const auto recording = std::filesystem::temp_directory_path() / ("relay-recorder-" + std::to_string(::getpid()) + ".wav");
  testing::BackgroundCommand recorder("exec pw-record --target " + serial + " " + recording.string());
  const auto recorderLinks = [&] {
    const auto dump = testing::GraphDump::take();
    const auto peers = dump.linkedFrom(lineNode);
    return std::count(peers.begin(), peers.end(), dump.node("node.name", "pw-record"));
  };
  ASSERT_TRUE(eventually([&] { return recorderLinks() > 0; })) << testing::GraphDump::take().describeLinks();
  const auto linksBefore = recorderLinks();

  testing::RelayProcess relay;
  const std::size_t started = startCall(relay, line.pid());
  ASSERT_EQ(relay.lines()[started]["success"], true) << json::dumpSorted(relay.lines()[started]);
  const auto asked = std::chrono::steady_clock::now();
  const std::size_t muted = command(relay, {{"type", "mute-remote-original"}, {"commandId", "mute"}});
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
  ASSERT_EQ(relay.lines()[muted]["success"], true) << json::dumpSorted(relay.lines()[muted]);
  std::printf("mute beside a recorder acknowledged after %lld ms\n", static_cast<long long>(took.count()));
  EXPECT_FALSE(speakerHearsLine());
  EXPECT_EQ(recorderLinks(), linksBefore) << testing::GraphDump::take().describeLinks();
  command(relay, {{"type", "unmute-remote-original"}, {"commandId", "unmute"}});
  EXPECT_TRUE(eventually([&] { return speakerHearsLine(); }));
  EXPECT_EQ(recorderLinks(), linksBefore);
  std::error_code ignored;
  std::filesystem::remove(recording, ignored);
}

// LINE's playback linked by another program (the session manager leaves it alone, so the mute
// removes its links), and the speaker made again while LINE is muted, after another device took the
// ids it had: unmuting links LINE to the speaker, found by its name, and to no other device.
TEST_F(RelayEndToEndTest, RemovedLinksGoBackToTheirDeviceAfterItWasMadeAgain) {
  testing::LineCallProcess line(testing::ScopedSoundCard::speakerName, testing::ScopedSoundCard::microphoneName,
                                testing::LineCallProcess::Playback::unmanaged);
  LineAndSpeaker graph;
  ASSERT_TRUE(eventually([&] { return (graph = LineAndSpeaker::find()).complete(); }));
  ASSERT_EQ(std::system(graph.linkCommands().c_str()), 0);
  ASSERT_TRUE(eventually([&] { return speakerHearsLine(); })) << "LINE's tone never reached the speaker";
  testing::RelayProcess relay;
  const std::size_t started = startCall(relay, line.pid());
  ASSERT_EQ(relay.lines()[started]["success"], true) << json::dumpSorted(relay.lines()[started]);
  const std::size_t muted = command(relay, {{"type", "mute-remote-original"}, {"commandId", "mute"}});
  ASSERT_EQ(relay.lines()[muted]["success"], true) << json::dumpSorted(relay.lines()[muted]);
  ASSERT_FALSE(speakerHearsLine());

  soundCard.reset();
  testing::ScopedVirtualDevice decoy("test-decoy", "Decoy");
  soundCard = std::make_unique<testing::ScopedSoundCard>();
  ASSERT_TRUE(eventually([&] { return LineAndSpeaker::find().complete(); }));
  command(relay, {{"type", "unmute-remote-original"}, {"commandId", "unmute"}});
  EXPECT_TRUE(eventually([&] { return speakerHearsLine(); }))
      << "LINE was not given back to the speaker:\n" << testing::GraphDump::take().describeLinks();
  const auto dump = testing::GraphDump::take();
  const auto decoyNode = dump.node("node.name", "test-decoy");
  const auto peers = dump.linkedFrom(dump.node("media.name", "LINE playback"));
  EXPECT_EQ(std::count(peers.begin(), peers.end(), decoyNode), 0) << dump.describeLinks();
}

}  // namespace
}  // namespace orvina::relay

namespace orvina::relay {
namespace {

// A host that neither reads standard output nor stops writing commands: the relay stops reading
// them, and still SIGTERM or the host's close of its input end the relay within 2 s, with LINE
// audible again, whether standard output is a pipe or one end of a socket pair.
TEST_F(RelayEndToEndTest, AFloodingHostThatStopsReadingCannotHoldTheExit) {
  testing::LineCallProcess line(testing::ScopedSoundCard::speakerName, testing::ScopedSoundCard::microphoneName);
  ASSERT_GT(line.pid(), 0);
  struct Case {
    const char* name;
    testing::RelayProcess::Output output;
    bool terminate;
  };
  const Case cases[] = {{"socket, SIGTERM", testing::RelayProcess::Output::socket, true},
                        {"socket, end of input", testing::RelayProcess::Output::socket, false},
                        {"pipe, SIGTERM", testing::RelayProcess::Output::pipe, true},
                        {"pipe, end of input", testing::RelayProcess::Output::pipe, false}};
  for (const Case& c : cases) {
    testing::RelayProcess relay({}, c.output);
    const std::size_t started = startCall(relay, line.pid());
    ASSERT_EQ(relay.lines()[started]["success"], true) << c.name;
    command(relay, {{"type", "mute-remote-original"}, {"commandId", "mute"}});
    ASSERT_TRUE(eventually([&] { return !speakerHearsLine(); })) << c.name;
    relay.setReading(false);
    constexpr std::size_t offered = 20000;
    const std::size_t sent = relay.flood(
        [](std::size_t i) { return json::Json{{"type", "mute-input"}, {"commandId", "flood-" + std::to_string(i)}}; },
        offered);
    EXPECT_LT(sent, offered) << c.name << ": the relay read every command of a host that does not read";
    if (c.terminate) {
      relay.signal(SIGTERM);
    } else {
      relay.closeInput();
    }
    EXPECT_EQ(relay.waitForExit(2s), 0) << c.name;
    EXPECT_TRUE(eventually([&] { return speakerHearsLine(); })) << c.name;
  }
}

// Fat commands cannot swell a relay whose host does not read: a "commandId" longer than the bridge
// takes is refused and not echoed, and replies that echo a fat "type" wait only up to a bound in
// bytes. Each case sends up to 48 lines of 1.5 MB.
TEST_F(RelayEndToEndTest, FatCommandsWaitWithinABoundInBytes) {
  // The sanitizer's quarantine would keep every freed line and hide what the relay holds.
  const char* inherited = std::getenv("ASAN_OPTIONS");
  const bool hadOptions = inherited != nullptr;
  const std::string saved = hadOptions ? inherited : "";
  ::setenv("ASAN_OPTIONS", (saved + (saved.empty() ? "" : ":") + "quarantine_size_mb=4").c_str(), 1);
  const std::string fat(1'500'000, 'x');
  struct Case {
    const char* name;
    bool fatId;
  };
  for (const Case& c : {Case{"commandId", true}, Case{"type", false}}) {
    testing::RelayProcess relay;
    ASSERT_TRUE(relay.waitFor([](const json::Json& l) { return l.value("type", "") == "bridge-ready"; })) << c.name;
    relay.setReading(false);
    const long before = relay.residentKilobytes();
    const std::size_t sent = relay.flood(
        [&](std::size_t i) {
          return c.fatId ? json::Json{{"type", "mute-input"}, {"commandId", fat + std::to_string(i)}}
                         : json::Json{{"type", fat}, {"commandId", std::to_string(i)}};
        },
        48);
    const long grown = relay.residentKilobytes() - before;
    EXPECT_LT(grown, 40 * 1024) << c.name << ": " << grown << " KiB more after " << sent << " commands";
    relay.setReading(true);
    // Every command read is answered in the end, as a refusal.
    const auto acks = [&] {
      std::vector<json::Json> found;
      for (const auto& l : relay.lines()) {
        if (l.value("type", "") == "command-ack") found.push_back(l);
      }
      return found;
    };
    EXPECT_TRUE(eventually([&] { return acks().size() >= sent; }, 30s)) << c.name << ": " << acks().size() << " of " << sent;
    for (const auto& ack : acks()) {
      EXPECT_EQ(ack.value("error", ""), "line_command_unknown") << c.name;
      EXPECT_LE(ack.value("commandId", "").size(), c.fatId ? 0u : 3u) << c.name;
    }
    relay.closeInput();
    EXPECT_EQ(relay.waitForExit(), 0) << c.name;
  }
  if (hadOptions) {
    ::setenv("ASAN_OPTIONS", saved.c_str(), 1);
  } else {
    ::unsetenv("ASAN_OPTIONS");
  }
}

}  // namespace
}  // namespace orvina::relay

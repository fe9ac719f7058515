/*
 * Checks the relay's start: how arguments select a mode, what exit status and output line follow,
 * and how the status, self-test and route probe behave. runEntry receives its modes as replaceable
 * functions, so the entry tests pass in recording ones and read the protocol lines back from a
 * pipe. A mode fails by throwing BridgeFailure, which runEntry turns into one error line and
 * status 1. The probe takes its wait as a function too, and the tests use that call to move audio
 * through the fake device, so no real time has to pass.
 */
#include "Relay/Entry/EntryModes.h"
#include "Relay/Output/BridgeFailure.h"
#include "Relay/Status/VirtualStatus.h"
#include "Relay/Routing/AudioDevice.h"
#include "Relay/SelfTest/SelfTest.h"
#include "Relay/Status/VirtualRouteProbe.h"
#include "Support/FakeRunningProcesses.h"
#include "RelayPlatform/Fake/FakeAudioHal.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>

namespace orvina::relay {
namespace {

// Standard output of the relay, read back by the test.
struct CapturedOutput {
  // The read end is non-blocking because the write end stays open while text() reads; a blocking
  // read would wait forever once the pipe was drained.
  int fds[2] = {-1, -1};
  std::unique_ptr<ProtocolOutput> output;
  CapturedOutput() {
    EXPECT_EQ(::pipe(fds), 0);
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    output = std::make_unique<ProtocolOutput>(fds[1]);
  }
  ~CapturedOutput() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  // Reading empties the pipe, so a second call returns only what was written since the first.
  std::string text() const {
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
    return out;
  }
};

struct Calls {
  std::vector<std::string> modes;
};

// The lambdas refer to calls and output, so both must outlive the returned modes, while
// probeResult and supported are copied. The self-test writes its own line, but status and probe
// return a value that runEntry writes. audioServiceReachable keeps its default here.
RelayModes recordingModes(Calls& calls, ProtocolOutput& output, json::Json probeResult, bool supported = true) {
  RelayModes modes;
  modes.selfTest = [&calls, &output] {
    calls.modes.push_back("self-test");
    output.send(json::Json{{"type", "self-test"}, {"success", true}, {"checks", 14}});
  };
  modes.virtualStatus = [&calls] {
    calls.modes.push_back("status");
    return json::Json{{"type", "virtual-audio-status"}};
  };
  modes.probeVirtualRoute = [&calls, probeResult] {
    calls.modes.push_back("probe");
    return probeResult;
  };
  modes.platformSupported = [supported] { return supported; };
  modes.runBridge = [&calls] { calls.modes.push_back("bridge"); };
  return modes;
}

TEST(EntryModesTest, ModeTable) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    json::Json probeResult;
    bool supported;
    int status;
    std::vector<std::string> modes;
    std::string output;
  };
  // The first argument selects the mode, and an empty one counts as none. The probe's status is 0
  // only when success is the boolean true: the number 1 or an empty object gives status 1, though
  // the result is still printed. A failed platform gate and an unknown argument run no mode at
  // all.
  const Case cases[] = {
      {"no_arguments", {}, {}, true, 0, {"bridge"}, ""},
      {"empty_argument", {""}, {}, true, 0, {"bridge"}, ""},
      {"platform_gate",
       {},
       {},
       false,
       1,
       {},
       R"({"error":"macos_version_unsupported","retryable":false,"success":false,"type":"bridge-error"})"
       "\n"},
      {"self_test_ignores_later_arguments",
       {"--self-test", "--help"},
       {},
       true,
       0,
       {"self-test"},
       R"({"checks":14,"success":true,"type":"self-test"})"
       "\n"},
      {"status", {"--virtual-audio-status"}, {}, true, 0, {"status"}, R"({"type":"virtual-audio-status"})" "\n"},
      {"probe_success", {"--probe-virtual-route"}, {{"success", true}}, true, 0, {"probe"}, R"({"success":true})" "\n"},
      {"probe_heard_nothing",
       {"--probe-virtual-route"},
       {{"success", false}, {"error", "virtual_audio_probe_signal_missing"}},
       true,
       1,
       {"probe"},
       R"({"error":"virtual_audio_probe_signal_missing","success":false})"
       "\n"},
      {"probe_success_not_boolean", {"--probe-virtual-route"}, {{"success", 1}}, true, 1, {"probe"}, R"({"success":1})" "\n"},
      {"probe_empty_result", {"--probe-virtual-route"}, json::Json::object(), true, 1, {"probe"}, "{}\n"},
      {"unknown",
       {"--help"},
       {},
       true,
       1,
       {},
       R"({"error":"line_command_unknown","success":false,"type":"bridge-error"})"
       "\n"},
  };
  for (const auto& c : cases) {
    CapturedOutput captured;
    Calls calls;
    const auto modes = recordingModes(calls, *captured.output, c.probeResult, c.supported);
    EXPECT_EQ(runEntry(c.arguments, modes, *captured.output), c.status) << c.name;
    EXPECT_EQ(calls.modes, c.modes) << c.name;
    EXPECT_EQ(captured.text(), c.output) << c.name;
  }
}

// Unlike an unsupported platform, this failure is marked retryable. The bridge must not have been
// started when it is reported.
TEST(EntryModesTest, AnAudioServiceThatDoesNotComeIsRetryable) {
  Calls calls;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ProtocolOutput output(fds[1]);
  RelayModes modes = recordingModes(calls, output, {});
  modes.audioServiceReachable = [] { return false; };
  EXPECT_EQ(runEntry(std::vector<std::string>{}, modes, output), 1);
  ::close(fds[1]);
  char buffer[512] = {};
  const ssize_t n = ::read(fds[0], buffer, sizeof buffer - 1);
  ::close(fds[0]);
  EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0),
            R"({"error":"macos_audio_service_unavailable","retryable":true,"success":false,"type":"bridge-error"})"
            "\n");
  EXPECT_TRUE(calls.modes.empty());
}

// The failure's description becomes the error field. There is no retryable key, unlike in the
// errors about the platform and the audio service. Both runs share one output, so the comparison
// also covers the order of the two lines.
TEST(EntryModesTest, AFailingModeWritesOneBridgeErrorLine) {
  CapturedOutput captured;
  Calls calls;
  auto modes = recordingModes(calls, *captured.output, {});
  modes.selfTest = [] { throw BridgeFailure("self_test_failed:pcm16"); };
  // The return type is spelled out because a body that only throws would be deduced as void and
  // would not fit a mode that returns a value.
  modes.probeVirtualRoute = []() -> json::Json { throw BridgeFailure("virtual_audio_call_active"); };
  EXPECT_EQ(runEntry(std::vector<std::string>{"--self-test"}, modes, *captured.output), 1);
  EXPECT_EQ(runEntry(std::vector<std::string>{"--probe-virtual-route"}, modes, *captured.output), 1);
  EXPECT_EQ(captured.text(),
            R"({"error":"self_test_failed:pcm16","success":false,"type":"bridge-error"})"
            "\n"
            R"({"error":"virtual_audio_call_active","success":false,"type":"bridge-error"})"
            "\n");
}

// NaN has no JSON form, and the byte 0xff is not valid UTF-8. Neither may leave a partial line,
// and the output must still work for the third value, whose nested keys come out sorted too.
TEST(ProtocolOutputTest, UnwritableValueWritesNothing) {
  CapturedOutput captured;
  captured.output->send(json::Json{{"level", NAN}});
  captured.output->send(json::Json{{"name", "\xff"}});
  captured.output->send(json::Json{{"b", 1}, {"a", json::Json{{"d", 2}, {"c", 3}}}});
  EXPECT_EQ(captured.text(), R"({"a":{"c":3,"d":2},"b":1})" "\n");
}

TEST(VirtualStatusTest, InstalledOnlyWithADuplexVirtualDevice) {
  FakeAudioHal hal;
  hal.setDevices({FakeAudioHal::device(1, "mic", "Mic", 1, 0, transport::builtIn)});
  // Success is true although nothing is installed, since the check itself worked. The whole object
  // is compared, so no provider or device keys may appear here.
  EXPECT_EQ(virtualStatus(hal), (json::Json{{"type", "virtual-audio-status"},
                                           {"success", true},
                                           {"supported", true},
                                           {"checked", true},
                                           {"installed", false}}));
  // One device with two channels each way serves as both the render and the capture side.
  hal.setDevices({FakeAudioHal::device(4, ownVirtualDeviceUid, ownVirtualDeviceName, 2, 2, transport::virtualDevice)});
  const auto status = virtualStatus(hal);
  EXPECT_EQ(status["installed"], true);
  EXPECT_EQ(status["provider"], "Orvina");
  EXPECT_EQ(status["renderDeviceId"], ownVirtualDeviceUid);
  EXPECT_EQ(status["captureDevice"], ownVirtualDeviceName);
}

TEST(SelfTestTest, PassingRunWritesOneLine) {
  CapturedOutput captured;
  // The function passed in supplies the result of the isolation check, so the test decides it
  // without real processes.
  runSelfTest(*captured.output, [] { return true; });
  EXPECT_EQ(captured.text(), R"({"checks":14,"success":true,"type":"self-test"})" "\n");
}

// A failed check throws with its name after the colon and writes no line; turning that into output
// is left to the caller.
TEST(SelfTestTest, TheCapturesIsolationIsCheckTwelve) {
  CapturedOutput captured;
  try {
    runSelfTest(*captured.output, [] { return false; });
    FAIL() << "the run passed";
  } catch (const BridgeFailure& failure) {
    EXPECT_EQ(failure.description(), "self_test_failed:process_isolation");
  }
  EXPECT_EQ(captured.text(), "");
}

// The amplitude is the peak, so the RMS level of the result is the amplitude divided by the square
// root of two.
std::vector<float> sine(std::size_t count, double amplitude, double frequency, double rate) {
  std::vector<float> samples(count);
  for (std::size_t i = 0; i < count; ++i) {
    samples[i] = static_cast<float>(amplitude * std::sin(2 * M_PI * frequency * static_cast<double>(i) / rate));
  }
  return samples;
}

TEST(VirtualRouteProbeTest, ToneDetection) {
  struct Case {
    const char* name;
    std::vector<float> samples;
    bool matches;
  };
  // The constant 0.05 and the 440 Hz sine are long and loud enough but lack the 997 Hz tone. The
  // 255 samples are loud and carry the tone, so their number alone rejects them. The quiet sine
  // peaks near 0.0057, an RMS of 0.004, and fails on level.
  const Case cases[] = {
      {"probe_matches_tone", sine(16000, 0.05, 997, 16000), true},
      {"probe_rejects_unrelated_signal", std::vector<float>(16000, 0.05f), false},
      {"too_short", sine(255, 0.5, 997, 16000), false},
      {"too_quiet", sine(16000, 0.004 * std::sqrt(2.0), 997, 16000), false},
      {"other_tone", sine(16000, 0.05, 440, 16000), false},
  };
  for (const auto& c : cases) EXPECT_EQ(probeMatches(c.samples, 16000, 997), c.matches) << c.name;
}

// The fake virtual device returns what was played into it, as the real one does.
TEST(VirtualRouteProbeTest, HearsTheToneThroughALoopBackDevice) {
  FakeAudioHal hal;
  testing::FakeRunningProcesses running;
  hal.setDevices({FakeAudioHal::device(5, ownVirtualDeviceUid, ownVirtualDeviceName, 2, 2, transport::virtualDevice),
                  FakeAudioHal::device(2, "mic", "Microphone", 1, 0, transport::builtIn)});
  // Takes the place of the probe's waiting. One cycle stands for 20 ms, and 960 frames in that
  // time make 48,000 a second, so a wait of 100 ms would run 5 cycles. The audio is fed back after
  // the tick that rendered it.
  const auto loopBack = [&](std::chrono::milliseconds span) {
    for (int cycle = 0; cycle < span.count() / 20; ++cycle) {
      hal.tick(960);
      hal.feedInput(5, hal.takeRendered(5));
    }
  };
  const json::Json heard = probeVirtualRoute(hal, running, loopBack);
  EXPECT_EQ(heard["success"], true);
  EXPECT_EQ(heard["error"], "");
  EXPECT_EQ(heard["physicalInputDevice"], "Microphone");
  EXPECT_EQ(heard["physicalOutputDevice"], "");
  // There is no physical output here, so this is false while the probe still succeeds: it needs
  // only the virtual route.
  EXPECT_EQ(heard["physicalDevicesReady"], false);
  EXPECT_EQ(heard["provider"], "Orvina");
  EXPECT_GT(heard["capturedBytes"].get<int>(), 21600 * 2);
  // No stream may be left running once the probe has returned.
  EXPECT_EQ(hal.startedProcCount(), 0u);

  // The device runs, but nothing it plays is fed back, so the level stays at exactly 0.
  const json::Json silent = probeVirtualRoute(hal, running, [&](std::chrono::milliseconds) { hal.tick(960); });
  EXPECT_EQ(silent["success"], false);
  EXPECT_EQ(silent["error"], "virtual_audio_probe_signal_missing");
  EXPECT_EQ(silent["maximumLevel"], 0.0);
}

// A loaded machine runs the route's streams only after a while: the probe listens until the tone has
// been played out, within a bound.
TEST(VirtualRouteProbeTest, WaitsForARouteThatStartsLate) {
  FakeAudioHal hal;
  testing::FakeRunningProcesses running;
  hal.setDevices({FakeAudioHal::device(5, ownVirtualDeviceUid, ownVirtualDeviceName, 2, 2, transport::virtualDevice)});
  std::chrono::milliseconds waited{0};
  const auto lateLoopBack = [&](std::chrono::milliseconds span) {
    waited += span;
    // The device does not run at all until more than 2,500 ms have been asked for; the wait that
    // crosses the mark then runs its whole span.
    if (waited <= std::chrono::milliseconds(2500)) return;
    for (int cycle = 0; cycle < span.count() / 20; ++cycle) {
      hal.tick(960);
      hal.feedInput(5, hal.takeRendered(5));
    }
  };
  const json::Json heard = probeVirtualRoute(hal, running, lateLoopBack);
  EXPECT_EQ(heard["success"], true) << json::dumpSorted(heard);
  // Staying below 4,000 ms shows that the probe stops once it has heard the tone and does not use
  // up its bound of 6,000.
  EXPECT_LT(waited, std::chrono::milliseconds(4000));

  // A route that never runs is given up on.
  waited = std::chrono::milliseconds(0);
  // Nothing ticks in this run, so the probe waits out its bound, and the spans it asks for add up
  // to exactly 6,000 ms.
  const json::Json never = probeVirtualRoute(hal, running, [&](std::chrono::milliseconds span) { waited += span; });
  EXPECT_EQ(never["error"], "virtual_audio_probe_signal_missing");
  EXPECT_EQ(waited, std::chrono::milliseconds(6000));
}

TEST(VirtualRouteProbeTest, RefusesDuringACallOrWithoutARoute) {
  FakeAudioHal hal;
  testing::FakeRunningProcesses running;
  // The probe calls this in order to wait, so reaching it means that it went ahead instead of
  // refusing.
  const auto never = [](std::chrono::milliseconds) { FAIL() << "the probe must not play"; };
  const auto failure = [&]() -> std::string {
    try {
      probeVirtualRoute(hal, running, never);
    } catch (const BridgeFailure& thrown) {
      return thrown.description();
    }
    // An empty string stands for a probe that threw no BridgeFailure, and it matches neither
    // expected error.
    return "";
  };
  EXPECT_EQ(failure(), "virtual_audio_route_unavailable");
  running.processes = {{100, 1, "/opt/LINE", "LINE"}};
  hal.setProcesses({{10, 100, "", true, true}});
  // The route exists now, so the refusal has to come from the call of pid 100.
  hal.setDevices({FakeAudioHal::device(5, ownVirtualDeviceUid, ownVirtualDeviceName, 2, 2, transport::virtualDevice)});
  EXPECT_EQ(failure(), "virtual_audio_call_active");
}

}  // namespace
}  // namespace orvina::relay

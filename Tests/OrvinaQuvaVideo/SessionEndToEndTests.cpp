// The real program over pipes against the real quva-emulator, on the synthetic camera: a whole
// generation session, and one row per failure switch, each with its own emulator and program.

#include "OrvinaQuvaVideo/Support/SessionRig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>
#include <cstdlib>

namespace orvina::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Packet = SessionRig::Packet;

constexpr std::int32_t kLandscapeTargetWidth = 1728;
constexpr std::int32_t kLandscapeTargetHeight = 972;

int colourDistance(const std::array<std::uint8_t, 4>& a, const std::array<std::uint8_t, 4>& b) {
  return std::abs(a[0] - b[0]) + std::abs(a[1] - b[1]) + std::abs(a[2] - b[2]);
}

bool isResult(const std::optional<SessionRig::Line>& reply) { return reply && reply->value.contains("result"); }
bool isError(const std::optional<SessionRig::Line>& reply) {
  return reply && reply->value == json({{"error", "native_video_failed"}, {"id", reply->value.at("id")}});
}

std::size_t countKind(const std::vector<Packet>& packets, const std::string& kind, std::size_t from = 0) {
  return std::size_t(std::count_if(packets.begin() + std::ptrdiff_t(std::min(from, packets.size())), packets.end(),
                                   [&](const Packet& packet) { return packet.kind() == kind; }));
}

std::size_t callsOf(const json& calls, const std::string& method, const std::string& pathSuffix,
                    const std::string& session = {}) {
  return std::size_t(std::count_if(calls.begin(), calls.end(), [&](const json& call) {
    const std::string path = call.value("path", "");
    return call.value("method", "") == method && path.ends_with(pathSuffix) &&
           (session.empty() || call.value("sessionId", "") == session);
  }));
}

// Milliseconds of the steady clock, which the program's own frame stamps also count.
double steadyMs(SessionRig::Clock::time_point at) {
  return std::chrono::duration<double, std::milli>(at.time_since_epoch()).count();
}

// The whole session of the README's demo, checked step by step, with a 120 ms input delay.
// Disabled until it holds under a loaded sanitizer build. With frames forwarded without a copy
// and read into reused buffers it passes most runs at a load of about six on eight cores (median
// gap between generated frames 150-270 ms, largest 260-760 ms), but at a load of ten to fifteen a
// gap still passes 500 ms now and then, or the input queue starves into a "result-stale" report.
TEST(SessionEndToEndTest, DISABLED_StartReferenceMuteAndStopThroughTheRealProgram) {
  SessionRig rig;
  const auto started = rig.command("start", rig.startPayload(120), 90s);
  ASSERT_TRUE(isResult(started)) << (started ? started->value.dump() : "no reply");
  const json& result = started->value.at("result");
  const std::string upstream = rig.createdSession();
  ASSERT_FALSE(upstream.empty());
  EXPECT_EQ(result, json({{"started", true},
                          {"sourceGeometry", {{"width", 1920}, {"height", 1080}}},
                          {"upstreamId", upstream},
                          {"sdkVersion", "1.1.0"},
                          {"streamSetting", {{"width", 1920}, {"height", 1080}, {"fps", 30}}}}));

  // "result-ready" first, then "source-health", both naming the host's session.
  const auto ready = rig.awaitReport("result-ready");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->value, json({{"event", "report"}, {"type", "result-ready"}, {"sessionId", "e2e"}, {"generation", 7}}));
  const auto health = rig.awaitReport("source-health");
  ASSERT_TRUE(health);
  EXPECT_GE(health->at, ready->at);
  EXPECT_EQ(health->value.at("receivedWidth"), kLandscapeTargetWidth);
  EXPECT_EQ(health->value.at("receivedHeight"), kLandscapeTargetHeight);

  ASSERT_TRUE(rig.awaitPackets([](const auto& packets) {
    return countKind(packets, "remote") >= 5 && countKind(packets, "input") >= 2;
  }));
  for (const auto& packet : rig.packets()) {
    if (packet.kind() == "remote") {
      EXPECT_EQ(packet.width, kLandscapeTargetWidth);
      EXPECT_EQ(packet.height, kLandscapeTargetHeight);
      EXPECT_EQ(packet.header.at("sessionId"), "e2e");
      EXPECT_FALSE(packet.muted());
      EXPECT_FALSE(packet.plain) << "the generated picture of the camera";
    } else {
      EXPECT_EQ(packet.kind(), "input");
      EXPECT_LE(std::max(packet.width, packet.height), 384);
    }
  }

  // A new reference changes the generated frames' stamp without a gap in them.
  std::array<std::uint8_t, 4> redStamp{};
  for (const auto& packet : rig.packets()) {
    if (packet.kind() == "remote") redStamp = packet.stamp;
  }
  const std::size_t beforeReference = rig.packets().size();
  const auto updated = rig.command("reference", {{"imageData", kReferenceBlue}}, 60s);
  ASSERT_TRUE(isResult(updated));
  EXPECT_EQ(updated->value.at("result"), json({{"updated", true}}));
  ASSERT_TRUE(rig.awaitPackets([&](const auto& packets) {
    return std::any_of(packets.begin() + std::ptrdiff_t(beforeReference), packets.end(), [&](const Packet& packet) {
      return packet.kind() == "remote" && colourDistance(packet.stamp, redStamp) > 30;
    });
  })) << "the stamp of the new reference";
  {
    // Judged on the program's own acceptance times: how fast this test reads does not count.
    std::optional<double> last;
    std::vector<double> gaps;
    for (const auto& packet : rig.packets()) {
      if (packet.kind() != "remote") continue;
      const double at = packet.header.at("receivedAtMs");
      if (last) {
        gaps.push_back(at - *last);
        EXPECT_LE(at - *last, 500) << "a gap in the generated frames";
      }
      last = at;
    }
    // The spread of the gaps, for reading how close to the bound a run came.
    if (!gaps.empty()) {
      std::sort(gaps.begin(), gaps.end());
      RecordProperty("remoteGapMedianMs", int(gaps[gaps.size() / 2]));
      RecordProperty("remoteGapMaxMs", int(gaps.back()));
      RecordProperty("remoteGaps", int(gaps.size()));
    }
    EXPECT_TRUE(rig.reports("result-stale").empty());
  }

  // Muted: from the acknowledgement on, the bot sees only plain frames, and descriptor 3 carries
  // the background with "cameraMuted" and no camera input.
  const auto muted = rig.command("camera-mute", {{"muted", true}}, 10s);
  ASSERT_TRUE(isResult(muted));
  EXPECT_EQ(muted->value.at("result"), json({{"cameraMuted", true}}));
  const std::int64_t mutedAtMs = muted->wallMs;
  const double mutedAtSteadyMs = steadyMs(muted->at);
  const std::size_t beforeMute = rig.packets().size();
  std::size_t firstMuted = 0;
  ASSERT_TRUE(rig.awaitPackets([&](const auto& packets) {
    for (std::size_t index = beforeMute; index < packets.size(); ++index) {
      if (packets[index].kind() == "remote" && packets[index].muted()) {
        firstMuted = index;
        return countKind(packets, "remote", index) >= 6;
      }
    }
    return false;
  }));
  const auto whileMuted = rig.packets();
  for (std::size_t index = firstMuted; index < whileMuted.size(); ++index) {
    EXPECT_EQ(whileMuted[index].kind(), "remote") << "no camera input while muted";
    EXPECT_TRUE(whileMuted[index].muted());
    EXPECT_TRUE(whileMuted[index].plain) << "the background colour";
  }
  const auto userFrames = [&] { return rig.getJson("/emulator/sessions/" + upstream + "/frames").at("frames"); };
  EXPECT_TRUE(rig.awaitEmulator([&] {
    const auto frames = userFrames();
    return std::any_of(frames.begin(), frames.end(), [&](const json& frame) {
      return frame.at("atMs").get<std::int64_t>() > mutedAtMs && frame.at("plain").get<bool>();
    });
  })) << "the background reaches the bot while muted";
  const auto unmuted = rig.command("camera-mute", {{"muted", false}}, 10s);
  ASSERT_TRUE(isResult(unmuted));
  const std::int64_t unmutedAtMs = unmuted->wallMs;
  // At the bot, after the acknowledgement: camera frames only as far as they were in transit,
  // handed to the network before it and arriving before the first plain frame. A delay line that
  // played out its 120 ms instead of dropping them would hand camera frames over after it.
  std::size_t inTransit = 0;
  std::size_t plainWhileMuted = 0;
  for (const auto& frame : userFrames()) {
    const std::int64_t at = frame.at("atMs");
    if (at <= mutedAtMs || at >= unmutedAtMs) continue;
    if (frame.at("plain").get<bool>()) {
      ++plainWhileMuted;
    } else {
      EXPECT_EQ(plainWhileMuted, 0u) << "a camera frame reached the bot " << at - mutedAtMs << " ms after the mute";
      EXPECT_LT(frame.at("sentMs").get<double>(), mutedAtSteadyMs) << "a camera frame sent after the mute";
      ++inTransit;
    }
  }
  EXPECT_GT(plainWhileMuted, 0u);
  RecordProperty("cameraFramesInTransitAtMute", int(inTransit));
  const std::size_t afterUnmute = rig.packets().size();
  ASSERT_TRUE(rig.awaitPackets([&](const auto& packets) {
    return std::any_of(packets.begin() + std::ptrdiff_t(afterUnmute), packets.end(), [](const Packet& packet) {
      return packet.kind() == "remote" && !packet.muted() && !packet.plain;
    });
  })) << "the camera is back";
  EXPECT_TRUE(rig.reports("result-stale").empty());
  EXPECT_TRUE(rig.reports("rtc-failed").empty());

  // Stop answers within two seconds; then descriptor 3 falls silent.
  const auto stopSent = SessionRig::Clock::now();
  const auto stopped = rig.command("stop", json::object(), 10s);
  ASSERT_TRUE(isResult(stopped));
  EXPECT_EQ(stopped->value.at("result"), json({{"stopped", true}}));
  EXPECT_LT(stopped->at - stopSent, 2s);
  EXPECT_TRUE(rig.awaitQuietFrames(1s));
  const auto all = rig.packets();
  EXPECT_LE(std::count_if(all.begin(), all.end(), [&](const Packet& packet) { return packet.at > stopped->at; }), 1)
      << "one packet in transit at most";
  EXPECT_TRUE(rig.awaitEmulator([&] { return callsOf(rig.calls(), "DELETE", "/session/" + upstream) > 0; }));
  EXPECT_EQ(callsOf(rig.calls(), "DELETE", "/session/" + upstream), 1u);

  rig.program().closeInput();
  EXPECT_EQ(rig.program().waitForExit(20s), 0);
  EXPECT_TRUE(rig.channelError().empty()) << rig.channelError();
}

// What one failure switch must show.
enum class Outcome {
  errorOnly,           // the start fails; no session is created
  errorAfterStall,     // the same after the request bound; a "stop" meanwhile answers at once
  rtcFailedThenError,  // "rtc-failed" before the start's error; the session is closed once
  failsMidGeneration,  // thrown while generating: one "rtc-failed", "remote" ends, "stop" answers
  startSucceeds,       // the switch does not keep the session from starting
  quietAfterStop,      // starts; after "stop" descriptor 3 falls silent
};

struct SwitchRow {
  const char* name;
  Outcome outcome;
};

std::string testName(const ::testing::TestParamInfo<SwitchRow>& info) {
  std::string name = info.param.name;
  if (info.param.outcome == Outcome::failsMidGeneration) name += "-while-generating";
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

class SwitchEndToEndTest : public ::testing::TestWithParam<SwitchRow> {};

TEST_P(SwitchEndToEndTest, ProgramAnswersTheFailureAsDesigned) {
  const SwitchRow& row = GetParam();
  const bool atStart = row.outcome != Outcome::failsMidGeneration;
  std::vector<std::string> arguments;
  if (atStart) arguments = {"--fail", row.name};
  // The object store's bound, short so that a stalled upload ends soon.
  SessionRig rig(arguments, {{"QUVA_STORAGE_PUT_TIMEOUT_SECONDS", "2"}});

  switch (row.outcome) {
    case Outcome::errorOnly: {
      const auto reply = rig.command("start", rig.startPayload(), 60s);
      EXPECT_TRUE(isError(reply)) << (reply ? reply->value.dump() : "no reply");
      const auto calls = rig.calls();
      EXPECT_EQ(callsOf(calls, "POST", "/session"), 0u);
      // The failure came from the switched request, not from anywhere before it.
      const std::string name = row.name;
      if (name == "sts-fails") {
        EXPECT_GT(callsOf(calls, "GET", "/cos/sts"), 0u);
      }
      if (name == "put-fails") {
        EXPECT_GT(callsOf(calls, "PUT", ".png"), 0u);
      }
      if (name == "connection-failure") {
        EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [](const json& call) { return call.at("status").is_null(); }));
      }
      EXPECT_TRUE(rig.reports("rtc-failed").empty());
      break;
    }
    case Outcome::errorAfterStall: {
      const int start = rig.send("start", rig.startPayload());
      const std::string stalled = std::string(row.name) == "sts-stalls" ? "/cos/sts" : "";
      ASSERT_TRUE(rig.awaitEmulator([&] {
        const auto calls = rig.calls();
        return stalled.empty() ? callsOf(calls, "PUT", ".png") + callsOf(calls, "PUT", ".jpeg") > 0
                               : callsOf(calls, "GET", stalled) > 0;
      }, 30s)) << "the stalled request";
      const auto stopSent = SessionRig::Clock::now();
      const auto stopped = rig.command("stop", json::object(), 10s);
      ASSERT_TRUE(isResult(stopped));
      EXPECT_LT(stopped->at - stopSent, 2s) << "the stop does not wait for the stalled request";
      EXPECT_TRUE(isError(rig.awaitReply(start, 60s)));
      EXPECT_EQ(callsOf(rig.calls(), "POST", "/session"), 0u);
      break;
    }
    case Outcome::rtcFailedThenError: {
      const int start = rig.send("start", rig.startPayload());
      const auto reply = rig.awaitReply(start, 90s);
      ASSERT_TRUE(isError(reply)) << (reply ? reply->value.dump() : "no reply");
      const auto failed = rig.reports("rtc-failed");
      ASSERT_FALSE(failed.empty()) << "rtc-failed before the error reply";
      EXPECT_LT(failed.front().at, reply->at);
      EXPECT_EQ(failed.front().value, json({{"event", "report"}, {"type", "rtc-failed"}, {"sessionId", "e2e"}, {"generation", 7}}));
      const std::string session = rig.createdSession();
      ASSERT_FALSE(session.empty());
      EXPECT_TRUE(rig.awaitEmulator([&] { return callsOf(rig.calls(), "DELETE", "/session/" + session) > 0; }, 20s));
      EXPECT_EQ(callsOf(rig.calls(), "DELETE", "/session/" + session), 1u);
      break;
    }
    case Outcome::failsMidGeneration: {
      ASSERT_TRUE(isResult(rig.command("start", rig.startPayload(), 90s)));
      ASSERT_TRUE(rig.awaitPackets([](const auto& packets) { return countKind(packets, "remote") >= 3; }));
      ASSERT_TRUE(rig.setSwitch(row.name, true));
      const auto failed = rig.awaitReport("rtc-failed", 90s);
      ASSERT_TRUE(failed);
      EXPECT_TRUE(rig.awaitQuietFrames(1s)) << "\"remote\" ends";
      const auto packets = rig.packets();
      EXPECT_LE(std::count_if(packets.begin(), packets.end(),
                              [&](const Packet& packet) { return packet.kind() == "remote" && packet.at > failed->at; }),
                1);
      const auto stopSent = SessionRig::Clock::now();
      const auto stopped = rig.command("stop", json::object(), 10s);
      ASSERT_TRUE(isResult(stopped));
      EXPECT_LT(stopped->at - stopSent, 2s);
      EXPECT_EQ(rig.reports("rtc-failed").size(), 1u);
      break;
    }
    case Outcome::startSucceeds:
    case Outcome::quietAfterStop: {
      const auto reply = rig.command("start", rig.startPayload(), 90s);
      ASSERT_TRUE(isResult(reply)) << (reply ? reply->value.dump() : "no reply");
      ASSERT_TRUE(rig.awaitPackets([](const auto& packets) { return countKind(packets, "remote") >= 3; }));
      const auto stopped = rig.command("stop", json::object(), 10s);
      ASSERT_TRUE(isResult(stopped));
      EXPECT_TRUE(rig.awaitQuietFrames(1s));
      const auto packets = rig.packets();
      EXPECT_LE(std::count_if(packets.begin(), packets.end(), [&](const Packet& packet) { return packet.at > stopped->at; }),
                1);
      EXPECT_TRUE(rig.reports("rtc-failed").empty());
      // The host's reference upload asks for no safety check.
      EXPECT_EQ(callsOf(rig.calls(), "POST", "/cos/image/check"), 0u);
      break;
    }
  }
  rig.program().closeInput();
  EXPECT_EQ(rig.program().waitForExit(30s), 0);
}

INSTANTIATE_TEST_SUITE_P(Switches, SwitchEndToEndTest,
                         ::testing::Values(SwitchRow{"sts-fails", Outcome::errorOnly},
                                           SwitchRow{"put-fails", Outcome::errorOnly},
                                           SwitchRow{"connection-failure", Outcome::errorOnly},
                                           SwitchRow{"sts-stalls", Outcome::errorAfterStall},
                                           SwitchRow{"put-stalls", Outcome::errorAfterStall},
                                           SwitchRow{"token-expired", Outcome::rtcFailedThenError},
                                           SwitchRow{"join-never-completes", Outcome::rtcFailedThenError},
                                           SwitchRow{"bot-never-publishes", Outcome::rtcFailedThenError},
                                           SwitchRow{"publishes-without-frames", Outcome::rtcFailedThenError},
                                           SwitchRow{"heartbeat-inactive", Outcome::failsMidGeneration},
                                           SwitchRow{"connection-failure", Outcome::failsMidGeneration},
                                           SwitchRow{"unpublish-mid-generation", Outcome::failsMidGeneration},
                                           SwitchRow{"unsafe-image", Outcome::startSucceeds},
                                           SwitchRow{"publish-at-join", Outcome::startSucceeds},
                                           SwitchRow{"keep-publishing-after-stop", Outcome::quietAfterStop}),
                         testName);

// The generated frames come at the size the bot was asked: the first landscape target at the start,
// then whatever "change_target_size" the SDK's downlink adaptation sends; "source-health" reports
// the size that arrived.
TEST(SessionEndToEndTest, GeneratedFramesComeAtTheTargetSizeTheBotWasAsked) {
  SessionRig rig;
  const auto started = rig.command("start", rig.startPayload(), 90s);
  ASSERT_TRUE(isResult(started)) << (started ? started->value.dump() : "no reply");
  const std::string upstream = rig.createdSession();
  ASSERT_TRUE(rig.awaitPackets([](const auto& packets) { return countKind(packets, "remote") >= 5; }));
  ASSERT_TRUE(rig.awaitReport("source-health"));
  ASSERT_TRUE(isResult(rig.command("stop", json::object(), 10s)));

  std::vector<std::pair<std::int32_t, std::int32_t>> asked;
  const json record = rig.getJson("/emulator/sessions/" + upstream + "/events");
  for (const auto& entry : record.at("entries")) {
    if (entry.contains("targetSize")) asked.emplace_back(entry.at("targetSize").at(0), entry.at("targetSize").at(1));
  }
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.front(), std::pair(kLandscapeTargetWidth, kLandscapeTargetHeight)) << "the first landscape target";
  // Arrived sizes follow the asked ones in order: a size may be skipped, never invented or reordered.
  const auto followsTheAskedSizes = [&](const std::vector<std::pair<std::int32_t, std::int32_t>>& arrived) {
    std::size_t next = 0;
    for (const auto& size : arrived) {
      while (next < asked.size() && asked[next] != size) ++next;
      if (next == asked.size()) return false;
    }
    return true;
  };
  std::vector<std::pair<std::int32_t, std::int32_t>> remote;
  for (const auto& packet : rig.packets()) {
    if (packet.kind() == "remote") remote.emplace_back(packet.width, packet.height);
  }
  ASSERT_FALSE(remote.empty());
  EXPECT_EQ(remote.front(), asked.front());
  EXPECT_TRUE(followsTheAskedSizes(remote));
  std::vector<std::pair<std::int32_t, std::int32_t>> reported;
  for (const auto& health : rig.reports("source-health")) {
    reported.emplace_back(health.value.at("receivedWidth"), health.value.at("receivedHeight"));
  }
  EXPECT_EQ(reported.front(), asked.front());
  EXPECT_TRUE(followsTheAskedSizes(reported));

  rig.program().closeInput();
  EXPECT_EQ(rig.program().waitForExit(20s), 0);
}

// One setting the program cannot use, beside the emulator's usable ones: the program keeps
// answering its host, but refuses the session, and nothing reaches the service or its store.
TEST(SessionEndToEndTest, AnUnusableSettingRefusesTheSessionAndReachesNoEndpoint) {
  SessionRig rig({}, {{"QUVA_STORAGE_PUT_TIMEOUT_SECONDS", "0"}});
  ASSERT_TRUE(isResult(rig.command("probe", json::object(), 20s)));
  const auto started = rig.command("start", rig.startPayload(), 60s);
  EXPECT_TRUE(isError(started)) << (started ? started->value.dump() : "no reply");
  EXPECT_TRUE(isError(rig.command("reference", {{"imageData", kReferenceBlue}}, 20s)));
  EXPECT_TRUE(isResult(rig.command("stop", json::object(), 10s)));
  EXPECT_TRUE(rig.calls().empty()) << rig.calls().dump();
  EXPECT_TRUE(rig.reports("rtc-failed").empty());
  rig.program().closeInput();
  EXPECT_EQ(rig.program().waitForExit(20s), 0);
}

}  // namespace
}  // namespace orvina::testing

// The whole session of the README's demo through the real program over pipes against the real
// quva-emulator, on the synthetic camera, and longer sessions around the rise of the generated size
// and around camera mutes. They judge timing (gaps between generated frames, freshness, what is
// written when), so ctest runs them alone: beside other suites of a sanitizer build threads starve.

#include "OrvinaQuvaVideo/Support/SessionChecks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

namespace orvina::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Packet = SessionRig::Packet;

// Ends the program by closing its input: it exits with status 0, and every packet it wrote to
// descriptor 3 was whole.
void expectCleanExit(SessionRig& rig) {
  rig.program().closeInput();
  EXPECT_EQ(rig.program().waitForExit(20s), 0);
  EXPECT_TRUE(rig.channelError().empty()) << rig.channelError();
}

// The whole session of the README's demo, checked step by step, with a 120 ms input delay. The
// gaps are judged on the program's own acceptance times; the rig reads descriptor 3 fast enough
// that its one-frame gate is not what spaces the "remote" packets.
TEST(SessionWalkthroughTest, StartReferenceMuteAndStopThroughTheRealProgram) {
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
  EXPECT_EQ(acceptedAfter(rig.packets(), *stopped), 0u) << "a frame accepted after the stop";
  EXPECT_TRUE(rig.awaitEmulator([&] { return callsOf(rig.calls(), "DELETE", "/session/" + upstream) > 0; }));
  EXPECT_EQ(callsOf(rig.calls(), "DELETE", "/session/" + upstream), 1u);

  expectCleanExit(rig);
}

// A fresh session (no quality history) starts its generated frames at 1728x972, and adaptive
// quality raises them to full HD about 15 s in on the loopback network. The change leaves no hole:
// from the last frame of the old size to a second into the new one the gaps between generated
// frames stay those of the stream itself, and the whole 30 s session never reports "result-stale".
// The goal of at most 100 ms is judged on the optimised program (video_session_benchmarks, where
// the gap is 67 to 84 ms); in a sanitizer build each hop of a full HD frame takes longer and a
// loaded machine adds its own hiccups (74 to 102 ms measured), so this row allows half as much
// again, below the 160 to 420 ms the change used to leave in this build.
TEST(SessionWalkthroughTest, TheQualityRiseLeavesNoHoleInTheGeneratedFrames) {
  constexpr double kSwitchGapLimitMs = 150;
  SessionRig rig;
  const auto started = rig.command("start", rig.startPayload(), 90s);
  ASSERT_TRUE(isResult(started)) << (started ? started->value.dump() : "no reply");
  const auto risen = [](const std::vector<Packet>& packets) {
    const auto rise = sizeSwitch(packets, kLandscapeTopWidth, kLandscapeTopHeight, 0);
    return rise && packets.back().header.at("receivedAtMs").get<double>() > rise->atMs + 1000;
  };
  ASSERT_TRUE(rig.awaitPackets(risen, 60s)) << "the generated frames did not rise to full HD";
  // Generated frames to the end of a 30 s session: nothing goes stale after the change either.
  const double endMs = double(started->wallMs) + 30'000;
  EXPECT_TRUE(rig.awaitPackets([&](const std::vector<Packet>& packets) {
    return packets.back().header.at("receivedAtMs").get<double>() >= endMs;
  }, 60s));
  const auto rise = sizeSwitch(rig.packets(), kLandscapeTopWidth, kLandscapeTopHeight, 1000);
  ASSERT_TRUE(rise);
  RecordProperty("switchGapMs", int(rise->largestGapMs));
  EXPECT_LE(rise->largestGapMs, kSwitchGapLimitMs) << "a hole in the generated frames where their size changed";

  const auto stopped = rig.command("stop", json::object(), 10s);
  ASSERT_TRUE(isResult(stopped));
  EXPECT_TRUE(rig.reports("result-stale").empty());
  EXPECT_TRUE(rig.reports("rtc-failed").empty());
  expectCleanExit(rig);
}

// Camera mutes that come while a packet of the camera is half written: the test stops reading
// descriptor 3 until the pipe is full, so that the program's write is blocked in the middle of a
// packet, and mutes. The answer must not come while the packet is unfinished (it would have been
// read after the answer): it comes once reading resumes and the packet is complete, and no packet
// of the camera (a generated frame without "cameraMuted", or a camera copy) ends beyond what the
// program had written when the answer was read.
TEST(SessionWalkthroughTest, NoCameraPacketIsWrittenAfterAMuteIsAnswered) {
  constexpr int kRounds = 5;
  SessionRig rig;
  const auto started = rig.command("start", rig.startPayload(), 90s);
  ASSERT_TRUE(isResult(started)) << (started ? started->value.dump() : "no reply");
  const auto cameraPacket = [](const Packet& packet) {
    return packet.kind() == "input" || (packet.kind() == "remote" && !packet.muted());
  };
  // Waits for a "remote" packet, muted or not, read after the first `from` packets.
  const auto awaitRemote = [&rig](std::size_t from, bool muted) {
    return rig.awaitPackets([&](const auto& packets) {
      return std::any_of(packets.begin() + std::ptrdiff_t(std::min(from, packets.size())), packets.end(),
                         [&](const Packet& packet) { return packet.kind() == "remote" && packet.muted() == muted; });
    });
  };
  ASSERT_TRUE(awaitRemote(0, false));
  std::size_t checked = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    rig.pauseFrameReading();
    ASSERT_TRUE(rig.awaitFullFrameChannel()) << "no packet of the camera was being written";
    const int mute = rig.send("camera-mute", {{"muted", true}});
    EXPECT_FALSE(rig.awaitReply(mute, 500ms)) << "answered while a packet of the camera was half written";
    rig.resumeFrameReading();
    const auto muted = rig.awaitReply(mute, 10s);
    ASSERT_TRUE(isResult(muted));
    const auto written = rig.frameBytesWritten();
    // Once a privacy frame has been read, every packet written before it has been read too.
    ASSERT_TRUE(awaitRemote(rig.packets().size(), true)) << "no privacy frame after the mute";
    const auto packets = rig.packets();
    for (; checked < packets.size(); ++checked) {
      const auto& packet = packets[checked];
      if (cameraPacket(packet)) {
        EXPECT_LE(packet.endOffset, written)
            << "a " << packet.kind() << " packet of the camera written after the answer";
      }
    }
    ASSERT_TRUE(isResult(rig.command("camera-mute", {{"muted", false}}, 10s)));
    ASSERT_TRUE(awaitRemote(rig.packets().size(), false)) << "the camera did not come back";
  }
  ASSERT_TRUE(isResult(rig.command("stop", json::object(), 10s)));
  expectCleanExit(rig);
}

// A host that stops reading standard output for longer than its pipe lasts (a one-page pipe here,
// which four seconds of reports fill): the generated frames and the session's heartbeats go on,
// as the program never waits for that reader; a reply and the reports wait, the periodic ones
// coalesced to the newest; and once the host reads again everything it is owed arrives.
TEST(SessionWalkthroughTest, AHostThatStopsReadingStandardOutputDoesNotStallTheSession) {
  SessionRig rig({}, {}, OutputPipe{.size = 4096});
  const auto started = rig.command("start", rig.startPayload(), 90s);
  ASSERT_TRUE(isResult(started)) << (started ? started->value.dump() : "no reply");
  const std::string upstream = rig.createdSession();
  ASSERT_FALSE(upstream.empty());
  ASSERT_TRUE(rig.awaitPackets([](const auto& packets) { return countKind(packets, "remote") >= 5; }));

  // The host stops reading: nothing calls the rig's line reader until the pause ends.
  // Full: a line of a report (a few hundred bytes) no longer fits.
  const auto pipeFull = [&](const auto&) { return rig.program().outputBytesWaiting() >= 4096 - 1024; };
  ASSERT_TRUE(rig.awaitPackets(pipeFull, 60s)) << "the pipe never filled";
  const std::int64_t pausedAtMs = wallMilliseconds();
  const int probe = rig.send("probe");
  // Two heartbeats of the session while nobody reads: twenty seconds and more of pause.
  const auto heartbeatsSince = [&](std::int64_t sinceMs) {
    std::size_t count = 0;
    for (const auto& call : rig.calls()) {
      const std::string path = call.value("path", "");
      if (path.ends_with("/heartbeat") && call.value("atMs", std::int64_t(0)) > sinceMs) ++count;
    }
    return count;
  };
  EXPECT_TRUE(rig.awaitEmulator([&] { return heartbeatsSince(pausedAtMs) >= 2; }, 40s)) << "the heartbeats stopped";
  const std::int64_t resumedAtMs = wallMilliseconds();

  // The generated video went on through the pause, judged on the program's own acceptance times.
  std::vector<double> accepted;
  for (const auto& packet : rig.packets()) {
    const double at = packet.header.at("receivedAtMs");
    if (packet.kind() == "remote" && at > double(pausedAtMs) && at < double(resumedAtMs)) accepted.push_back(at);
  }
  const double pauseSeconds = double(resumedAtMs - pausedAtMs) / 1000;
  RecordProperty("pauseMs", int(resumedAtMs - pausedAtMs));
  RecordProperty("remotePacketsPerSecondWhilePaused", int(double(accepted.size()) / pauseSeconds));
  EXPECT_GE(double(accepted.size()), 2 * pauseSeconds) << "\"remote\" packets stopped while stdout was full";
  double largestGap = 0;
  for (std::size_t i = 1; i < accepted.size(); ++i) largestGap = std::max(largestGap, accepted[i] - accepted[i - 1]);
  RecordProperty("remoteGapMaxMsWhilePaused", int(largestGap));
  EXPECT_LT(largestGap, 2000);

  // Reading again: the reply, and of the periodic reports of the pause only a few (coalesced).
  const auto answered = rig.awaitReply(probe, 30s);
  ASSERT_TRUE(isResult(answered)) << "the reply waited for the host";
  std::size_t healthDuringPause = 0;
  for (const auto& health : rig.reports("source-health")) {
    const double at = health.value.at("receivedAtMs");
    if (at > double(pausedAtMs) && at < double(resumedAtMs)) ++healthDuringPause;
  }
  RecordProperty("healthReportsOfThePause", int(healthDuringPause));
  EXPECT_LT(double(healthDuringPause), pauseSeconds) << "at most every 100 ms were made; only the newest wait";
  EXPECT_TRUE(rig.reports("rtc-failed").empty());
  const auto stopped = rig.command("stop", json::object(), 10s);
  ASSERT_TRUE(isResult(stopped));
  rig.program().closeInput();
  EXPECT_EQ(rig.program().waitForExit(20s), 0);
}

}  // namespace
}  // namespace orvina::testing

// The real program against the real quva-emulator over pipes, on the synthetic camera (loopback, no
// input delay): how long a camera frame takes through the bot to a "remote" packet on descriptor 3,
// how long "stop" takes while generating, with and without "connection-failure", how the generated
// frames go on when adaptive quality raises their size, and what a 120 ms input delay adds to the
// program's CPU.
//
// Latency: the synthetic camera writes each frame's number into a strip that survives the bot's
// scaling and inversion. An "input" packet carries a camera frame with its capture time
// ("receivedAtMs"); the "remote" packet with the same number is the generated frame made of it; its
// arrival at this reader minus that capture time is one sample.

#include "OrvinaQuvaVideo/Support/SessionChecks.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <thread>

namespace orvina::testing {
namespace {

using namespace std::chrono_literals;

constexpr double kLatencyGoalMs = 60;
constexpr double kStopGoalMs = 2000;
// At most about one frame interval between generated frames while their size changes.
constexpr double kSwitchGapGoalMs = 100;
// The CPU a 120 ms input delay may add to a 1080p30 session, in cores.
constexpr double kInputDelayCpuGoal = 0.25;

double percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, std::size_t(share * double(values.size())))];
}

std::vector<double> latencies(const std::vector<SessionRig::Packet>& packets) {
  std::map<std::uint32_t, double> captured;
  for (const auto& packet : packets) {
    if (packet.kind() == "input" && packet.number) captured[*packet.number] = packet.header.value("receivedAtMs", 0.0);
  }
  std::vector<double> samples;
  for (const auto& packet : packets) {
    if (packet.kind() != "remote" || !packet.number) continue;
    const auto found = captured.find(*packet.number);
    if (found != captured.end()) samples.push_back(double(packet.wallMs) - found->second);
  }
  return samples;
}

// CPU seconds (user and system) that process `pid` has used so far; none when it cannot be read.
std::optional<double> processCpuSeconds(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const auto nameEnd = text.rfind(')');
  if (nameEnd == std::string::npos) return std::nullopt;
  // After the name: state, ppid, pgrp, session, tty, tpgid, flags, four fault counts, utime, stime.
  std::istringstream fields(text.substr(nameEnd + 1));
  std::vector<std::string> values{std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
  if (values.size() < 13) return std::nullopt;
  return (std::stod(values[11]) + std::stod(values[12])) / double(::sysconf(_SC_CLK_TCK));
}

// Milliseconds that the main thread of process `pid` (its first thread) has run so far; none when
// they cannot be read.
std::optional<double> mainThreadRunMs(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/schedstat");
  double runNs = 0;
  if (!(file >> runNs)) return std::nullopt;
  return runNs / 1e6;
}

bool startSession(SessionRig& rig, benchmark::State& state, int inputDelayMs = 0) {
  const auto started = rig.command("start", rig.startPayload(inputDelayMs), 90s);
  if (!started || !started->value.contains("result")) {
    // The reports before the failed reply say how far the start got.
    std::string seen;
    for (const auto& line : rig.lines()) seen += line.value.value("type", line.value.dump()) + " ";
    state.SkipWithError(("the session did not start: " + seen).c_str());
    return false;
  }
  if (!rig.awaitPackets([](const auto& packets) {
        return std::count_if(packets.begin(), packets.end(), [](const auto& p) { return p.kind() == "remote"; }) >= 10;
      })) {
    state.SkipWithError("no generated frames");
    return false;
  }
  return true;
}

void BM_CameraToBotToFrameChannel(benchmark::State& state) {
  for (auto _ : state) {
    SessionRig rig;
    if (!startSession(rig, state)) return;
    const std::size_t warm = rig.packets().size();
    rig.awaitPackets([&](const auto& packets) {
      return latencies({packets.begin() + std::ptrdiff_t(warm), packets.end()}).size() >= 100;
    }, 20s);
    const auto packets = rig.packets();
    const auto samples = latencies({packets.begin() + std::ptrdiff_t(warm), packets.end()});
    rig.command("stop", nlohmann::json::object(), 10s);
    if (samples.empty()) {
      state.SkipWithError("no generated frame could be matched to its camera frame");
      return;
    }
    state.counters["latency_median_ms"] = percentile(samples, 0.5);
    state.counters["latency_p90_ms"] = percentile(samples, 0.9);
    state.counters["samples"] = double(samples.size());
    state.counters["goal_median_ms"] = kLatencyGoalMs;
    state.counters["goal_met"] = percentile(samples, 0.5) < kLatencyGoalMs ? 1 : 0;
  }
}
BENCHMARK(BM_CameraToBotToFrameChannel)->Iterations(1)->Unit(benchmark::kMillisecond);

// Arg 1: "connection-failure" is thrown just before the stop.
void BM_StopWhileGenerating(benchmark::State& state) {
  const bool connectionFailure = state.range(0) == 1;
  std::vector<double> stops;
  for (auto _ : state) {
    SessionRig rig;
    if (!startSession(rig, state)) return;
    if (connectionFailure) rig.setSwitch("connection-failure", true);
    const auto sent = SessionRig::Clock::now();
    const auto stopped = rig.command("stop", nlohmann::json::object(), 30s);
    if (!stopped) {
      state.SkipWithError("no answer to stop");
      return;
    }
    stops.push_back(std::chrono::duration<double, std::milli>(stopped->at - sent).count());
  }
  state.counters["stop_max_ms"] = *std::max_element(stops.begin(), stops.end());
  state.counters["goal_ms"] = kStopGoalMs;
  state.counters["goal_met"] = *std::max_element(stops.begin(), stops.end()) < kStopGoalMs ? 1 : 0;
}
BENCHMARK(BM_StopWhileGenerating)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);

// A fresh session (no quality history) starts its generated frames at 1728x972; on the loopback
// network adaptive quality raises them to 1920x1080 about 15 s in. Reports the largest gap between
// generated frames from the last frame of the old size to 1 s after the first of the new size
// ("switch_gap_ms", on the program's acceptance stamps), the largest gap of the whole session after
// its first frames (which on a loaded machine also holds gaps that have nothing to do with sizes),
// the "result-stale" reports, and how long the first user frame of the new uplink size took from
// the program to the bot against the median of the others ("first_top_transit_ms",
// "transit_median_ms"; the program stamps the frame's hand-over on its steady clock, the bot its
// arrival on the wall clock).
void BM_QualityRiseWithoutAHole(benchmark::State& state) {
  for (auto _ : state) {
    SessionRig rig;
    if (!startSession(rig, state)) return;
    const bool rose = rig.awaitPackets(
        [](const auto& packets) {
          const auto rise = sizeSwitch(packets, kLandscapeTopWidth, kLandscapeTopHeight, 0);
          return rise && countKind(packets, "remote", rise->firstIndex) >= 48;
        },
        60s);
    const auto packets = rig.packets();
    const std::string session = rig.createdSession();
    const auto frames =
        rig.getJson("/emulator/sessions/" + session + "/frames").value("frames", nlohmann::json::array());
    rig.command("stop", nlohmann::json::object(), 10s);
    if (!rose) {
      state.SkipWithError("the generated frames did not rise to 1920x1080 within 60 s");
      return;
    }
    const auto rise = sizeSwitch(packets, kLandscapeTopWidth, kLandscapeTopHeight, 1000);
    double largestGap = 0;
    std::optional<double> last;
    for (std::size_t index = 0, seen = 0; index < packets.size(); ++index) {
      if (packets[index].kind() != "remote") continue;
      const double at = packets[index].header.at("receivedAtMs");
      if (last && ++seen > 10) largestGap = std::max(largestGap, at - *last);
      last = at;
    }
    // The steady clock is the machine's, so this process's offset to the wall clock is the program's.
    const double wallMinusSteady = double(wallMilliseconds()) - steadyMs(SessionRig::Clock::now());
    std::vector<double> transits;
    std::optional<double> firstTopTransit;
    for (const auto& frame : frames) {
      const double transit = frame.at("atMs").get<double>() - (frame.at("sentMs").get<double>() + wallMinusSteady);
      if (!firstTopTransit && frame.at("width") == kLandscapeTopWidth) {
        firstTopTransit = transit;
      } else {
        transits.push_back(transit);
      }
    }
    state.counters["switch_gap_ms"] = rise->largestGapMs;
    state.counters["session_gap_max_ms"] = largestGap;
    state.counters["stale_reports"] = double(rig.reports("result-stale").size());
    state.counters["first_top_transit_ms"] = firstTopTransit.value_or(-1);
    state.counters["transit_median_ms"] = percentile(transits, 0.5);
    state.counters["goal_ms"] = kSwitchGapGoalMs;
    state.counters["goal_met"] = rise->largestGapMs <= kSwitchGapGoalMs && rig.reports("result-stale").empty() ? 1 : 0;
  }
}
BENCHMARK(BM_QualityRiseWithoutAHole)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);

// The program's share of one core over 8 s of a generating session on the 1080p30 synthetic camera
// (from 2 s after its first frames, before adaptive quality raises the size), without an input
// delay and with 120 ms; "added_core_share" is the difference, whose goal is at most 0.25.
void BM_InputDelaySessionCpu(benchmark::State& state) {
  for (auto _ : state) {
    std::map<int, double> shares;
    for (const int delayMs : {0, 120}) {
      SessionRig rig;
      if (!startSession(rig, state, delayMs)) return;
      std::this_thread::sleep_for(2s);
      const auto before = processCpuSeconds(rig.program().pid());
      const auto start = SessionRig::Clock::now();
      std::this_thread::sleep_for(8s);
      const auto after = processCpuSeconds(rig.program().pid());
      const double wall = std::chrono::duration<double>(SessionRig::Clock::now() - start).count();
      rig.command("stop", nlohmann::json::object(), 10s);
      if (!before || !after) {
        state.SkipWithError("the program's CPU time could not be read");
        return;
      }
      shares[delayMs] = (*after - *before) / wall;
    }
    state.counters["core_share_no_delay"] = shares[0];
    state.counters["core_share_120ms"] = shares[120];
    state.counters["added_core_share"] = shares[120] - shares[0];
    state.counters["goal_added_share"] = kInputDelayCpuGoal;
    state.counters["goal_met"] = shares[120] - shares[0] <= kInputDelayCpuGoal ? 1 : 0;
  }
}
BENCHMARK(BM_InputDelaySessionCpu)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);

// The largest gap between generated frames while the host sends references of the largest size,
// one every 2 s for 30 s, against the same span of the session just before them. The main thread
// hands every generated frame on to descriptor 3, so whatever it does for a reference shows here.
// Gaps are taken on the program's acceptance stamps ("frame_gap_*_ms") and on the frames' arrival
// at this reader ("arrival_gap_*_ms"), from the first frame after the span starts. On a busy
// machine the gaps of the quiet span show how much comes from elsewhere; "main_ms_per_reference"
// is what each reference adds to the main thread's running time, measured against the quiet span.
void BM_GeneratedFramesWhileReferencesArrive(benchmark::State& state) {
  constexpr int kReferences = 15;
  constexpr auto kEvery = 2s;
  const auto largestGaps = [](const std::vector<SessionRig::Packet>& packets, double fromWallMs, double toWallMs) {
    std::pair<double, double> gaps{0, 0};  // acceptance, arrival
    std::optional<std::pair<double, double>> last;
    for (const auto& packet : packets) {
      if (packet.kind() != "remote") continue;
      const std::pair<double, double> at{packet.header.at("receivedAtMs").get<double>(), double(packet.wallMs)};
      if (at.first < fromWallMs || at.first > toWallMs) continue;
      if (last) {
        gaps.first = std::max(gaps.first, at.first - last->first);
        gaps.second = std::max(gaps.second, at.second - last->second);
      }
      last = at;
    }
    return gaps;
  };
  for (auto _ : state) {
    SessionRig rig;
    if (!startSession(rig, state)) return;
    std::vector<std::string> references;
    for (int n = 0; n < kReferences; ++n) references.push_back(largestReference(std::uint8_t(0x30 + n)));
    const double quietFrom = double(wallMilliseconds());
    const auto quietRun = mainThreadRunMs(rig.program().pid());
    std::this_thread::sleep_for(kEvery * kReferences);
    const double referencesFrom = double(wallMilliseconds());
    const auto referencesRun = mainThreadRunMs(rig.program().pid());
    std::vector<int> sent;
    for (const auto& reference : references) {
      sent.push_back(rig.send("reference", {{"imageData", reference}}));
      std::this_thread::sleep_for(kEvery);
    }
    const double referencesTo = double(wallMilliseconds());
    const auto endRun = mainThreadRunMs(rig.program().pid());
    int updated = 0;
    for (const int id : sent) {
      const auto reply = rig.awaitReply(id, 60s);
      if (reply && reply->value.contains("result") && reply->value["result"].value("updated", false)) ++updated;
    }
    const auto packets = rig.packets();
    rig.command("stop", nlohmann::json::object(), 10s);
    const auto quiet = largestGaps(packets, quietFrom, referencesFrom);
    const auto loaded = largestGaps(packets, referencesFrom, referencesTo);
    state.counters["frame_gap_quiet_ms"] = quiet.first;
    state.counters["frame_gap_references_ms"] = loaded.first;
    state.counters["arrival_gap_quiet_ms"] = quiet.second;
    state.counters["arrival_gap_references_ms"] = loaded.second;
    state.counters["references_updated"] = updated;
    if (quietRun && referencesRun && endRun) {
      const double quietMs = *referencesRun - *quietRun;
      const double loadedMs = *endRun - *referencesRun;
      state.counters["main_ms_per_reference"] = (loadedMs - quietMs * (referencesTo - referencesFrom) /
                                                                (referencesFrom - quietFrom)) /
                                                kReferences;
    }
  }
}
BENCHMARK(BM_GeneratedFramesWhileReferencesArrive)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvina::testing

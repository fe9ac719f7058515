// The real program against the real quva-emulator over pipes, on the synthetic camera (loopback, no
// input delay): how long a camera frame takes through the bot to a "remote" packet on descriptor 3,
// and how long "stop" takes while generating, with and without "connection-failure".
//
// Latency: the synthetic camera writes each frame's number into a strip that survives the bot's
// scaling and inversion. An "input" packet carries a camera frame with its capture time
// ("receivedAtMs"); the "remote" packet with the same number is the generated frame made of it; its
// arrival at this reader minus that capture time is one sample.

#include "OrvinaQuvaVideo/Support/SessionRig.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>

namespace orvina::testing {
namespace {

using namespace std::chrono_literals;

constexpr double kLatencyGoalMs = 60;
constexpr double kStopGoalMs = 2000;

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

bool startSession(SessionRig& rig, benchmark::State& state) {
  const auto started = rig.command("start", rig.startPayload(), 90s);
  if (!started || !started->value.contains("result")) {
    state.SkipWithError("the session did not start");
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

}  // namespace
}  // namespace orvina::testing

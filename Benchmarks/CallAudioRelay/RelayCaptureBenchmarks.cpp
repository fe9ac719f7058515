// The relay's far-end path on a real PipeWire daemon: a playback stream of this process stands in for
// LINE, a process tap captures it, and a 20 ms drain cuts 20 ms chunks and serialises their
// "audio-chunk" lines as the bridge does. Reports the delay from handing a tone burst to the audio
// system to the first chunk that carries it, and the CPU time per second of captured audio. Skipped
// when no daemon is reachable (scripts/test.sh shows how to start a private one).

#include "Relay/Audio/DeviceStream.h"
#include "Relay/Capture/CaptureFramer.h"
#include "Relay/Capture/ProcessTap.h"
#include "Relay/Routing/AudioDevice.h"
#include "Relay/Routing/Hardware.h"
#include "RelayPlatform/PipeWire/PipeWireAudioHal.h"
#include "Support/ScopedVirtualDevice.h"

#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <thread>

namespace orvina::relay {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double processCpuSeconds() {
  timespec spent{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &spent);
  return static_cast<double>(spent.tv_sec) + static_cast<double>(spent.tv_nsec) / 1e9;
}

template <class Condition>
bool within(std::chrono::milliseconds limit, Condition condition) {
  const auto deadline = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The stand-in LINE playing into the virtual device, and a tap on it.
struct TappedPlayback {
  std::unique_ptr<PipeWireAudioHal> hal = PipeWireAudioHal::connect();
  std::unique_ptr<testing::ScopedVirtualDevice> sink;
  std::unique_ptr<DeviceStream> line;
  std::unique_ptr<ProcessTap> tap;
  std::string error;

  TappedPlayback() {
    if (!hal->isConnected()) {
      error = "PipeWire is not reachable";
      return;
    }
    sink = std::make_unique<testing::ScopedVirtualDevice>(ownVirtualDeviceUid, ownVirtualDeviceName);
    std::optional<AudioDevice> device;
    within(5s, [&] {
      for (const auto& listed : hardware::devices(*hal)) {
        if (listed.uid == ownVirtualDeviceUid && listed.outputChannels > 0) device = listed;
      }
      return device.has_value();
    });
    if (!device) {
      error = "no playback device";
      return;
    }
    line = std::make_unique<DeviceStream>(*hal, device->id, false);
    line->start();
    AudioObjectId stream = 0;
    within(5s, [&] {
      for (const auto& process : hal->processes()) {
        if (process.pid == ::getpid() && process.runningOutput) stream = process.objectId;
      }
      return stream != 0;
    });
    if (stream == 0) {
      error = "the playback stream never ran";
      return;
    }
    tap = std::make_unique<ProcessTap>(*hal, std::vector<AudioObjectId>{stream});
  }
};

std::vector<float> burst(double rate) {
  std::vector<float> samples(static_cast<std::size_t>(rate / 10));
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(0.5 * std::sin(0.13 * static_cast<double>(i)));
  return samples;
}

// One drain of the bridge: chunks and their serialised lines. Returns the loudest chunk level.
double drainOnce(CaptureFramer& framer) {
  double loudest = 0;
  framer.drain(false, [&](std::span<const float> chunk, std::int64_t sequence) {
    const json::Json event = audioChunkEvent(CallSide::remote, chunk, sequence, 0);
    benchmark::DoNotOptimize(json::write(event));
    loudest = std::max(loudest, event["level"].get<double>());
  });
  return loudest;
}

void BM_LinePlaybackToAudioChunk20ms(benchmark::State& state) {
  TappedPlayback setup;
  if (!setup.error.empty()) {
    state.SkipWithError(setup.error.c_str());
    return;
  }
  CaptureFramer framer(setup.tap->sharedRing(), setup.tap->sampleRate(), 20);
  const auto tone = burst(setup.line->format().sampleRate);
  // The drain runs on its own 20 ms schedule, as the bridge's does; the burst is handed over at a
  // different moment of that period in every iteration.
  auto next = Clock::now();
  const auto drainUntil = [&](Clock::time_point until) {
    while (next + 20ms <= until) {
      next += 20ms;
      std::this_thread::sleep_until(next);
      drainOnce(framer);
    }
  };
  double longest = 0;
  for (auto _ : state) {
    drainUntil(Clock::now() + 200ms);  // quiet first, so the burst is the only sound
    const auto offset = std::chrono::microseconds(1000 * ((state.iterations() * 7) % 20));
    std::this_thread::sleep_until(next + offset);
    setup.line->ring().append(tone);
    const auto handedOver = Clock::now();
    double heard = 0;
    while (heard < 0.1 && Clock::now() - handedOver < 2s) {
      next += 20ms;
      std::this_thread::sleep_until(next);
      heard = drainOnce(framer);
    }
    const double delay = std::chrono::duration<double>(Clock::now() - handedOver).count();
    longest = std::max(longest, delay);
    state.SetIterationTime(delay);
    if (heard < 0.1) state.SkipWithError("the burst never reached a chunk");
  }
  state.counters["longest_ms"] = benchmark::Counter(1000 * longest);
}
BENCHMARK(BM_LinePlaybackToAudioChunk20ms)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_CaptureCpuPerSecondOfAudio(benchmark::State& state) {
  TappedPlayback setup;
  if (!setup.error.empty()) {
    state.SkipWithError(setup.error.c_str());
    return;
  }
  CaptureFramer framer(setup.tap->sharedRing(), setup.tap->sampleRate(), 20);
  const auto tone = burst(setup.line->format().sampleRate);
  double cpu = 0;
  double audio = 0;
  for (auto _ : state) {
    const double startCpu = processCpuSeconds();
    const auto start = Clock::now();
    auto next = start;
    while (Clock::now() - start < 2s) {
      if (setup.line->ring().count() < tone.size()) setup.line->ring().append(tone);
      next += 20ms;
      std::this_thread::sleep_until(next);
      drainOnce(framer);
    }
    cpu += processCpuSeconds() - startCpu;
    audio += std::chrono::duration<double>(Clock::now() - start).count();
  }
  state.counters["cpu_ms_per_audio_s"] = benchmark::Counter(1000 * cpu / audio);
}
BENCHMARK(BM_CaptureCpuPerSecondOfAudio)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvina::relay

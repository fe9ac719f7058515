// The relay's far-end path on a real PipeWire daemon: a playback stream of this process stands in for
// LINE, a process tap captures it, and a drain woken by the tap's ring once it holds a whole chunk
// cuts 20 ms chunks and writes their "audio-chunk" lines as the bridge does. Reports the delay from handing a tone burst to the audio
// system to the first chunk that carries it, and the CPU time per second of captured audio. Skipped
// when no daemon is reachable (scripts/test.sh shows how to start a private one).

#include "Relay/Audio/AudioReadySignal.h"
#include "Relay/Audio/DeviceStream.h"
#include "Relay/Audio/Pcm.h"
#include "Relay/Capture/CaptureFramer.h"
#include "Relay/Capture/ProcessTap.h"
#include "Relay/Routing/AudioDevice.h"
#include "Relay/Routing/Hardware.h"
#include "RelayPlatform/PipeWire/PipeWireAudioHal.h"
#include "Support/ScopedVirtualDevice.h"

#include <unistd.h>

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cmath>
#include <ctime>
#include <optional>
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

// One drain of the bridge: chunks and their lines. Returns the loudest chunk level.
double drainOnce(CaptureFramer& framer) {
  double loudest = 0;
  framer.drain(false, [&](std::span<const float> chunk, std::int64_t sequence) {
    benchmark::DoNotOptimize(audioChunkLine(CallSide::remote, chunk, sequence, 0));
    loudest = std::max(loudest, pcm::rmsLevel(chunk));
  });
  return loudest;
}

void BM_LinePlaybackToAudioChunk20ms(benchmark::State& state) {
  // First, so that the signal's descriptor, which the tap's ring keeps, goes before it.
  boost::asio::io_context io;
  TappedPlayback setup;
  if (!setup.error.empty()) {
    state.SkipWithError(setup.error.c_str());
    return;
  }
  auto signal = std::make_shared<AudioReadySignal>(io.get_executor());
  CaptureFramer framer(setup.tap->sharedRing(), setup.tap->sampleRate(), 20, signal, true);
  const auto tone = burst(setup.line->format().sampleRate);
  // The drain runs whenever the ring signals a whole chunk, as the bridge's does.
  std::optional<Clock::time_point> heardAt;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        for (;;) {
          co_await signal->wait();
          signal->take();
          if (drainOnce(framer) >= 0.1 && !heardAt) heardAt = Clock::now();
        }
      },
      boost::asio::detached);
  double longest = 0;
  for (auto _ : state) {
    io.run_for(200ms + std::chrono::milliseconds((state.iterations() * 7) % 20));  // quiet first
    heardAt.reset();
    setup.line->ring().append(tone);
    const auto handedOver = Clock::now();
    while (!heardAt && Clock::now() - handedOver < 2s) io.run_for(5ms);
    const double delay = std::chrono::duration<double>(heardAt.value_or(Clock::now()) - handedOver).count();
    longest = std::max(longest, delay);
    state.SetIterationTime(delay);
    if (!heardAt) state.SkipWithError("the burst never reached a chunk");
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

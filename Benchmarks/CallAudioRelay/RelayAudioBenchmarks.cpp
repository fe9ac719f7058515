// The relay's realtime path: one IO cycle's capture into a ring, and the bridge side's 20 ms work of
// resampling and encoding.

#include "Relay/Audio/FloatRing.h"
#include "Relay/Audio/Pcm.h"
#include "Relay/Audio/SampleResampler.h"

#include <benchmark/benchmark.h>

#include <cmath>

namespace orvina::relay {
namespace {

void BM_RingCaptureStereoCycle(benchmark::State& state) {
  FloatRing ring(96000);
  std::vector<float> cycle(static_cast<std::size_t>(state.range(0)) * 2, 0.25f);
  AudioBuffer buffer{2, static_cast<std::uint32_t>(cycle.size() * sizeof(float)), cycle.data()};
  for (auto _ : state) {
    ring.capture(AudioBufferList(&buffer, 1));
    benchmark::DoNotOptimize(ring.count());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RingCaptureStereoCycle)->Arg(128)->Arg(1024);

void BM_ResampleAndEncode20ms(benchmark::State& state) {
  SampleResampler resampler(48000, 16000);
  std::vector<float> input(960);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(std::sin(0.05 * static_cast<double>(i)));
  for (auto _ : state) {
    const auto bytes = pcm::encode(resampler.process(input));
    benchmark::DoNotOptimize(bytes.data());
  }
}
BENCHMARK(BM_ResampleAndEncode20ms);

}  // namespace
}  // namespace orvina::relay

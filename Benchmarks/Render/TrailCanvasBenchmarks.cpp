// The trail of the trajectory effect on a 1280x720 view at scale 2.0 (2560x1440 pixels): one fade
// tick against a copy of the same canvas, and one three-stroke segment with its two blurs.
#include "Platform/View/TrailCanvas.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

using orvina::platform::Color;
using orvina::platform::TrailCanvas;
using orvina::platform::TrailStroke;

constexpr std::int32_t kWidth = 2560;
constexpr std::int32_t kHeight = 1440;

void BM_CanvasCopy(benchmark::State& state) {
  std::vector<std::uint8_t> source(std::size_t(kWidth) * kHeight * 4, 7);
  std::vector<std::uint8_t> destination(source.size());
  for (auto _ : state) {
    std::memcpy(destination.data(), source.data(), source.size());
    benchmark::DoNotOptimize(destination.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_CanvasCopy)->Unit(benchmark::kMicrosecond);

void BM_TrailFadeTick(benchmark::State& state) {
  const auto canvas = TrailCanvas::make(kWidth, kHeight, 2.0);
  for (auto _ : state) {
    canvas->fade(0.05);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_TrailFadeTick)->Unit(benchmark::kMicrosecond);

void BM_TrailSegment(benchmark::State& state) {
  const auto canvas = TrailCanvas::make(kWidth, kHeight, 2.0);
  const Color glow{0, 1, 100.0 / 255, 1};
  const std::vector<TrailStroke> strokes = {{{glow.red, glow.green, glow.blue, 0.22}, 18, 12},
                                            {{glow.red, glow.green, glow.blue, 0.52}, 10, 6},
                                            {{1, 1, 1, 0.82}, 3, 0}};
  double x = 100;
  for (auto _ : state) {
    canvas->strokeSegment({x, 300}, {x + 8, 304}, strokes);
    x = x > 1100 ? 100 : x + 8;
  }
}
BENCHMARK(BM_TrailSegment)->Unit(benchmark::kMicrosecond);

}  // namespace

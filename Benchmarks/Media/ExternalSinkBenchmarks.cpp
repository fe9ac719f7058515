// The external frame sink against the bare conversion it wraps, for the two usual source pictures:
// landscape 1920x1080 NV12 and portrait 1080x1920 BGRA, each sent at its own size (a row copy). The
// sink's own work (checks, lock, listener call) should stay within a tenth of the conversion, and it
// should allocate nothing per frame beyond the pooled frame bytes: "allocations/frame" counts every
// operator new during the timed loop.

#include "QuvaSDK/Foundation/Media/VideoFrameConverter.h"
#include "QuvaSDK/Media/External/ExternalVideoFrameSink.h"
#include "Support/BenchmarkPictures.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::uint64_t> allocations{0};

}  // namespace

// The replacement pair is malloc and free on both sides; g++ cannot see that through inlining.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
#pragma GCC diagnostic pop

namespace {

using orvina::platform::MediaTime;
using orvina::platform::PixelFormat;

struct Picture {
  PixelFormat format;
  std::int32_t width;
  std::int32_t height;
};
constexpr Picture kLandscapeNv12{PixelFormat::nv12VideoRange, 1920, 1080};
constexpr Picture kPortraitBgra{PixelFormat::bgra, 1080, 1920};

quva::RealtimeVideoFormat formatOf(const Picture& picture) {
  quva::RealtimeVideoFormat format;
  format.width = picture.width;
  format.height = picture.height;
  format.fps = 30;
  return format;
}

void reportAllocations(benchmark::State& state, std::uint64_t before) {
  state.counters["allocations/frame"] = benchmark::Counter(
      double(allocations.load(std::memory_order_relaxed) - before) / double(state.iterations()));
}

void bareConversion(benchmark::State& state, Picture picture) {
  const auto buffer = orvina::benchmarks::gradientPicture(picture.format, picture.width, picture.height);
  quva::VideoFrameConverter converter;
  std::int64_t timestampUs = 0;
  converter.convert(buffer, picture.width, picture.height, quva::VideoRotation::rotation0, timestampUs++);  // warm the pool
  const auto before = allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    auto frame = converter.convert(buffer, picture.width, picture.height, quva::VideoRotation::rotation0, timestampUs++);
    benchmark::DoNotOptimize(frame);
  }
  reportAllocations(state, before);
}

void throughTheSink(benchmark::State& state, Picture picture) {
  const auto buffer = orvina::benchmarks::gradientPicture(picture.format, picture.width, picture.height);
  const auto format = formatOf(picture);
  quva::ExternalVideoFrameSink sink(
      format, format, [](const quva::VideoFrame& frame) { benchmark::DoNotOptimize(&frame); }, false, nullptr,
      [](const quva::QuvaError&) {});
  std::int64_t timestampUs = 0;
  sink.pushVideo(buffer, MediaTime(timestampUs++, 1'000'000));  // warm the pool
  const auto before = allocations.load(std::memory_order_relaxed);
  for (auto _ : state) sink.pushVideo(buffer, MediaTime(timestampUs++, 1'000'000));
  reportAllocations(state, before);
  if (!sink.isRequestingFrames()) state.SkipWithError("the sink refused a frame");
}

BENCHMARK_CAPTURE(bareConversion, Nv12Landscape1080p, kLandscapeNv12)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(throughTheSink, Nv12Landscape1080p, kLandscapeNv12)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(bareConversion, BgraPortrait1080p, kPortraitBgra)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(throughTheSink, BgraPortrait1080p, kPortraitBgra)->Unit(benchmark::kMicrosecond);

}  // namespace

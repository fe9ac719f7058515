// The uplink conversions a camera frame takes, each next to the bare libyuv calls it is made of,
// measured in the same run. "allocs/frame" counts heap allocations inside the timed loop, and
// "pool_misses" the output buffers the converter had to allocate after warming up; both must be 0.

#include "Support/AllocationCounter.h"
#include "Platform/Media/PixelOperations.h"
#include "Support/BenchmarkPictures.h"
#include "QuvaSDK/Foundation/Media/VideoFrameConverter.h"

#include <benchmark/benchmark.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/scale.h>
#include <libyuv/scale_argb.h>
#include <libyuv/scale_uv.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

using orvina::benchmarks::gAllocations;

namespace {

using orvina::platform::ByteBuffer;
using orvina::platform::MutablePixelBuffer;
using orvina::platform::PixelBuffer;
using orvina::platform::PixelFormat;
using orvina::platform::PixelBufferPool;
using quva::VideoFrameConverter;
using quva::VideoRotation;

// 1728x972 is exactly nine tenths of this size on both axes (1920 x 0.9 and 1080 x 0.9), so the
// landscape conversions are a pure scale; the portrait ones also have to crop.
constexpr int kSourceWidth = 1920;
constexpr int kSourceHeight = 1080;

PixelBuffer source(PixelFormat format) {
  return orvina::benchmarks::gradientPicture(format, kSourceWidth, kSourceHeight);
}

// Runs `convert` once per iteration and reports allocations per frame and pool misses.
template <class Convert>
void runConversion(benchmark::State& state, VideoFrameConverter& converter, Convert convert) {
  for (int i = 0; i < 3; ++i) convert();  // warm-up fills the pool
  // Both baselines are read after the warm-up calls, so what the first conversions allocate is
  // left out of the two counters.
  const auto misses = converter.bufferAllocationCount();
  const auto allocations = gAllocations.load();
  for (auto _ : state) convert();
  // kAvgIterations divides the total by the iteration count, so a single stray allocation in a
  // long run shows as a small fraction rather than as 1.
  state.counters["allocs/frame"] =
      benchmark::Counter(double(gAllocations.load() - allocations), benchmark::Counter::kAvgIterations);
  // Unlike the allocations, this is a total for the whole run, not a figure per frame.
  state.counters["pool_misses"] = double(converter.bufferAllocationCount() - misses);
}

void BM_Nv12To1728x972Nv12(benchmark::State& state) {
  const auto frame = source(PixelFormat::nv12VideoRange);
  VideoFrameConverter converter;
  runConversion(state, converter, [&] {
    benchmark::DoNotOptimize(converter.convert(frame, 1728, 972, VideoRotation::rotation0, 1));
  });
}

void BM_Nv12To1728x972Nv12_BareLibyuv(benchmark::State& state) {
  const auto frame = source(PixelFormat::nv12VideoRange);
  // NV12 takes 1728 x 972 = 1,679,616 bytes of luma and half as many of interleaved chroma,
  // 2,519,424 in all; made before the loop, so its allocation is not timed.
  std::vector<std::uint8_t> out(1728 * 972 * 3 / 2);
  for (auto _ : state) {
    libyuv::ScalePlane(frame.plane(0).data, kSourceWidth, kSourceWidth, kSourceHeight, out.data(), 1728, 1728, 972,
                       libyuv::kFilterBox);
    // UVScale counts its sizes in U/V pairs but its strides in bytes: 960x540 pairs become
    // 864x486, while the strides stay 1920 and 1728. The chroma is written straight after the
    // luma.
    libyuv::UVScale(frame.plane(1).data, kSourceWidth, kSourceWidth / 2, kSourceHeight / 2, out.data() + 1728 * 972,
                    1728, 864, 486, libyuv::kFilterBox);
    benchmark::DoNotOptimize(out.data());
  }
}

// The frame sink's BGRA road gives a BGRA frame; the uplink then takes it to NV12.
void BM_BgraTo1728x972Nv12(benchmark::State& state) {
  const auto frame = source(PixelFormat::bgra);
  VideoFrameConverter converter;
  PixelBufferPool nv12Pool(PixelFormat::nv12VideoRange, 1728, 972, 4);
  runConversion(state, converter, [&] {
    const auto bgra = converter.convert(frame, 1728, 972, VideoRotation::rotation0, 1);
    // This points into `bgra`, which therefore has to stay alive until bgraToNv12 has read it.
    const auto bytes = bgra.planes()[0].data();
    auto nv12 = nv12Pool.acquire();
    // The view is built by hand for tightly packed rows, 1728 x 4 = 6912 bytes each.
    orvina::platform::pixel_ops::bgraToNv12({bytes.data(), 1728 * 4, 1728, 972, 4}, nv12->plane(0), nv12->plane(1));
    benchmark::DoNotOptimize(std::move(*nv12).freeze());
  });
  // runConversion assigns this counter, so the NV12 pool's share can only be added after it
  // returns. One allocation is taken off because an empty pool has to make its first buffer during
  // the warm-up.
  state.counters["pool_misses"] += double(nv12Pool.allocationCount() - 1);
}

void BM_BgraTo1728x972Nv12_BareLibyuv(benchmark::State& state) {
  const auto frame = source(PixelFormat::bgra);
  std::vector<std::uint8_t> scaled(1728 * 972 * 4);
  std::vector<std::uint8_t> out(1728 * 972 * 3 / 2);
  for (auto _ : state) {
    libyuv::ARGBScale(frame.plane(0).data, kSourceWidth * 4, kSourceWidth, kSourceHeight, scaled.data(), 1728 * 4,
                      1728, 972, libyuv::kFilterBox);
    // libyuv names ARGB by the little-endian word, so its bytes in memory are B, G, R, A, the
    // order of the source picture.
    libyuv::ARGBToNV12(scaled.data(), 1728 * 4, out.data(), 1728, out.data() + 1728 * 972, 1728, 1728, 972);
    benchmark::DoNotOptimize(out.data());
  }
}

// A 9:16 cut from 1080 rows is 607.5 pixels wide, so this case crops the sides away and then
// enlarges what is left, where the landscape cases shrink.
void BM_Nv12CenterCropToPortrait1080x1920(benchmark::State& state) {
  const auto frame = source(PixelFormat::nv12VideoRange);
  VideoFrameConverter converter;
  runConversion(state, converter, [&] {
    benchmark::DoNotOptimize(converter.convert(frame, 1080, 1920, VideoRotation::rotation0, 1));
  });
}

void BM_Nv12CenterCropToPortrait1080x1920_BareLibyuv(benchmark::State& state) {
  const auto frame = source(PixelFormat::nv12VideoRange);
  std::vector<std::uint8_t> out(1080 * 1920 * 3 / 2);
  // Exact centring gives (1920 - 606) / 2 = 657, lowered to the even 656: an odd start would begin
  // the chroma row on a V byte and swap U with V.
  const int x = 656;  // the centred 606 x 1080 crop
  for (auto _ : state) {
    libyuv::ScalePlane(frame.plane(0).data + x, kSourceWidth, 606, 1080, out.data(), 1080, 1080, 1920,
                       libyuv::kFilterBox);
    // The same `x` serves both planes: 656 luma pixels are 328 chroma pairs of two bytes, again
    // 656 bytes. The crop is 303x540 pairs, which needs the even width of 606.
    libyuv::UVScale(frame.plane(1).data + x, kSourceWidth, 303, 540, out.data() + 1080 * 1920, 1080, 540, 960,
                    libyuv::kFilterBox);
    benchmark::DoNotOptimize(out.data());
  }
}

// Each conversion is registered just before its bare counterpart, so the two times to compare
// stand next to each other in the report.
BENCHMARK(BM_Nv12To1728x972Nv12)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Nv12To1728x972Nv12_BareLibyuv)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BgraTo1728x972Nv12)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BgraTo1728x972Nv12_BareLibyuv)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Nv12CenterCropToPortrait1080x1920)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Nv12CenterCropToPortrait1080x1920_BareLibyuv)->Unit(benchmark::kMicrosecond);

}  // namespace

// One interpolated frame at the largest 16:9 size that frame interpolation allows (1216x684, under
// 900,000 pixels), BGRA, through a session of this machine's interpolation whose renders run on the
// benchmark's thread: the CPU time of a frame on one thread, its quality against the true middle of
// a moving picture (a panned texture and a disc crossing it) over the plain mix of its two
// neighbours, and the heap calls of a frame.

#include "Platform/Interpolation/OpenCvFrameInterpolationPlatform.h"
#include "Support/HeapCallCounter.h"
#include "Support/MovingScene.h"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <ctime>
#include <exception>

namespace orvina::platform {
namespace {

namespace asio = boost::asio;

constexpr std::int32_t kWidth = 1216;
constexpr std::int32_t kHeight = 684;

double threadCpuMilliseconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

// One render on `io`, run to its end.
void interpolate(asio::io_context& io, FrameInterpolationSession& session, const InterpolationSourceFrame& previous,
                 const InterpolationSourceFrame& current, MutablePixelBuffer& destination) {
  std::exception_ptr failure;
  asio::co_spawn(io, session.interpolate(previous, current, 0.5, destination),
                 [&failure](std::exception_ptr error) { failure = error; });
  io.restart();
  io.run();
  if (failure) std::rethrow_exception(failure);
}

void BM_FrameInterpolation(benchmark::State& state) {
  asio::io_context io;
  OpenCvFrameInterpolationPlatform platform({io.get_executor()});
  const auto session = platform.startSession(*platform.makeConfiguration(kWidth, kHeight, 1));
  const testing::MovingScene scene(kWidth, kHeight);
  const InterpolationSourceFrame first{scene.render(0), MediaTime(0, 24)};
  const InterpolationSourceFrame second{scene.render(1), MediaTime(1, 24)};
  const auto truth = scene.render(0.5);

  MutablePixelBuffer middle(PixelFormat::bgra, kWidth, kHeight);
  interpolate(io, *session, first, second, middle);
  const auto picture = std::move(middle).freeze();
  const double interpolated = testing::psnr(picture, truth);
  const double mixed = testing::psnr(testing::mixOf(first.picture, second.picture), truth);

  // A stream's pairs: each starts from the picture that ended the one before.
  MutablePixelBuffer destination(PixelFormat::bgra, kWidth, kHeight);
  bool forward = false;
  interpolate(io, *session, second, first, destination);
  const auto heapCalls = benchmarks::heapCallCount();
  const double cpuStart = threadCpuMilliseconds();
  for (auto _ : state) {
    forward = !forward;
    interpolate(io, *session, forward ? first : second, forward ? second : first, destination);
  }
  const double frames = double(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["cpu_ms_per_frame"] = (threadCpuMilliseconds() - cpuStart) / frames;
  state.counters["heap_calls_per_frame"] = double(benchmarks::heapCallCount() - heapCalls) / frames;
  state.counters["psnr_db"] = interpolated;
  state.counters["psnr_mix_db"] = mixed;
  state.counters["psnr_gain_db"] = interpolated - mixed;
  session->end();
}
BENCHMARK(BM_FrameInterpolation)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace
}  // namespace orvina::platform

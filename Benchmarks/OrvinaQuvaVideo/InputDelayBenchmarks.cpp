// The input-delay line at the camera's size: 1920 x 1080 NV12 camera frames (eight frames of a
// moving pattern, so that every frame is real work for the encoder).
// - H264Encode / H264Decode: one frame at a time through the libavcodec codec; "cpu_ms_per_frame"
//   is the process's CPU time per frame (the work runs on the codec's own thread).
// - DelayLine: 30 fps for 4 s through the line with a 120 ms delay, paced in real time; reports the
//   published frames' age (median, 10th and 90th percentile, largest) and the CPU per camera frame.

#include "OrvinaQuvaVideo/Input/NativeInputDelay.h"
#include "Platform/Async/Clock.h"
#include "Platform/Codec/LibavH264Codec.h"
#include "Platform/Media/PixelOperations.h"

#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace {

using namespace orvina;
using platform::PixelBuffer;
using SteadyClock = std::chrono::steady_clock;

constexpr std::int32_t kWidth = 1920;
constexpr std::int32_t kHeight = 1080;
constexpr int kFrameVariants = 8;

double processCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

std::vector<PixelBuffer> movingFrames() {
  std::vector<PixelBuffer> frames;
  for (int i = 0; i < kFrameVariants; ++i) {
    platform::MutablePixelBuffer bgra(platform::PixelFormat::bgra, kWidth, kHeight);
    auto plane = bgra.plane(0);
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        const int u = x + 12 * i;
        auto* p = plane.data + y * plane.bytesPerRow + x * 4;
        p[0] = std::uint8_t(((u / 8) ^ (y / 8)) * 13);
        p[1] = std::uint8_t(y / 4 + u / 6);
        p[2] = std::uint8_t(3 * y / 8 + u / 3);
        p[3] = 255;
      }
    }
    platform::MutablePixelBuffer nv12(platform::PixelFormat::nv12VideoRange, kWidth, kHeight);
    const auto source = std::move(bgra).freeze();
    platform::pixel_ops::bgraToNv12(source.plane(0), nv12.plane(0), nv12.plane(1));
    frames.push_back(std::move(nv12).freeze());
  }
  return frames;
}

const std::vector<PixelBuffer>& frames() {
  static const auto all = movingFrames();
  return all;
}

// Runs `io` until `done` holds; the codec's completions arrive there.
template <class Done>
void runUntil(boost::asio::io_context& io, Done done) {
  auto guard = boost::asio::make_work_guard(io);
  while (!done()) {
    io.restart();
    io.run_one_for(std::chrono::milliseconds(100));
  }
}

void BM_H264Encode(benchmark::State& state) {
  boost::asio::io_context io;
  platform::LibavH264CodecProvider codecs;
  auto encoder = codecs.makeEncoder({.width = kWidth, .height = kHeight}, io.get_executor());
  std::int64_t count = 0;
  std::int64_t bytes = 0;
  const double cpuStart = processCpuSeconds();
  for (auto _ : state) {
    bool finished = false;
    auto done = [&](std::optional<platform::EncodedH264Sample> sample) {
      if (sample) bytes += std::int64_t(sample->bytes.size());
      finished = true;
    };
    encoder->encode(frames()[std::size_t(count % kFrameVariants)], count * 33'333, count == 0, done);
    runUntil(io, [&] { return finished; });
    ++count;
  }
  state.counters["cpu_ms_per_frame"] = (processCpuSeconds() - cpuStart) * 1000 / double(count);
  state.counters["kbit_per_frame"] = double(bytes) * 8 / 1000 / double(count);
}
BENCHMARK(BM_H264Encode)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(150);

void BM_H264Decode(benchmark::State& state) {
  boost::asio::io_context io;
  platform::LibavH264CodecProvider codecs;
  auto encoder = codecs.makeEncoder({.width = kWidth, .height = kHeight}, io.get_executor());
  std::vector<platform::EncodedH264Sample> samples;
  for (int i = 0; i < 150; ++i) {
    auto done = [&](std::optional<platform::EncodedH264Sample> sample) { samples.push_back(std::move(*sample)); };
    encoder->encode(frames()[std::size_t(i % kFrameVariants)], i * 33'333, i == 0, done);
    runUntil(io, [&] { return samples.size() == std::size_t(i + 1); });
  }
  auto decoder = codecs.makeDecoder(samples.front(), io.get_executor());
  std::size_t next = 0;
  const double cpuStart = processCpuSeconds();
  for (auto _ : state) {
    bool finished = false;
    auto done = [&](std::optional<platform::DecodedH264Frame>) { finished = true; };
    decoder->decode(samples[next++ % samples.size()], done);
    runUntil(io, [&] { return finished; });
  }
  state.counters["cpu_ms_per_frame"] = (processCpuSeconds() - cpuStart) * 1000 / double(next);
}
BENCHMARK(BM_H264Decode)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(150);

double percentile(const std::vector<double>& sorted, double fraction) {
  return sorted[std::min(sorted.size() - 1, std::size_t(fraction * double(sorted.size())))];
}

void BM_DelayLine(benchmark::State& state) {
  const bool adaptive = state.range(0) != 0;
  constexpr int kFrames = 120;
  platform::LibavH264CodecProvider codecs;
  for (auto _ : state) {
    boost::asio::thread_pool queueThread(1);
    std::mutex lock;
    std::vector<double> ages;
    int failures = 0;
    auto publish = [&](const PixelBuffer&, double, double age) {
      std::lock_guard guard(lock);
      ages.push_back(age);
    };
    auto failure = [&] {
      std::lock_guard guard(lock);
      ++failures;
    };
    auto line = video::NativeInputDelay::make({boost::asio::make_strand(queueThread.get_executor()), codecs,
                                               platform::SystemClock::shared(), platform::AsioSleeper::shared()},
                                              kWidth, kHeight, publish, failure);
    line->configure(120, adaptive);
    const double cpuStart = processCpuSeconds();
    const auto start = SteadyClock::now();
    for (int i = 0; i < kFrames; ++i) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(i * 33'333));
      line->runOnQueue([&] { line->append(frames()[std::size_t(i % kFrameVariants)]); });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    line->close();
    const double cpu = processCpuSeconds() - cpuStart;
    std::lock_guard guard(lock);
    std::sort(ages.begin(), ages.end());
    if (ages.empty() || failures > 0) {
      state.SkipWithError("the line failed or published nothing");
      break;
    }
    state.counters["published"] = double(ages.size());
    state.counters["age_median_ms"] = ages[ages.size() / 2];
    state.counters["age_p10_ms"] = percentile(ages, 0.1);
    state.counters["age_p90_ms"] = percentile(ages, 0.9);
    state.counters["age_max_ms"] = ages.back();
    state.counters["cpu_ms_per_frame"] = cpu * 1000 / kFrames;
  }
}
BENCHMARK(BM_DelayLine)->Arg(0)->Arg(1)->ArgName("adaptive")->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

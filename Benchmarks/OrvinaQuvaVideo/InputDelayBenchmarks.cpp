// The input-delay line at the camera's size: 1920 x 1080 NV12 camera frames (eight frames of a
// moving pattern, so that every frame is real work for the encoder).
// - H264Encode / H264Decode: one frame at a time through the libavcodec codec; "cpu_ms_per_frame"
//   is the process's CPU time per frame (the work runs on the codec's own thread).
// - BareCodec: the same frames encoded by libx264 and decoded by libavcodec called directly, with
//   the codec's own settings, on this thread and with nothing around them: the floor of the line.
//   It does exactly the line's work on a frame, at the line's pace (30 fps in real time, so that
//   both find their caches as a camera's frames leave them): the camera's NV12 planes lent to the
//   encoder without a copy, and the decoded picture repacked as NV12 into a picture kept for reuse.
// - DelayLine: 30 fps for 4 s through the line with a 120 ms delay, paced in real time; reports the
//   published frames' age (median, 10th and 90th percentile, largest), the CPU per camera frame,
//   its share of one core ("core_share", the goal is at most 0.2) and its ratio to BareCodec of the
//   same run ("x_bare", the goal is at most 1.15).

#include "OrvinaQuvaVideo/Input/NativeInputDelay.h"
#include "Platform/Async/Clock.h"
#include "Platform/Async/IoContextThread.h"
#include "Platform/Codec/LibavH264Codec.h"
#include "Platform/Media/PixelOperations.h"

#include <benchmark/benchmark.h>
#include <libyuv/convert_from.h>
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstring>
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

// Made on first use, which each benchmark forces before its CPU clock starts: making them touches
// about 90 MB of fresh memory, which would otherwise count as the first benchmark's work.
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
  frames();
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

// CPU per frame of BareCodec in this run; 0 until it ran.
double bareCpuMsPerFrame = 0;

void BM_BareCodec(benchmark::State& state) {
  const platform::H264EncoderSettings settings{.width = kWidth, .height = kHeight};
  const AVCodec* x264 = avcodec_find_encoder_by_name("libx264");
  const AVCodec* h264 = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* encoder = x264 ? avcodec_alloc_context3(x264) : nullptr;
  AVCodecContext* decoder = h264 ? avcodec_alloc_context3(h264) : nullptr;
  AVFrame* picture = av_frame_alloc();
  AVFrame* decoded = av_frame_alloc();
  AVPacket* packet = av_packet_alloc();
  bool ready = encoder && decoder && picture && decoded && packet;
  if (ready) {
    encoder->width = kWidth;
    encoder->height = kHeight;
    encoder->pix_fmt = AV_PIX_FMT_NV12;
    encoder->color_range = AVCOL_RANGE_MPEG;
    encoder->time_base = AVRational{1, 1'000'000};
    encoder->framerate = AVRational{settings.framesPerSecond, 1};
    encoder->gop_size = settings.maximumKeyFrameInterval;
    encoder->max_b_frames = 0;
    encoder->bit_rate = settings.averageBitRate;
    encoder->rc_max_rate = settings.averageBitRate;
    encoder->rc_buffer_size = int(settings.averageBitRate);
    encoder->thread_count = 1;
    av_opt_set(encoder->priv_data, "preset", platform::kX264Preset, 0);
    av_opt_set(encoder->priv_data, "tune", platform::kX264Tune, 0);
    av_opt_set_int(encoder->priv_data, "forced-idr", 1, 0);
    decoder->thread_count = 1;
    decoder->thread_type = FF_THREAD_SLICE;
    decoder->flags |= AV_CODEC_FLAG_LOW_DELAY;
    ready = avcodec_open2(encoder, x264, nullptr) >= 0 && avcodec_open2(decoder, h264, nullptr) >= 0;
  }
  frames();
  // The line's decoded picture: NV12, written through once before the clock starts.
  std::vector<std::uint8_t> repacked(std::size_t(kWidth) * kHeight * 3 / 2, 1);
  auto lendNothing = [](void*, std::uint8_t*) {};
  std::int64_t count = 0;
  const double cpuStart = processCpuSeconds();
  const auto paceStart = SteadyClock::now();
  for (auto _ : state) {
    std::this_thread::sleep_until(paceStart + std::chrono::microseconds(count * 33'333));  // not measured: CPU time
    if (!ready) {
      state.SkipWithError("libx264 or the h264 decoder could not be opened");
      break;
    }
    const auto& source = frames()[std::size_t(count % kFrameVariants)];
    av_frame_unref(picture);
    picture->format = AV_PIX_FMT_NV12;
    picture->width = kWidth;
    picture->height = kHeight;
    picture->color_range = AVCOL_RANGE_MPEG;
    bool lent = true;
    for (int index = 0; index < 2 && lent; ++index) {
      const auto plane = source.plane(index);
      picture->buf[index] = av_buffer_create(const_cast<std::uint8_t*>(plane.data),
                                             std::size_t(plane.bytesPerRow) * std::size_t(plane.height), lendNothing,
                                             nullptr, AV_BUFFER_FLAG_READONLY);
      lent = picture->buf[index] != nullptr;
      if (lent) {
        picture->data[index] = picture->buf[index]->data;
        picture->linesize[index] = int(plane.bytesPerRow);
      }
    }
    if (!lent) {
      state.SkipWithError("out of memory");
      break;
    }
    picture->pts = count * 33'333;
    picture->pict_type = count == 0 ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    avcodec_send_frame(encoder, picture);
    av_frame_unref(picture);
    while (avcodec_receive_packet(encoder, packet) == 0) {
      avcodec_send_packet(decoder, packet);
      av_packet_unref(packet);
      while (avcodec_receive_frame(decoder, decoded) == 0) {
        libyuv::I420ToNV12(decoded->data[0], decoded->linesize[0], decoded->data[1], decoded->linesize[1],
                           decoded->data[2], decoded->linesize[2], repacked.data(), kWidth,
                           repacked.data() + std::size_t(kWidth) * kHeight, kWidth, kWidth, kHeight);
        benchmark::DoNotOptimize(repacked.data());
        av_frame_unref(decoded);
      }
    }
    ++count;
  }
  if (count > 0) {
    bareCpuMsPerFrame = (processCpuSeconds() - cpuStart) * 1000 / double(count);
    state.counters["cpu_ms_per_frame"] = bareCpuMsPerFrame;
  }
  av_packet_free(&packet);
  av_frame_free(&decoded);
  av_frame_free(&picture);
  avcodec_free_context(&decoder);
  avcodec_free_context(&encoder);
}
BENCHMARK(BM_BareCodec)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(150);

double percentile(const std::vector<double>& sorted, double fraction) {
  return sorted[std::min(sorted.size() - 1, std::size_t(fraction * double(sorted.size())))];
}

void BM_DelayLine(benchmark::State& state) {
  const bool adaptive = state.range(0) != 0;
  constexpr int kFrames = 120;
  platform::LibavH264CodecProvider codecs;
  frames();
  for (auto _ : state) {
    platform::IoContextThread queueThread;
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
    auto line = video::NativeInputDelay::make({queueThread.makeStrand(), codecs,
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
    state.counters["core_share"] = cpu / (kFrames / 30.0);
    if (bareCpuMsPerFrame > 0) state.counters["x_bare"] = cpu * 1000 / kFrames / bareCpuMsPerFrame;
  }
}
BENCHMARK(BM_DelayLine)->Arg(0)->Arg(1)->ArgName("adaptive")->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

// Per-frame costs of the RTC frame path: copying a decoded remote frame out of the engine, and
// packing a local frame for the engine's external source.

#include "QuvaSDK/Foundation/RTC/RtcRemoteVideoSink.h"
#include "QuvaSDK/Foundation/RTC/RtcVideoFrame.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace quva {
namespace {

using orvina::platform::PixelBuffer;
using orvina::platform::PixelFormat;
using orvina::platform::PlaneLayout;

// A remote 1080p NV12 frame with rows padded to 2048 bytes, as decoders tend to hand them over.
void RemoteFrameCopy1080p(benchmark::State& state) {
  constexpr std::int32_t width = 1920, height = 1080;
  constexpr std::int64_t stride = 2048;
  const auto source = PixelBuffer::wrap(
      PixelFormat::nv12VideoRange, width, height,
      ByteBuffer(std::vector<std::uint8_t>(std::size_t(stride * (height + height / 2)), 0x80)),
      {PlaneLayout{0, stride, width, height}, PlaneLayout{stride * height, stride, width / 2, height / 2}});
  std::int64_t delivered = 0;
  RtcRemoteVideoSink sink([&](RtcUid, const std::string&, const RealtimeVideoFrame&) { ++delivered; });
  for (auto _ : state) sink.onRenderVideoFrame({source, 0}, 1, "room");
  state.counters["pools"] = double(sink.poolGeneration());
  state.SetItemsProcessed(delivered);
}
BENCHMARK(RemoteFrameCopy1080p);

// A local 720p NV12 frame packed for the engine: without reuse id (converted every time) and with
// one (converted once, then re-stamped).
void LocalFramePack720p(benchmark::State& state) {
  constexpr std::int64_t width = 1280, height = 720;
  const ByteBuffer data(std::vector<std::uint8_t>(std::size_t(width * height * 3 / 2), 0x80));
  VideoFramePlanes planes;
  planes.emplace_back(data, width, 0, width * height);
  planes.emplace_back(data, width, width * height, width * height / 2);
  const bool reuse = state.range(0) != 0;
  RtcVideoFrameCache cache;
  std::int64_t timestamp = 0;
  for (auto _ : state) {
    const VideoFrame frame({width, height, VideoPixelFormat::nv12}, timestamp += 33'333, VideoRotation::rotation0,
                           planes, reuse ? std::optional<std::string>("camera-buffer") : std::nullopt);
    benchmark::DoNotOptimize(cache.frame(frame));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(LocalFramePack720p)->Arg(0)->Arg(1);

}  // namespace
}  // namespace quva

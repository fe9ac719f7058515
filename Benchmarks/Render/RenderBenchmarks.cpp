// The cost of one remote frame's way from the RTC listener to the host listener, against the cost of
// three bare posts in the same run. Every executor is one io_context polled on the benchmark thread,
// so only the hand-offs themselves are measured.

#include "Platform/Async/ManualClock.h"
#include "QuvaSDK/Render/RenderController.h"
#include "Support/AllocationCounter.h"
#include "Support/FakeRtcManager.h"

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <vector>

namespace quva {
namespace {

namespace asio = boost::asio;
using orvina::platform::PixelBuffer;
using orvina::platform::PixelFormat;
using orvina::platform::PlaneLayout;

void poll(asio::io_context& io) {
  io.restart();
  io.poll();
}

// Counts operator new only: Asio takes handler memory with aligned_alloc, which callgrind shows
// (valgrind --tool=callgrind, calls of memalign per frame).
void reportAllocations(benchmark::State& state, std::uint64_t before) {
  state.counters["new/frame"] =
      double(orvina::benchmarks::allocationCount() - before) / double(std::max<std::int64_t>(state.iterations(), 1));
}

PixelBuffer picture1080p() {
  constexpr std::int32_t width = 1920, height = 1080;
  return PixelBuffer::wrap(PixelFormat::nv12VideoRange, width, height,
                           ByteBuffer(std::vector<std::uint8_t>(std::size_t(width * height * 3 / 2), 0x80)),
                           {PlaneLayout{0, width, width, height}, PlaneLayout{width * height, width, width / 2, height / 2}});
}

void RemoteFrameToHost1080p(benchmark::State& state) {
  asio::io_context io;
  orvina::platform::ManualClock clock;
  const auto rtc = std::make_shared<testing::FakeRtcManager>(io.get_executor(), clock, clock);
  RenderController::Options options;
  options.rtcManager = rtc;
  options.mainExecutor = io.get_executor();
  options.backgroundExecutor = io.get_executor();
  options.sleeper = &clock;
  const auto controller = RenderController::make(std::move(options));
  std::int64_t delivered = 0;
  bool shared = true;
  const auto picture = picture1080p();
  asio::post(io, [&] {
    controller->setRemoteMediaFrameListener([&](const RealtimeMediaFrame& frame) {
      ++delivered;
      shared = shared && std::get<RealtimeVideoFrame>(frame.content).pixelBuffer().sharesPixelsWith(picture);
    });
    controller->setRemoteStream(RemoteStream{"room", "bot"});
  });
  poll(io);
  std::int64_t timeMs = 0;
  const auto before = orvina::benchmarks::allocationCount();
  for (auto _ : state) {
    rtc->deliverRemoteVideoFrame(RealtimeVideoFrame(picture, MediaTime(timeMs += 40, 1000), MediaTime::invalid()));
    poll(io);
  }
  reportAllocations(state, before);
  if (delivered != std::int64_t(state.iterations()) || !shared) state.SkipWithError("frames were lost or copied");
  state.SetItemsProcessed(delivered);
}
BENCHMARK(RemoteFrameToHost1080p);

// The yardstick: three bare posts, one after the other, as three hops between sequences would make.
void ThreeBarePosts(benchmark::State& state) {
  asio::io_context io;
  std::int64_t done = 0;
  const auto before = orvina::benchmarks::allocationCount();
  for (auto _ : state) {
    asio::post(io, [&] { asio::post(io, [&] { asio::post(io, [&] { ++done; }); }); });
    poll(io);
  }
  reportAllocations(state, before);
  state.SetItemsProcessed(done);
}
BENCHMARK(ThreeBarePosts);

}  // namespace
}  // namespace quva

// The descriptor-3 packet build: a 1920 x 1080 frame (BGRA or NV12) to an RGBA packet, and the
// 384-pixel "input" copy of an NV12 camera frame. "x_memcpy" is the build's time per packet divided
// by the time of a plain memcpy of the packet's pixel bytes, both measured in the same benchmark.
// "large_allocs" counts allocations of 64 KiB or more during the timed builds, whose headers grow as
// a session's do (frame ids gaining digits): it must stay 0, the packet buffer being made once.

#include "OrvinaQuvaVideo/Frames/FramePacket.h"
#include "Platform/Media/PixelBuffer.h"
#include "Support/BenchmarkPictures.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

// Counts the large allocations of this executable.
std::atomic<std::int64_t> largeAllocations{0};
constexpr std::size_t kLargeAllocation = 64 * 1024;

void* countedAllocation(std::size_t size) {
  if (size >= kLargeAllocation) largeAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}

void* operator new(std::size_t size) { return countedAllocation(size); }
void* operator new[](std::size_t size) { return countedAllocation(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }

namespace {

using orvina::json::OrderedJson;
using orvina::platform::PixelBuffer;
using orvina::platform::PixelFormat;
using orvina::video::FramePacketBuilder;
using orvina::video::packetGeometry;
using Clock = std::chrono::steady_clock;

// Seconds per memcpy of `bytes` bytes between two buffers that have been touched before. A
// zero-filled vector may come from calloc as untouched pages, which the first copy would fault in
// (thousands of faults for a packet): one copy before the clock starts touches the destination.
double memcpySeconds(std::size_t bytes) {
  std::vector<std::uint8_t> from(bytes, 1), to(bytes, 0);
  std::memcpy(to.data(), from.data(), bytes);
  benchmark::DoNotOptimize(to.data());
  benchmark::ClobberMemory();
  constexpr int kRounds = 50;
  const auto start = Clock::now();
  for (int i = 0; i < kRounds; ++i) {
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  return std::chrono::duration<double>(Clock::now() - start).count() / kRounds;
}

void runPacketBuild(benchmark::State& state, PixelFormat format, std::optional<std::int32_t> maximumEdge) {
  const auto source = orvina::benchmarks::gradientPicture(format, 1920, 1080);
  FramePacketBuilder builder;
  auto header = [](std::int64_t frameId) {
    return OrderedJson{{"kind", "remote"}, {"sessionId", "bench"}, {"generation", 1}, {"frameId", frameId},
                       {"receivedAtMs", 1767225600000.5 + double(frameId) / 3}};
  };
  if (!builder.build(source, header(0), maximumEdge)) {
    state.SkipWithError("the packet was not built");
    return;
  }
  const auto pixelBytes = std::size_t(packetGeometry(1920, 1080, maximumEdge).pixelBytes());
  std::int64_t frameId = 0;
  const auto allocationsBefore = largeAllocations.load();
  const auto start = Clock::now();
  for (auto _ : state) {
    // 1, 10, 100...: every power of ten adds a digit to the header.
    frameId = frameId * 10 + 1 < 1'000'000'000'000 ? frameId * 10 + 1 : 1;
    auto packet = builder.build(source, header(frameId), maximumEdge);
    benchmark::DoNotOptimize(packet);
  }
  const double perPacket =
      std::chrono::duration<double>(Clock::now() - start).count() / double(std::max<std::int64_t>(1, state.iterations()));
  const auto allocations = largeAllocations.load() - allocationsBefore;
  state.counters["large_allocs"] = double(allocations);
  if (allocations != 0) state.SkipWithError("a packet build allocated a large buffer");
  state.counters["x_memcpy"] = perPacket / memcpySeconds(pixelBytes);
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(pixelBytes));
}

void BM_PacketBgra1080pToRgba(benchmark::State& state) { runPacketBuild(state, PixelFormat::bgra, std::nullopt); }
void BM_PacketNv12_1080pToRgba(benchmark::State& state) {
  runPacketBuild(state, PixelFormat::nv12VideoRange, std::nullopt);
}
void BM_PacketNv12InputCopy384(benchmark::State& state) { runPacketBuild(state, PixelFormat::nv12VideoRange, 384); }
void BM_PacketBgraInputCopy384(benchmark::State& state) { runPacketBuild(state, PixelFormat::bgra, 384); }

BENCHMARK(BM_PacketBgra1080pToRgba)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PacketNv12_1080pToRgba)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PacketNv12InputCopy384)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PacketBgraInputCopy384)->Unit(benchmark::kMicrosecond);

}  // namespace

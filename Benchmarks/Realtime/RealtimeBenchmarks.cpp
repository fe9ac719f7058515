// The realtime service hot spots: timing stamps (a clock read under a mutex, plus one posted delivery
// when a listener is set) and the media size rules at their most expensive (the block-grid search).

#include "QuvaSDK/Service/Media/MediaService.h"
#include "QuvaSDK/Service/Realtime/RealtimeTiming.h"

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>

namespace {

void TimingStampWithoutListener(benchmark::State& state) {
  boost::asio::io_context io;
  quva::RealtimeTiming timing(io.get_executor());
  timing.begin();
  for (auto _ : state) timing.finishSession();
}
BENCHMARK(TimingStampWithoutListener);

void TimingStampWithListener(benchmark::State& state) {
  boost::asio::io_context io;
  quva::RealtimeTiming timing(io.get_executor());
  std::size_t delivered = 0;
  timing.setListener([&](const quva::RealtimeLaunchTiming&) { ++delivered; });
  timing.begin();
  for (auto _ : state) {
    timing.finishSession();
    io.restart();
    io.poll();
  }
  state.counters["delivered"] = double(delivered);
}
BENCHMARK(TimingStampWithListener);

void MediaSizeCoprimeSides(benchmark::State& state) {
  const quva::MediaService service(quva::RealtimeModel::q2_1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(service.resolveMediaSize({1919, 1079}, quva::RealtimeMediaSource::external));
  }
}
BENCHMARK(MediaSizeCoprimeSides);

void MediaSizeBlockGridSearch(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(quva::MediaService::boundedAlignedSize(1449.15, 1449.15, 4, {200000, 2100000}));
  }
}
BENCHMARK(MediaSizeBlockGridSearch);

}  // namespace

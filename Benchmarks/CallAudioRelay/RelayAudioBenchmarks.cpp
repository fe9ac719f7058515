// The relay's realtime path: one IO cycle's capture into a ring, and the bridge side's 20 ms work of
// resampling and encoding; and its output channel when the host stops reading.

#include "Relay/Audio/FloatRing.h"
#include "Relay/Audio/Pcm.h"
#include "Relay/Audio/SampleResampler.h"
#include "Relay/Capture/CaptureFramer.h"
#include "Relay/Output/OutputWriter.h"

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cmath>
#include <fstream>

namespace orvina::relay {
namespace {

void BM_RingCaptureStereoCycle(benchmark::State& state) {
  FloatRing ring(96000);
  std::vector<float> cycle(static_cast<std::size_t>(state.range(0)) * 2, 0.25f);
  AudioBuffer buffer{2, static_cast<std::uint32_t>(cycle.size() * sizeof(float)), cycle.data()};
  for (auto _ : state) {
    ring.capture(AudioBufferList(&buffer, 1));
    benchmark::DoNotOptimize(ring.count());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RingCaptureStereoCycle)->Arg(128)->Arg(1024);

void BM_ResampleAndEncode20ms(benchmark::State& state) {
  SampleResampler resampler(48000, 16000);
  std::vector<float> input(960);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(std::sin(0.05 * static_cast<double>(i)));
  for (auto _ : state) {
    const auto bytes = pcm::encode(resampler.process(input));
    benchmark::DoNotOptimize(bytes.data());
  }
}
BENCHMARK(BM_ResampleAndEncode20ms);

// One 20 ms chunk's output line: through a JSON value and its writer (0), or written straight into
// one string as the bridge does (1).
void BM_AudioChunkLine20ms(benchmark::State& state) {
  std::vector<float> chunk(320);
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<float>(0.3 * std::sin(0.05 * static_cast<double>(i)));
  const bool straight = state.range(0) != 0;
  std::int64_t sequence = 0;
  for (auto _ : state) {
    ++sequence;
    if (straight) {
      benchmark::DoNotOptimize(audioChunkLine(CallSide::remote, chunk, sequence, 1734440000000));
    } else {
      benchmark::DoNotOptimize(json::write(audioChunkEvent(CallSide::remote, chunk, sequence, 1734440000000)));
    }
  }
}
BENCHMARK(BM_AudioChunkLine20ms)->Arg(0)->Arg(1);

long residentKilobytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// 20 s of bridge output into a pipe nobody reads: 20 ms chunks of both ends (100 lines a second) and
// a command acknowledgement every 100 ms. The queue must stay bounded: reports the resident memory
// the 20 s added, the most lines that waited and the chunks dropped.
void BM_UnreadOutputStaysBounded(benchmark::State& state) {
  const std::vector<float> samples(320, 0.25f);
  long growth = 0;
  std::size_t mostQueued = 0;
  std::uint64_t dropped = 0;
  for (auto _ : state) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      state.SkipWithError("no pipe");
      return;
    }
    {
      OutputWriter writer(fds[1], OutputWriter::Limits{}, nullptr);
      const long before = residentKilobytes();
      std::int64_t sequence = 0;
      for (int tick = 0; tick < 1000; ++tick) {  // 20 ms each
        ++sequence;
        writer.sendLine(audioChunkLine(CallSide::local, samples, sequence, tick * 20), true);
        writer.sendLine(audioChunkLine(CallSide::remote, samples, sequence, tick * 20), true);
        if (tick % 5 == 0) {
          writer.send(json::Json{{"type", "command-ack"}, {"commandId", std::to_string(tick)}, {"success", true}});
        }
        mostQueued = std::max(mostQueued, writer.queuedLines());
      }
      growth = residentKilobytes() - before;
      dropped = writer.droppedChunks();
      writer.stop(std::chrono::milliseconds(0));
    }
    ::close(fds[0]);
    ::close(fds[1]);
  }
  state.counters["rss_growth_kib"] = static_cast<double>(growth);
  state.counters["most_queued_lines"] = static_cast<double>(mostQueued);
  state.counters["dropped_chunks"] = static_cast<double>(dropped);
}
BENCHMARK(BM_UnreadOutputStaysBounded)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvina::relay

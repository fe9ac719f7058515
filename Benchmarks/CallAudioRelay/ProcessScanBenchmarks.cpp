// One look at this machine's running processes, as the call monitor takes it twice a second: the
// steady case, where the processes seen at the previous look are still running.

#include "RelayPlatform/Procfs/ProcfsRunningProcesses.h"

#include <benchmark/benchmark.h>

namespace orvina::relay {
namespace {

void BM_ProcessScan(benchmark::State& state) {
  const ProcfsRunningProcesses processes;
  std::size_t count = processes.all().size();
  for (auto _ : state) {
    const auto all = processes.all();
    count = all.size();
    benchmark::DoNotOptimize(all.data());
  }
  state.counters["processes"] = static_cast<double>(count);
}
BENCHMARK(BM_ProcessScan)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace orvina::relay

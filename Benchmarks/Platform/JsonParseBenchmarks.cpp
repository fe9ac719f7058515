// json::parse, the reader of every program's outside input, against the library's own parse
// without a callback: one array of many siblings (empty objects, empty arrays, short strings) at
// three sizes, reported as time per MiB. A parse that is linear in its input shows the same
// figure at every size.

#include "Platform/Json/JsonText.h"

#include <benchmark/benchmark.h>

#include <optional>
#include <string>

namespace orvina::json {
namespace {

constexpr double kMiB = 1024.0 * 1024.0;

enum class Sibling { object, array, string };

// "[s,s,...,s]" of about `bytes` bytes.
std::string siblings(Sibling kind, std::size_t bytes) {
  const std::string one = kind == Sibling::object ? "{}" : kind == Sibling::array ? "[]" : "\"abcdefghijklmn\"";
  std::string text = "[";
  text.reserve(bytes + one.size() + 2);
  while (text.size() < bytes) {
    if (text.size() > 1) text.push_back(',');
    text += one;
  }
  text.push_back(']');
  return text;
}

std::optional<Json> libraryParse(const std::string& text) {
  auto value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// Arguments: the sibling kind (0 objects, 1 arrays, 2 strings), the size in KiB, and the parse (0
// the library's without a callback, 1 json::parse). The two parses of one shape run one after the
// other, so that both meet the heap in the same state.
void BM_Parse(benchmark::State& state) {
  const auto text = siblings(Sibling(state.range(0)), std::size_t(state.range(1)) * 1024);
  const bool ours = state.range(2) == 1;
  for (auto _ : state) {
    auto value = ours ? parse(text) : libraryParse(text);
    if (!value) state.SkipWithError("not parsed");
    benchmark::DoNotOptimize(value);
  }
  const double mib = double(text.size()) / kMiB;
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
  state.counters["time_per_MiB"] =
      benchmark::Counter(double(state.iterations()) * mib, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Parse)->Apply([](benchmark::internal::Benchmark* benchmark) {
  benchmark->ArgNames({"kind", "KiB", "ours"});
  for (const int kind : {0, 1, 2}) {
    for (const int kib : {64, 512, 2048}) {
      for (const int ours : {0, 1}) benchmark->Args({kind, kib, ours});
    }
  }
  benchmark->Unit(benchmark::kMillisecond);
});

}  // namespace
}  // namespace orvina::json

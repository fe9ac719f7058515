#!/usr/bin/env bash
# Builds the benchmarks optimised (no sanitizers) and runs them; arguments after the benchmark names
# go to Google Benchmark, for example: scripts/bench.sh media_benchmarks -- --benchmark_filter=Nv12
# Only the named benchmarks (and what they need) are built; without names every one is. JOBS sets the
# parallel jobs (by default one per core).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/setup.sh"
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true

build="$root/build/release"
jobs=${JOBS:-$(nproc)}

names=()
while (($#)) && [[ $1 != -- ]]; do names+=("$1"); shift; done
[[ ${1:-} == -- ]] && shift

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUVA_BUILD_TESTS=OFF -DQUVA_BUILD_BENCHMARKS=ON
if ((${#names[@]})); then
  cmake --build "$build" -j "$jobs" --target "${names[@]}"
else
  cmake --build "$build" -j "$jobs"
fi

if ((${#names[@]} == 0)); then
  mapfile -t names < <(find "$build/Benchmarks" -type f -executable -name '*_benchmarks' -printf '%f\n' | sort)
fi
for name in "${names[@]}"; do
  binary=$(find "$build/Benchmarks" -type f -executable -name "$name" | head -n 1)
  [[ -n $binary ]] || { echo "no benchmark named $name" >&2; exit 1; }
  echo "== $name"
  "$binary" "$@"
done

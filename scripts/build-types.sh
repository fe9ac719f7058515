#!/usr/bin/env bash
# Builds the whole tree (programs, tests, benchmarks) in each build type a user may pick, with each
# supported compiler, warnings as errors as in CI: run it before a release. Each tree is deleted once
# it has built, so only one exists at a time. Without arguments every pair is built; otherwise name
# pairs as COMPILER:TYPE, for example: scripts/build-types.sh clang:Release gcc:MinSizeRel
# JOBS sets the parallel jobs (3 by default); KEEP=1 keeps the trees.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/setup.sh"
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
jobs=${JOBS:-3}

declare -A cc=([gcc]=gcc-12 [clang]=clang-14)
declare -A cxx=([gcc]=g++-12 [clang]=clang++-14)

pairs=("$@")
if ((${#pairs[@]} == 0)); then
  for compiler in gcc clang; do
    for type in Debug Release RelWithDebInfo MinSizeRel; do pairs+=("$compiler:$type"); done
  done
fi

summary=()
for pair in "${pairs[@]}"; do
  compiler=${pair%%:*} type=${pair#*:}
  [[ -n ${cxx[$compiler]:-} ]] || { echo "unknown compiler '$compiler' (gcc or clang)" >&2; exit 2; }
  case $type in Debug | Release | RelWithDebInfo | MinSizeRel) ;;
    *) echo "unknown build type '$type'" >&2; exit 2 ;;
  esac
  build="$root/build/type-$compiler-$type"
  echo "== $compiler $type ($(uptime | sed 's/.*load/load/'))"
  start=$SECONDS
  CC=${cc[$compiler]} CXX=${cxx[$compiler]} cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="$type" \
    -DQUVA_BUILD_TESTS=ON -DQUVA_BUILD_BENCHMARKS=ON >/dev/null
  cmake --build "$build" -j "$jobs"
  summary+=("$compiler $type: $((SECONDS - start)) s")
  [[ ${KEEP:-0} == 1 ]] || rm -rf "$build"
done

printf '%s\n' "== built at -j$jobs" "${summary[@]}"

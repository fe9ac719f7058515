#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and UndefinedBehaviorSanitizer,
# and runs every test with ctest. Failing tests print their output.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/setup.sh"

# The compiler cache is shared by every clone on this machine: paths are made relative to the
# clone, so a fresh clone in another folder hits the same entries.
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=true
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}

build="$root/build/asan"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUVA_SANITIZE=ON -DQUVA_BUILD_TESTS=ON -DQUVA_BUILD_BENCHMARKS=ON
cmake --build "$build"

# The relay's integration tests need a PipeWire daemon. Without a reachable one, a private headless
# daemon and its session manager run for the duration of the tests, and only what was started here
# is stopped on exit.
if ! timeout 5 pw-cli info 0 >/dev/null 2>&1; then
  XDG_RUNTIME_DIR=$(mktemp -d "${TMPDIR:-/tmp}/orvina-pipewire.XXXXXX")
  export XDG_RUNTIME_DIR
  chmod 700 "$XDG_RUNTIME_DIR"
  setsid dbus-run-session -- "$root/scripts/pipewire-headless.sh" >"$XDG_RUNTIME_DIR/daemon.log" 2>&1 &
  pipewire_session=$!
  trap 'kill -TERM -- "-$pipewire_session" 2>/dev/null || true; wait "$pipewire_session" 2>/dev/null || true; rm -rf "$XDG_RUNTIME_DIR"' EXIT
  # Ready once the session manager has published the default devices' metadata.
  for _ in $(seq 200); do
    pw-cli ls Metadata 2>/dev/null | grep -q 'metadata.name = "default"' && break
    sleep 0.05
  done
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$build" --output-on-failure --timeout 300 -j "$(nproc)"

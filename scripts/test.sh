#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and UndefinedBehaviorSanitizer
# (clang, which compiles this tree in about half the CPU time of g++: that keeps a cold run within
# CI's time on two cores), and runs every test with ctest; then builds a second tree with g++ and
# ThreadSanitizer, optimised with debug information (RelWithDebInfo, which so is proven to build),
# and runs the suites where threads meet; then runs each fuzz target for a short fixed time; last,
# builds and runs what a user does: scripts/demo.sh in its optimised tree (build/release, g++ and
# the default linker), then in that tree the suites that run real processes. Every linked binary of
# each tree is checked for unwind tables an exception cannot pass (scripts/check-unwind-tables.pl).
# Failing tests print their output.
# The test trees are compact (line tables only as debug information, which keeps file:line in every
# report; fixed-address programs; thin static libraries). It stops at once when the disk is too full
# for the trees. JOBS sets the parallel build and test jobs.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# Parallel build and test jobs (every core by default).
jobs=${JOBS:-$(nproc)}

# The four build trees below need this much disk when built from nothing (MB, measured with line
# tables only; a tree already present needs only what it lacks), plus room for the tests' scratch
# files. Checked before anything is built, so that a full disk stops the run at once rather than
# in a link many minutes later. The compiler cache grows within its own size limit, not counted here.
declare -A tree_mb=([asan]=6000 [tsan]=1000 [fuzz]=200 [release]=200)
scratch_mb=1024
need_mb=$scratch_mb
for tree in "${!tree_mb[@]}"; do
  have_mb=0
  [[ -d $root/build/$tree ]] && have_mb=$(du -sm "$root/build/$tree" | cut -f1)
  ((tree_mb[$tree] > have_mb)) && need_mb=$((need_mb + tree_mb[$tree] - have_mb))
done
free_mb=$(df -Pm "$root" | awk 'NR == 2 { print $4 }')
if ((free_mb < need_mb)); then
  echo "test.sh: not enough disk: the build trees in $root/build need about $((need_mb / 1024 + 1)) GB free" \
    "on $(df -P "$root" | awk 'NR == 2 { print $6 }'), but only $((free_mb / 1024)) GB are free." \
    "Free some space (an old build tree, for example) and run it again." >&2
  exit 1
fi

"$root/scripts/setup.sh"

# The compiler cache is shared by every clone on this machine: paths are made relative to the
# clone, so a fresh clone in another folder hits the same entries.
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=true
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}

# Each phase's wall time, printed as it ends and again at the end, so that CI's time can be watched
# against its limit.
phase_start=$SECONDS
phase_times=()
phase_done() {
  phase_times+=("$1: $((SECONDS - phase_start)) s")
  echo "== $1 took $((SECONDS - phase_start)) s"
  phase_start=$SECONDS
}

# A tree first configured with another compiler keeps it (CMake reads CC and CXX only once).
build="$root/build/asan"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUVA_SANITIZE=ON -DQUVA_BUILD_TESTS=ON -DQUVA_BUILD_BENCHMARKS=ON \
  -DQUVA_COMPACT_TREE=ON
cmake --build "$build" -j "$jobs"
perl "$root/scripts/check-unwind-tables.pl" "$build"
phase_done "ASan build"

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
  # Ready once the session manager has published the default devices' metadata, however long a
  # busy machine takes; a session that ends before (its daemon failed) stops the run with its log.
  until [[ $(pw-cli ls Metadata 2>/dev/null) == *'metadata.name = "default"'* ]]; do
    if ! kill -0 "$pipewire_session" 2>/dev/null; then
      echo "test.sh: the private PipeWire session ended before it was ready:" >&2
      cat "$XDG_RUNTIME_DIR/daemon.log" >&2
      exit 1
    fi
    sleep 0.05
  done
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$build" --output-on-failure --timeout 300 -j "$jobs"
phase_done "ASan tests"

# ThreadSanitizer, on the suites where threads meet: the async platform, the codec workers, the
# frame interpolation's render threads, the loopback RTC engine and hub, the SDK's RTC layer, its
# render core and realtime orchestration, the video host, the video program's real sessions against
# the emulator, the loopback HTTPS server (deferred answers come from other threads) and the service
# emulator. The relay's PipeWire suites stay out: PipeWire's own threads are not instrumented, so the
# sanitizer cannot see their locks. Its suppressions (scripts/tsan.supp) are documented false positives only.
tsan="$root/build/tsan"
tsan_suites=(platform_tests platform_codec_tests platform_interpolation_tests platform_rtc_loopback_tests
  sdk_rtc_tests sdk_rtc_engine_tests sdk_rtc_manager_tests sdk_rtc_loopback_tests sdk_rtc_wiring_tests
  sdk_render_core_tests sdk_render_loopback_tests sdk_realtime_lifecycle_tests sdk_realtime_factory_tests
  sdk_realtime_manager_emulator_tests video_host_tests video_program_tests video_session_program_tests
  loopback_https_tests quva_emulator_tests)
cmake -S "$root" -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUVA_SANITIZE_THREAD=ON -DQUVA_BUILD_TESTS=ON -DQUVA_BUILD_BENCHMARKS=OFF \
  -DQUVA_COMPACT_TREE=ON
cmake --build "$tsan" -j "$jobs" --target "${tsan_suites[@]}" OrvinaQuvaVideo
perl "$root/scripts/check-unwind-tables.pl" "$tsan"
phase_done "TSan build"
labels="^($(IFS='|'; echo "${tsan_suites[*]}"))\$"
TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$root/scripts/tsan.supp} \
  ctest --test-dir "$tsan" --output-on-failure --timeout 300 -j "$jobs" -L "$labels"
phase_done "TSan tests"

# The fuzz targets (clang and libFuzzer), each for a fixed time from its seed corpus. New inputs go
# to a scratch folder, never into the tree; a finding stops the script with its reproducer printed.
fuzz="$root/build/fuzz"
CC=clang CXX=clang++ cmake -S "$root" -B "$fuzz" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUVA_FUZZ=ON -DQUVA_BUILD_TESTS=OFF \
  -DQUVA_COMPACT_TREE=ON
cmake --build "$fuzz" -j "$jobs" --target quva_fuzzers
perl "$root/scripts/check-unwind-tables.pl" "$fuzz"
phase_done "fuzz build"
fuzz_seconds=${QUVA_FUZZ_SECONDS:-15}
for target in command_lines room_messages hub_frames store_requests; do
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/orvina-fuzz.XXXXXX")
  mkdir "$scratch/corpus"
  echo "fuzz_$target: ${fuzz_seconds} s"
  (cd "$scratch" && "$fuzz/Fuzz/fuzz_$target" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 "$scratch/corpus" "$root/Fuzz/corpus/$target" >"$scratch/log" 2>&1) || {
    tail -n 60 "$scratch/log"
    exit 1
  }
  grep -E '^Done|stat::number_of_executed_units' "$scratch/log" || true
  rm -rf "$scratch"
done
phase_done "fuzzing"

# What a user builds and runs: scripts/demo.sh from this clone, which builds its optimised tree
# (build/release: g++ and the default linker, as a plain configure picks them). It must exit 0 and
# leave a folder with camera, generated and muted generated pictures; on a failure it has named the
# process, its status and the tail of its log.
demo_output=$(JOBS=$jobs "$root/scripts/demo.sh") || {
  echo "test.sh: scripts/demo.sh failed (see above)" >&2
  exit 1
}
pictures=$(tail -n 1 <<<"$demo_output")
for kind in 'camera-*.png' 'generated-*[0-9].png' 'generated-*-muted.png'; do
  compgen -G "$pictures/$kind" >/dev/null || {
    echo "test.sh: scripts/demo.sh left no $kind picture in \"$pictures\"" >&2
    exit 1
  }
done
echo "test.sh: the demo's pictures are in $pictures"
phase_done "demo"

# The same tree with tests: the suites that run real processes or real connections (the emulator as
# a library and as a process, the HTTPS server, the room hub, the video program and its sessions with
# the failure switches, the host channel, the SDK's HTTPS transport, API and client against the
# emulator), optimised as a user's programs are. Their own objects cost some 15 CPU-minutes beyond
# the demo's build; the whole suite would cost some 60 more, which CI's time on two cores does not
# leave.
release="$root/build/release"
release_suites=(quva_emulator_tests quva_emulator_process_tests loopback_https_tests platform_rtc_loopback_tests
  video_program_tests video_session_program_tests video_session_e2e_tests video_session_walkthrough_tests
  host_channel_program_tests sdk_stream_emulator_tests sdk_realtime_manager_emulator_tests platform_http_tests
  sdk_service_network_tests sdk_client_tests)
cmake -S "$root" -B "$release" -DQUVA_BUILD_TESTS=ON
cmake --build "$release" -j "$jobs" --target "${release_suites[@]}"
perl "$root/scripts/check-unwind-tables.pl" "$release"
phase_done "Release build"
labels="^($(IFS='|'; echo "${release_suites[*]}"))\$"
ctest --test-dir "$release" --output-on-failure --timeout 300 -j "$jobs" -L "$labels"
phase_done "Release tests"
printf '%s\n' "== phases" "${phase_times[@]}"

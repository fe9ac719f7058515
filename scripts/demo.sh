#!/usr/bin/env bash
# The main job, on a fresh Debian 12 machine: installs what is missing, builds the service emulator,
# the video program and the frame reader (optimised, in build/release), then runs one whole
# generation session on the synthetic camera against the emulator: start, reference, camera-mute on
# and off, stop. The generated and camera frames of descriptor 3 become PNG pictures. Prints the last
# "native-timing" report, then, as its last line, the folder of the pictures. Exits 0 when every
# step answered as it should and the emulator lived through the session; on a failure it names each
# process that ended badly (exit status or signal) and prints the tail of every log. Every process it
# started has ended when it returns, and nothing it made is left in the temp folder.
#
# QUVA_DEMO_OUT sets where the picture folders go (default: build/demo under the repository); JOBS
# the parallel build jobs (one per core by default).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=${JOBS:-$(nproc)}
"$root/scripts/setup.sh" >&2
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}

build="$root/build/release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUVA_BUILD_TESTS=OFF -DQUVA_BUILD_BENCHMARKS=ON >&2
cmake --build "$build" -j "$jobs" --target quva-emulator OrvinaQuvaVideo quva-frame-reader >&2

emulator_program="$build/Tools/QuvaEmulator/quva-emulator"
video_program="$build/Sources/OrvinaQuvaVideo/OrvinaQuvaVideo"
reader_program="$build/Tools/FrameReader/quva-frame-reader"

# Two small reference pictures (16 x 16 PNG, one red, one blue): the emulator's generated frames carry
# a colour derived from the reference, so the change shows in the pictures.
reference_a="data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAABAAAAAQCAIAAACQkWg2AAAAFklEQVR42mO4Y6NBEmIY1TCqYfhqAADTxkAQcV55JAAAAABJRU5ErkJggg=="
reference_b="data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAABAAAAAQCAIAAACQkWg2AAAAFklEQVR42mPQiLpDEmIY1TCqYfhqAABeaV4QTxXQhQAAAABJRU5ErkJggg=="

stamp=$(date -u +%Y%m%dT%H%M%SZ)
out="${QUVA_DEMO_OUT:-$root/build/demo}/$stamp"
mkdir -p "$out"
work=$(mktemp -d "${TMPDIR:-/tmp}/quva-demo.XXXXXX")
# Every program started here makes its temporary files inside the scratch folder (the emulator its
# certificate folder), so that removing the folder leaves nothing behind, even after a crash.
mkdir "$work/tmp"
export TMPDIR="$work/tmp"

# The processes started here, by name: their pids while not yet waited for, their wait statuses
# once ended, and their logs.
names=(quva-emulator quva-frame-reader OrvinaQuvaVideo)
declare -A pids=() statuses=() logs=([quva-emulator]="$work/emulator.log" [quva-frame-reader]="$work/reader.log"
  [OrvinaQuvaVideo]="$work/host.log")
reported=""

# Waits for a started process and keeps its status.
reap() {
  local name=$1 status=0
  wait "${pids[$name]}" || status=$?
  unset "pids[$name]"
  statuses[$name]=$status
}

# How a process ended, from its wait status.
describe() {
  local status=${statuses[$1]}
  if ((status > 128)); then
    echo "$1 was ended by signal SIG$(kill -l $((status - 128))) (status $status)"
  else
    echo "$1 exited with status $status"
  fi
}

# Names every process that has ended other than with status 0 and how, and prints the tail of each
# log (before the clean-up removes them).
report() {
  [[ -n $reported ]] && return 0
  reported=1
  local name
  for name in "${names[@]}"; do
    if [[ -n ${pids[$name]:-} ]] && ! kill -0 "${pids[$name]}" 2>/dev/null; then reap "$name"; fi
    [[ ${statuses[$name]:-0} != 0 ]] && echo "demo: $(describe "$name")" >&2
  done
  for name in "${names[@]}"; do
    if [[ -s ${logs[$name]} ]]; then
      echo "--- last lines of $name's standard error" >&2
      tail -n 20 "${logs[$name]}" >&2
    elif [[ ${statuses[$name]:-0} != 0 ]]; then
      echo "--- $name wrote nothing on standard error" >&2
    fi
  done
  return 0
}

# Ends what this script started (by pid) and removes the scratch folder, whatever happened; a run
# that stopped on an unexpected error reports as fail does.
finish() {
  local status=$? name pid
  # The clean-up runs to its end whatever fails in it.
  set +e
  ((status == 0)) || report
  for name in OrvinaQuvaVideo quva-frame-reader quva-emulator; do
    pid=${pids[$name]:-}
    [[ -n $pid ]] || continue
    if kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid" 2>/dev/null || true
      for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      kill -KILL "$pid" 2>/dev/null || true
    fi
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
  exit "$status"
}
trap finish EXIT
trap 'exit 130' INT TERM

fail() {
  echo "demo: $*" >&2
  report
  exit 1
}

now_ms() { local t=${EPOCHREALTIME/./}; echo $((t / 1000)); }

# 1. The emulator; its first line names its endpoints and the settings a client needs.
"$emulator_program" >"$work/emulator.out" 2>"$work/emulator.log" &
pids[quva-emulator]=$!
for _ in $(seq 300); do
  [[ $(head -c 1 "$work/emulator.out" 2>/dev/null) == "{" ]] && grep -q '}$' "$work/emulator.out" && break
  kill -0 "${pids[quva-emulator]}" 2>/dev/null || fail "quva-emulator ended at start"
  sleep 0.1
done
startup=$(head -n 1 "$work/emulator.out")
[[ -n $startup ]] || fail "quva-emulator printed no startup line"
api_key=$(grep -o '"api_keys":\["[^"]*"' <<<"$startup" | sed 's/.*\["//; s/"$//')
[[ -n $api_key ]] || fail "no API key in the emulator's startup line"

# 2. The frame reader on a named pipe that becomes the video program's descriptor 3.
mkfifo "$work/frames"
"$reader_program" --out "$out" --input "$work/frames" --interval-ms 250 >"$work/reader.out" 2>"$work/reader.log" &
pids[quva-frame-reader]=$!

# 3. The video program on the synthetic camera, with the emulator's settings.
host_environment=(QUVA_SYNTHETIC_CAMERA=1 "QUVA_USER_DEFAULTS_FILE=$work/user-defaults.json")
while IFS= read -r pair; do
  name=${pair%%\":*}
  name=${name#\"}
  value=${pair#*\":\"}
  value=${value%\"}
  host_environment+=("$name=$value")
done < <(grep -o '"QUVA_[A-Z_]*":"[^"]*"' <<<"$startup")
coproc HOST { exec env "${host_environment[@]}" "$video_program" 3>"$work/frames" 2>"$work/host.log"; }
pids[OrvinaQuvaVideo]=$HOST_PID
host_in=${HOST[1]}
host_out=${HOST[0]}

last_timing=""
pending=""

# Reads the host's lines until the deadline (milliseconds of now_ms); keeps every line in
# host-output.jsonl and the last "native-timing" report. With an id, returns at that command's
# reply: 0 for a result (printed on the reply variable), 1 for an error.
reply=""
read_until() {
  local deadline=$1 id=${2:-} line left
  while :; do
    left=$((deadline - $(now_ms)))
    ((left > 0)) || { [[ -z $id ]] && return 0; fail "no reply to command $id in time"; }
    if IFS= read -r -t "$((left / 1000)).$(printf '%03d' $((left % 1000)))" -u "$host_out" line; then
      line="$pending$line"
      pending=""
    else
      local status=$?
      ((status > 128)) && { pending+="$line"; continue; }
      fail "the video program closed its output"
    fi
    printf '%s\n' "$line" >>"$out/host-output.jsonl"
    if [[ $line == *'"event":"report"'* && $line == *'"type":"native-timing"'* ]]; then
      last_timing=$line
    fi
    # A session that failed is no demo, whatever the commands answered.
    if [[ $line == *'"event":"report"'* && $line == *'"type":"rtc-failed"'* ]]; then
      fail "the session failed (rtc-failed); its output is in $out/host-output.jsonl"
    fi
    if [[ -n $id ]]; then
      if [[ $line == "{\"id\":$id,\"result\":"* ]]; then
        reply=$line
        return 0
      fi
      if [[ $line == *"\"error\":"*"\"id\":$id}" ]]; then
        reply=$line
        return 1
      fi
    fi
  done
}

next_id=0
# Sends one command and waits up to `limit` seconds for its reply, which must contain `expected`.
send_command() {
  local action=$1 payload=$2 limit=$3 expected=$4
  next_id=$((next_id + 1))
  printf '{"id":%d,"action":"%s","payload":%s}\n' "$next_id" "$action" "$payload" >&"$host_in"
  read_until $(($(now_ms) + limit * 1000)) "$next_id" || fail "\"$action\" failed: $reply"
  [[ $reply == *"$expected"* ]] || fail "\"$action\" answered $reply"
  echo "demo: $action -> ${reply:0:200}" >&2
}

# Lets the session run for a while, reading what the host reports.
run_for() { read_until $(($(now_ms) + $1 * 1000)); }

session="demo-$stamp"
start_payload=$(printf '{"provider":"quva","videoModel":"q2.1","sessionId":"%s","generation":1,"temporaryApiKey":"%s","imageData":"%s","orientation":"landscape","cameraId":"default","inputDelayMs":0}' \
  "$session" "$api_key" "$reference_a")
send_command start "$start_payload" 90 '"started":true'
run_for 3
send_command reference "{\"imageData\":\"$reference_b\"}" 60 '"updated":true'
run_for 2
send_command camera-mute '{"muted":true}' 10 '"cameraMuted":true'
run_for 2
send_command camera-mute '{"muted":false}' 10 '"cameraMuted":false'
run_for 2
send_command stop '{}' 10 '"stopped":true'

# End of input ends the video program; the end of descriptor 3 then ends the reader. The emulator
# must have lived through the whole session, and ends at SIGTERM with status 0.
exec {host_in}>&-
for _ in $(seq 150); do kill -0 "${pids[OrvinaQuvaVideo]}" 2>/dev/null || break; sleep 0.1; done
kill -0 "${pids[OrvinaQuvaVideo]}" 2>/dev/null && fail "the video program did not exit at the end of its input"
reap OrvinaQuvaVideo
((statuses[OrvinaQuvaVideo] == 0)) || fail "the video program failed at the end of its input"
reap quva-frame-reader
((statuses[quva-frame-reader] == 0)) || fail "the frame reader failed"
kill -0 "${pids[quva-emulator]}" 2>/dev/null || fail "quva-emulator ended during the session"
kill -TERM "${pids[quva-emulator]}" 2>/dev/null || true
reap quva-emulator
((statuses[quva-emulator] == 0)) || fail "quva-emulator did not end cleanly at SIGTERM"

summary=$(cat "$work/reader.out")
echo "demo: frame reader: $summary" >&2
compgen -G "$out/generated-*.png" >/dev/null || fail "no generated picture was written"
compgen -G "$out/camera-*.png" >/dev/null || fail "no camera picture was written"
[[ -n $last_timing ]] || fail "the video program reported no native-timing"
echo "$last_timing"
echo "$out"

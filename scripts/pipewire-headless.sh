#!/usr/bin/env bash
# Runs a private, headless PipeWire daemon, its session manager (WirePlumber) and, when installed,
# its PulseAudio server (pipewire-pulse) until SIGTERM or
# SIGINT. Meant to run under dbus-run-session with a private XDG_RUNTIME_DIR, as scripts/test.sh
# starts it.
set -euo pipefail
: "${XDG_RUNTIME_DIR:?needs a private XDG_RUNTIME_DIR}"
# The session manager remembers stream routes and volumes in its state folder; a private one keeps
# the user's remembered routes out of the tests and the tests' out of the user's.
export XDG_STATE_HOME="$XDG_RUNTIME_DIR/state"
mkdir -p "$XDG_STATE_HOME"

pipewire &
daemon=$!
# Its clients start once it answers. Its socket's file is no sign of that: the file is made before
# the daemon listens, and one left by a daemon that was killed stays until the new one replaces it;
# a client that comes too early fails for good ("Host is down") instead of waiting. A busy machine
# may take seconds, so this waits for as long as the daemon lives rather than for a fixed time.
until pw-cli info 0 >/dev/null 2>&1; do
  if ! kill -0 "$daemon" 2>/dev/null; then
    echo "pipewire-headless.sh: the PipeWire daemon ended before it answered" >&2
    exit 1
  fi
  sleep 0.05
done
wireplumber &
manager=$!
# The PulseAudio server on PipeWire, for clients of the PulseAudio API (Wine among them).
pulse=
if command -v pipewire-pulse >/dev/null; then
  pipewire-pulse &
  pulse=$!
fi

stop() {
  kill $pulse "$manager" "$daemon" 2>/dev/null || true
  wait $pulse "$manager" "$daemon" 2>/dev/null || true
  exit 0
}
trap stop TERM INT
wait

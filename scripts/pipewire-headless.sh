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
for _ in $(seq 200); do
  [[ -S $XDG_RUNTIME_DIR/pipewire-0 ]] && break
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

#!/usr/bin/env bash
# Runs a private, headless PipeWire daemon and its session manager (WirePlumber) until SIGTERM or
# SIGINT. Meant to run under dbus-run-session with a private XDG_RUNTIME_DIR, as scripts/test.sh
# starts it.
set -euo pipefail
: "${XDG_RUNTIME_DIR:?needs a private XDG_RUNTIME_DIR}"

pipewire &
daemon=$!
for _ in $(seq 200); do
  [[ -S $XDG_RUNTIME_DIR/pipewire-0 ]] && break
  sleep 0.05
done
wireplumber &
manager=$!

stop() {
  kill "$manager" "$daemon" 2>/dev/null || true
  wait "$manager" "$daemon" 2>/dev/null || true
  exit 0
}
trap stop TERM INT
wait

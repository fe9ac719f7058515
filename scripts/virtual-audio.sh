#!/usr/bin/env bash
# Creates or removes the relay's own virtual audio device on the running PipeWire daemon: a duplex
# null sink whose input returns what is played into its output. CallAudioRelay finds it by its node
# name (the device uid) "orvina-virtual-audio" and its description "Orvina Virtual Audio".
#
#   scripts/virtual-audio.sh create   # lives until removed or until PipeWire restarts
#   scripts/virtual-audio.sh remove
#
# The device belongs to a small keeper process that this script starts ("virtual-audio.sh keep"),
# which makes it anew as soon as the session manager (WirePlumber) goes: a restarted WirePlumber 0.4
# cannot configure a device node that was in use before it started (LINE's microphone or a recorder
# on it), and links nothing at all while such a node exists.
#
# To have it at every start of the session manager instead, let WirePlumber itself make it (it then
# goes and comes with WirePlumber) with two files. ~/.config/wireplumber/main.lua.d/90-orvina-virtual-audio.lua:
#   load_script("orvina-virtual-audio.lua")
# and ~/.config/wireplumber/scripts/orvina-virtual-audio.lua:
#   orvina_virtual_audio = Node("adapter", {
#     ["factory.name"] = "support.null-audio-sink", ["node.name"] = "orvina-virtual-audio",
#     ["node.description"] = "Orvina Virtual Audio", ["media.class"] = "Audio/Duplex",
#     ["node.virtual"] = "true", ["audio.position"] = "FL,FR" })
#   orvina_virtual_audio:activate(Feature.Proxy.BOUND)
# (A device in a pipewire.conf.d drop-in, context.objects, belongs to the daemon and outlives the
# session manager: it has the fault above.)
set -euo pipefail

uid=orvina-virtual-audio
name="Orvina Virtual Audio"
keeper_pid="${XDG_RUNTIME_DIR:-/tmp}/$uid.pid"

node_ids() {
  pw-cli ls Node | awk -v uid="$uid" '
    /^[[:space:]]*id [0-9]+,/ { id = $2; sub(",", "", id) }
    $1 == "node.name" && $3 == "\"" uid "\"" { print id }'
}

keeper_running() { [[ -f $keeper_pid ]] && kill -0 "$(cat "$keeper_pid")" 2>/dev/null; }

# A line each time the session manager's last connection ends, as the daemon reports it (at once, so
# that the device is made anew before a restarted session manager looks at it); ends with the daemon.
manager_departures() {
  stdbuf -oL pw-mon -N 2>/dev/null | awk '
    /^[a-z]+:$/ { event = $1; next }
    $1 == "id:" {
      id = $2
      if (event == "removed:") {
        delete type[id]
        if (id in manager) {
          delete manager[id]
          if (--connections == 0) { print "gone"; fflush() }
        }
      }
      next
    }
    $1 == "type:" && event == "added:" { type[id] = $2; next }
    event != "removed:" && type[id] == "PipeWire:Interface:Client" &&
      /application\.name = "WirePlumber/ && !(id in manager) { manager[id] = 1; ++connections }'
}

# The device on a pw-cli connection of its own: the node goes with that connection.
hold() {
  coproc PWCLI { exec pw-cli 2>/dev/null; }
  echo "create-node adapter { factory.name=support.null-audio-sink node.name=$uid node.description=\"$name\" media.class=Audio/Duplex node.virtual=true audio.position=[ FL FR ] }" >&"${PWCLI[1]}"
}

# Holds the device and makes it anew whenever the session manager goes; ends with the daemon (which
# takes the device with it).
keep() {
  hold
  while read -r _; do
    kill "$PWCLI_PID" 2>/dev/null || true
    wait "$PWCLI_PID" 2>/dev/null || true
    hold
  done < <(manager_departures)
  kill "$PWCLI_PID" 2>/dev/null || true
}

case ${1:-} in
  create)
    if keeper_running || [[ -n $(node_ids) ]]; then
      echo "$name exists already" >&2
      exit 0
    fi
    setsid "$0" keep </dev/null >/dev/null 2>&1 &
    echo $! >"$keeper_pid"
    for _ in $(seq 50); do [[ -n $(node_ids) ]] && exit 0; sleep 0.1; done
    echo "$name was not made" >&2
    exit 1
    ;;
  keep)
    keep
    ;;
  remove)
    if keeper_running; then
      # The keeper leads a process group of its own: its pw-cli and pw-mon go with it.
      kill -- -"$(cat "$keeper_pid")"
      for _ in $(seq 50); do [[ -z $(node_ids) ]] && break; sleep 0.1; done
    fi
    rm -f "$keeper_pid"
    # One made by an earlier version of this script lingers on the daemon.
    for id in $(node_ids); do pw-cli destroy "$id" >/dev/null; done
    ;;
  *)
    echo "usage: $0 create|remove" >&2
    exit 2
    ;;
esac

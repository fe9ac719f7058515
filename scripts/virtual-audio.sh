#!/usr/bin/env bash
# Creates or removes the relay's own virtual audio device on the running PipeWire daemon: a duplex
# null sink whose input returns what is played into its output. CallAudioRelay finds it by its node
# name (the device uid) "orvina-virtual-audio" and its description "Orvina Virtual Audio".
#
#   scripts/virtual-audio.sh create   # lives until removed or until PipeWire restarts
#   scripts/virtual-audio.sh remove
#
# To have it at every start of PipeWire instead, put the same properties into a drop-in file,
# ~/.config/pipewire/pipewire.conf.d/orvina-virtual-audio.conf:
#   context.objects = [
#     { factory = adapter
#       args = { factory.name = support.null-audio-sink node.name = "orvina-virtual-audio"
#                node.description = "Orvina Virtual Audio" media.class = "Audio/Duplex"
#                node.virtual = true audio.position = [ FL FR ] } }
#   ]
set -euo pipefail

uid=orvina-virtual-audio
name="Orvina Virtual Audio"

node_ids() {
  pw-cli ls Node | awk -v uid="$uid" '
    /^[[:space:]]*id [0-9]+,/ { id = $2; sub(",", "", id) }
    $1 == "node.name" && $3 == "\"" uid "\"" { print id }'
}

case ${1:-} in
  create)
    if [[ -n $(node_ids) ]]; then
      echo "$name exists already" >&2
      exit 0
    fi
    pw-cli create-node adapter "{ factory.name=support.null-audio-sink node.name=$uid node.description=\"$name\" media.class=Audio/Duplex node.virtual=true object.linger=true audio.position=[ FL FR ] }" >/dev/null
    ;;
  remove)
    for id in $(node_ids); do pw-cli destroy "$id" >/dev/null; done
    ;;
  *)
    echo "usage: $0 create|remove" >&2
    exit 2
    ;;
esac

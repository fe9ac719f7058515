#!/usr/bin/env bash
# Installs every Debian 12 package the project needs. Idempotent: apt-get update runs only when a
# package is missing, and nothing is installed twice.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config git clang
  # a faster linker for the large sanitized programs
  lld
  # libraries
  libboost1.81-dev nlohmann-json3-dev libcurl4-openssl-dev libssl-dev openssl ca-certificates
  libyuv-dev libavcodec-dev libavutil-dev libswresample-dev libx264-dev libavformat-dev
  libturbojpeg0-dev libstb-dev libicu-dev libpipewire-0.3-dev libspa-0.2-dev
  libcairo2-dev
  # dense optical flow for frame interpolation
  libopencv-video-dev libopencv-imgproc-dev
  linux-libc-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # audio daemon for the relay's integration tests
  pipewire pipewire-bin wireplumber dbus dbus-daemon
  # libFuzzer and clang's sanitizer runtimes, for the fuzz targets
  libclang-rt-14-dev
  # PulseAudio-API clients for the relay's tests: the server on PipeWire and pacat/parec
  pipewire-pulse pulseaudio-utils
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}" >&2
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

#!/usr/bin/env bash
# Installs every Debian package MORVEL needs to build, test and benchmark.
# Idempotent: apt-get runs only when a package is missing.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config clang-14 libclang-rt-14-dev
  # libraries
  libboost1.81-all-dev libboost-json1.81-dev libboost-url1.81-dev
  liblua5.4-dev libsamplerate0-dev libflac-dev libflac++-dev
  zlib1g-dev libmimalloc-dev
  # the plug-in framework and its windowing, audio and font libraries
  juce-modules-source juce-tools libasound2-dev libfreetype-dev libfontconfig1-dev libx11-dev libxrandr-dev
  libxinerama-dev libxcursor-dev libxext-dev libgtk-3-dev libwebkit2gtk-4.1-dev
  # the system's MIME table, read by the web UI's resource responder
  media-types
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # independent references used by tests and benchmarks
  libfftw3-dev libkissfft-dev libzita-convolver-dev python3 flac sox qpdf libsndfile1-dev
  # reference effect plug-ins, hosted in-process by the benchmarks (LADSPA and LV2)
  ladspa-sdk liblilv-dev tap-plugins swh-plugins caps swh-lv2 fomp dragonfly-reverb-lv2
  libliquid-dev libstk-dev
  # independent checkers of keys and signatures, and the signing benchmark's reference
  python3-cryptography python3-jwcrypto openssl libssl-dev
  # a second JSON parser, the reference of the editor bridge benchmark
  libsimdjson-dev
  # reference synthesizers for the sampler and synth benchmarks
  libfluidsynth-dev libcsound64-dev
  # real hosts and bundle checkers of the plug-in tests (headless: a virtual display, no sound card)
  ardour jackd2 lilv-utils sordi jalv xvfb xauth imagemagick xdotool
  # the editor's page in real hosts: the virtual display's window tree
  x11-utils
  # recorded samples of the demo sampled instrument (FLAC, mostly CC0)
  sonic-pi-samples
)

if [ ! -r /etc/debian_version ] || ! grep -q '^12' /etc/debian_version; then
  echo "setup: MORVEL builds on Debian 12 (bookworm); this machine is not one." >&2
  exit 1
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

#!/usr/bin/env bash
# Sets up the machine, builds MORVEL optimised (libraries, benchmarks and the
# plug-in's VST3, LV2 and Standalone formats), installs the plug-in for the
# user and plays a short phrase through it in a real host, headless:
#   - MORVEL.lv2 into ~/.lv2 and MORVEL.vst3 into ~/.vst3 (the install prefix
#     is $HOME/.local unless MORVEL_PREFIX names another);
#   - a key deployment, made once by morvel_keys (never overwritten);
#   - the demo instrument as the LV2 presets "MORVEL Demo" and "MORVEL Demo
#     Lua" (with a Lua MIDI script) in ~/.lv2;
#   - the demo phrase rendered through the installed LV2 in Ardour's headless
#     Lua interpreter (Dummy backend) into out/morvel-demo.wav, whose length,
#     peak level and measured pitches are printed.
# No sound card, display or network is needed.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
prefix=${MORVEL_PREFIX:-$HOME/.local}
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DMORVEL_BUILD_TESTS=OFF -DMORVEL_BUILD_BENCH=ON \
  -DCMAKE_INSTALL_PREFIX="$prefix"
cmake --build build/release -j "$(nproc)"

artefacts=build/release/src/Plugin/Shell/MorvelPlugin_artefacts/Release
lv2_dir=$HOME/.lv2
vst3_dir=$HOME/.vst3
mkdir -p "$lv2_dir" "$vst3_dir"
rm -rf "$lv2_dir/MORVEL.lv2" "$vst3_dir/MORVEL.vst3"
cp -r "$artefacts/LV2/MORVEL.lv2" "$lv2_dir/"
cp -r "$artefacts/VST3/MORVEL.vst3" "$vst3_dir/"
echo "Installed MORVEL.lv2 into $lv2_dir and MORVEL.vst3 into $vst3_dir"

build/release/tools/keys/morvel_keys
rm -rf "$lv2_dir/MORVEL-Demo.lv2"
build/release/src/Plugin/Shell/morvel_demo preset "$lv2_dir/MORVEL-Demo.lv2"

mkdir -p out
session=$(mktemp -d)
trap 'rm -rf "$session"' EXIT
# Ardour gets a home of its own; the plug-in inside it uses the user's keys.
data_home=${XDG_DATA_HOME:-$HOME/.local/share}
config_home=${XDG_CONFIG_HOME:-$HOME/.config}
mkdir -p "$session/config/ardour7/scripts" "$config_home/MORVEL"
ln -s "$config_home/MORVEL" "$session/config/MORVEL"
cp src/Plugin/Shell/hosttests/morvel_phrase.lua "$session/config/ardour7/scripts/"
# Ardour 7.3's headless session sometimes crashes in its own export code,
# mostly after the file is written; a crash before that is tried again.
for attempt in 1 2 3; do
  rm -rf out/morvel-demo.wav "$session/demo"
  HOME="$session" XDG_CONFIG_HOME="$session/config" LV2_PATH="$lv2_dir" \
    XDG_DATA_HOME="$data_home" \
    MORVEL_MODE=create MORVEL_RATE=48000 MORVEL_SESSION_DIR="$session/demo" MORVEL_OUT="$PWD/out/morvel-demo.wav" \
    timeout 300 ardour7-lua src/Plugin/Shell/hosttests/ardour_session.lua | grep '^ardour_session' || true
  [ -s out/morvel-demo.wav ] && break
  echo "build: Ardour ended before writing out/morvel-demo.wav (attempt $attempt of 3)" >&2
done
if [ ! -s out/morvel-demo.wav ]; then
  echo "build: Ardour wrote no out/morvel-demo.wav" >&2
  exit 1
fi
build/release/src/Plugin/Shell/morvel_demo analyse out/morvel-demo.wav

#!/usr/bin/env bash
# Sets up the machine, builds MORVEL optimised (libraries, benchmarks and the
# plug-in's VST3, LV2 and Standalone formats), installs the plug-in for the
# user and plays a short phrase through it in a real host, headless:
#   - MORVEL.lv2 into ~/.lv2 and MORVEL.vst3 into ~/.vst3 (the install prefix
#     is $HOME/.local unless MORVEL_PREFIX names another);
#   - a key deployment, made once by morvel_keys (never overwritten);
#   - the sampled demo instrument (recorded drums, a bass over two octaves and
#     a looped ambient sound from Debian's sonic-pi-samples, Multi Sampler ->
#     convolution with a room response the tool makes) saved as a signed
#     instrument container in the user instrument folder; the sample registry
#     streams 48 kHz files, so it plays 48 kHz copies of the recordings kept
#     in the user library as user://morvel-demo/sonic-pi-samples-48k/;
#   - the demo instruments as the LV2 presets "MORVEL Demo", "MORVEL Demo
#     Lua" (with a Lua MIDI script) and "MORVEL Demo Sampler" in ~/.lv2;
#   - the sampled phrase rendered through the installed LV2 in Ardour's
#     headless Lua interpreter (Dummy backend, 48 kHz) into
#     out/morvel-demo.wav, with each note's onset and the bass notes' measured
#     pitches printed; the plucked-string phrase into out/morvel-pluck.wav.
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
samples=${MORVEL_SAMPLES:-/usr/share/sonic-pi/samples}
demo=build/release/src/Plugin/Shell/morvel_demo
rm -rf "$lv2_dir/MORVEL-Demo.lv2"
sampled=yes
if ! ls "$samples"/*.flac > /dev/null 2>&1; then
  sampled=no
  echo "build: the recorded samples of the sampled demo are not installed ($samples is missing or empty):" >&2
  echo "build: install Debian's package sonic-pi-samples (sudo apt-get install sonic-pi-samples) and run" >&2
  echo "build: scripts/build.sh again; only the plucked-string demo is rendered now." >&2
  "$demo" preset "$lv2_dir/MORVEL-Demo.lv2"
else
  "$demo" sampled-preset "$lv2_dir/MORVEL-Demo.lv2" --samples "$samples"
fi

mkdir -p out
session=$(mktemp -d)
trap 'rm -rf "$session"' EXIT
# Ardour gets a home of its own; the plug-in inside it uses the user's keys,
# instruments and library.
data_home=${XDG_DATA_HOME:-$HOME/.local/share}
config_home=${XDG_CONFIG_HOME:-$HOME/.config}
mkdir -p "$session/config/ardour7/scripts" "$config_home/MORVEL"
ln -s "$config_home/MORVEL" "$session/config/MORVEL"
cp src/Plugin/Shell/hosttests/morvel_phrase.lua "$session/config/ardour7/scripts/"
"$demo" sampled-phrase "$session/config/ardour7/scripts/morvel_sampled_phrase.lua"

# render <out.wav> <preset> <phrase player> <seconds>
render() {
  local wav=$1
  # Ardour 7.3's headless session sometimes crashes in its own export code,
  # mostly after the file is written; a crash before that is tried again.
  for attempt in 1 2 3; do
    rm -rf "$wav" "$session/demo"
    HOME="$session" XDG_CONFIG_HOME="$session/config" LV2_PATH="$lv2_dir" \
      XDG_DATA_HOME="$data_home" \
      MORVEL_MODE=create MORVEL_RATE=48000 MORVEL_SESSION_DIR="$session/demo" MORVEL_OUT="$PWD/$wav" \
      MORVEL_PRESET="$2" MORVEL_PHRASE="$3" MORVEL_SECONDS="$4" \
      timeout 300 ardour7-lua src/Plugin/Shell/hosttests/ardour_session.lua | grep '^ardour_session' || true
    [ -s "$wav" ] && return 0
    echo "build: Ardour ended before writing $wav (attempt $attempt of 3)" >&2
  done
  echo "build: Ardour wrote no $wav" >&2
  exit 1
}

render out/morvel-pluck.wav "MORVEL Demo" "MORVEL phrase" 3.5
"$demo" analyse out/morvel-pluck.wav
if [ "$sampled" = no ]; then
  echo "build: no sampled demo: the package sonic-pi-samples is not installed (see above)" >&2
  exit 1
fi
render out/morvel-demo.wav "MORVEL Demo Sampler" "MORVEL sampled phrase" 9.5
"$demo" analyse-sampled out/morvel-demo.wav --samples "$samples"

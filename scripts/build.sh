#!/usr/bin/env bash
# Sets up the machine and builds MORVEL optimised: every library and benchmark.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DMORVEL_BUILD_TESTS=OFF -DMORVEL_BUILD_BENCH=ON
cmake --build build/release -j "$(nproc)"
echo "Built into build/release; benchmarks are in build/release/bench."

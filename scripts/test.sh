#!/usr/bin/env bash
# Sets up the machine, builds and runs the whole test suite:
#   1. every GoogleTest suite with AddressSanitizer + UndefinedBehaviorSanitizer,
#   2. the suites of lock-free code again with ThreadSanitizer,
#   3. the optimised build with every benchmark (built, not judged), and the
#      plug-in's bundle checks and real-host tests on it, and the freed-memory
#      checks for key material in an optimised build of their own,
#   4. each libFuzzer target for a few seconds from its seed corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
# A sanitized test file can take 3 GiB to compile: the sanitized build runs no
# more compilers at once than one for each 3 GiB of the memory available.
memory_jobs=$(awk '/^MemAvailable:/ { print int($2 / 3145728) }' /proc/meminfo)
sanitized_jobs=$(( memory_jobs < 1 ? 1 : (memory_jobs < jobs ? memory_jobs : jobs) ))
build=${MORVEL_BUILD_ROOT:-build}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Let every clone of the repository share one compiler cache.
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1

configure() { # <dir> <cmake args…>
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" > "$dir.configure.log" 2>&1 \
    || { cat "$dir.configure.log"; exit 1; }
}
mkdir -p "$build"

echo "== optimised build with benchmarks"
configure "$build/release" -DCMAKE_BUILD_TYPE=Release -DMORVEL_BUILD_TESTS=OFF -DMORVEL_BUILD_BENCH=ON -DMORVEL_WERROR=ON
cmake --build "$build/release" -j "$jobs"

echo "== the plug-in in real hosts and before independent readers (optimised build)"
ctest --test-dir "$build/release" -L host --output-on-failure --no-tests=error

echo "== secret hygiene in an optimised build (only that suite)"
configure "$build/secrets" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVEL_BUILD_TESTS=ON -DMORVEL_WERROR=OFF
cmake --build "$build/secrets" -j "$jobs" --target persistency_secrets_tests
ctest --test-dir "$build/secrets" -R '^FreedMemory\.' --output-on-failure --no-tests=error

echo "== ThreadSanitizer suites"
configure "$build/tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVEL_TSAN=ON -DMORVEL_BUILD_TESTS=OFF -DMORVEL_WERROR=OFF
cmake --build "$build/tsan" -j "$jobs"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/testing/tsan.supp" \
  ctest --test-dir "$build/tsan" -L tsan -j "$jobs" --output-on-failure --no-tests=ignore

echo "== fuzzers"
CC=clang-14 CXX=clang++-14 configure "$build/fuzz" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVEL_FUZZ=ON -DMORVEL_BUILD_TESTS=OFF -DMORVEL_WERROR=OFF
cmake --build "$build/fuzz" -j "$jobs"
ctest --test-dir "$build/fuzz" -L fuzz -j "$jobs" --output-on-failure --no-tests=ignore

echo "== sanitized test suites"
configure "$build/test" -DCMAKE_BUILD_TYPE=Debug -DMORVEL_SANITIZE=ON -DMORVEL_WERROR=ON -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g"
cmake --build "$build/test" -j "$sanitized_jobs"
ctest --test-dir "$build/test" -j "$jobs" --output-on-failure --timeout 600

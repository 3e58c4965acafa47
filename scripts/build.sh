#!/usr/bin/env bash
# Configures and builds into build/ (or $KD_BUILD_DIR). Extra arguments go to CMake.
# run.sh and test.sh share this one configuration (tests and benchmarks on), so
# running one after the other rebuilds nothing; $KD_BUILD_TARGET builds one
# target instead of all of them.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${KD_BUILD_DIR:-$root/build}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${KD_BUILD_TYPE:-Release}" -DKD_TESTS=ON -DKD_BENCH=ON "$@"
target=()
if [ -n "${KD_BUILD_TARGET:-}" ]; then target=(--target "$KD_BUILD_TARGET"); fi
cmake --build "$build" --parallel "$(nproc)" "${target[@]}"

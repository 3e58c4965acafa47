#!/usr/bin/env bash
# Configures and builds into build/ (or $KD_BUILD_DIR). Extra arguments go to CMake.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${KD_BUILD_DIR:-$root/build}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${KD_BUILD_TYPE:-Release}" "$@"
cmake --build "$build" --parallel "$(nproc)"

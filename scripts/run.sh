#!/usr/bin/env bash
# Installs what is needed, builds, and starts the viewer on the given document
# (the bundled sample when none is given).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh" -DKD_TESTS=OFF -DKD_BENCH=OFF
build="${KD_BUILD_DIR:-$root/build}"
if [ "$#" -eq 0 ]; then set -- "$root/samples/sample.pdf"; fi
exec "$build/kd_core/kelvadon" "$@"

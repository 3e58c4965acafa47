#!/usr/bin/env bash
# Installs what is needed, builds, and starts the viewer on the given document
# (the bundled sample when none is given).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/install-deps.sh"
# Only the viewer is built, in the configuration test.sh uses too.
KD_BUILD_TARGET=kelvadon bash "$root/scripts/build.sh"
build="${KD_BUILD_DIR:-$root/build}"
if [ "$#" -eq 0 ]; then set -- "$root/samples/sample.pdf"; fi
exec "$build/kd_core/kelvadon" "$@"

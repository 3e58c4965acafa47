#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test. Tests labelled "display"
# run under an Xvfb server started here when no display is set.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh" -DKD_TESTS=ON "$@"
build="${KD_BUILD_DIR:-$root/build}"

xvfb_pid=""
cleanup() { if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi; }
trap cleanup EXIT
if [ -z "${DISPLAY:-}" ]; then
  for n in $(seq 90 140); do
    if [ ! -e "/tmp/.X$n-lock" ] && [ ! -e "/tmp/.X11-unix/X$n" ]; then
      Xvfb ":$n" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
      xvfb_pid=$!
      export DISPLAY=":$n"
      break
    fi
  done
  for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X${DISPLAY#:}" ] && break; sleep 0.1; done
fi
# Tests never touch the user's own data folder.
export XDG_DATA_HOME="$(mktemp -d)"
cd "$build"
ctest --output-on-failure --timeout 600 -j "$(nproc)"

#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test. Tests labelled "display"
# run under an Xvfb server started here when no display is set.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh" "$@"
build="${KD_BUILD_DIR:-$root/build}"

xvfb_pid=""
cleanup() { if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi; }
trap cleanup EXIT
if [ -z "${DISPLAY:-}" ]; then
  # Xvfb picks a free display number itself and writes it to the pipe, so no
  # number is guessed and no other server's display is taken.
  fifo="$(mktemp -u)"
  mkfifo "$fifo"
  # -noreset: Xvfb resets when its last client leaves and refuses connections
  # meanwhile, which a display test starting at that moment sees as no display.
  Xvfb -displayfd 3 -noreset -screen 0 1920x1080x24 -nolisten tcp 3>"$fifo" >/dev/null 2>&1 &
  xvfb_pid=$!
  n=""
  read -r -t 30 n <"$fifo" || true
  rm -f "$fifo"
  if [ -z "$n" ]; then
    echo "test.sh: Xvfb did not start; display tests will fail" >&2
  else
    export DISPLAY=":$n"
  fi
fi
# Tests never touch the user's own data folder.
export XDG_DATA_HOME="$(mktemp -d)"
cd "$build"
ctest --output-on-failure --timeout 600 -j "$(nproc)"

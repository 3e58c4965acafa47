#!/usr/bin/env bash
# Builds the loader benchmark with AddressSanitizer and UndefinedBehaviorSanitizer
# in a build folder of its own, then loads generated pages of stroked text ten
# times each. Their glyph outlines are shared by several tessellation threads,
# so a race on a shared MuPDF object shows up here as a sanitizer report.
# Extra arguments go to CMake.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${KD_SANITIZE_BUILD_DIR:-$root/build-sanitize}"
runs="${KD_SANITIZE_RUNS:-10}"
start=$SECONDS
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKD_SANITIZE=ON -DKD_TESTS=OFF -DKD_BENCH=ON "$@" >/dev/null
cmake --build "$build" --parallel "$(nproc)" --target kd_bench_load
bench="$build/bench/kd_bench_load"

pages="$(mktemp -d)"
trap 'rm -rf "$pages"' EXIT
# Several workers and tasks even on a small machine: the race needs two at once.
export KD_BENCH_THREADS="${KD_BENCH_THREADS:-8}" KD_BENCH_RUNNERS="${KD_BENCH_RUNNERS:-4}"
export ASAN_OPTIONS="${ASAN_OPTIONS:-halt_on_error=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"
failed=0
for lines in 200 20; do
  for mode in 2 1; do
    page="$pages/stroked-$lines-$mode.pdf"
    "$bench" --write-stroked-text "$lines" "$mode" "$page"
    bad=0
    for ((i = 1; i <= runs; i++)); do
      if ! "$bench" --load-only "$page" >"$pages/out" 2>"$pages/err"; then
        bad=$((bad + 1))
        # The first report of each page is enough to read.
        if [ "$bad" -eq 1 ]; then grep -m 40 -E "ERROR|SUMMARY|runtime error|^    #" "$pages/err" >&2 || tail -40 "$pages/err" >&2; fi
      fi
    done
    echo "sanitize-load: $lines lines, $mode Tr: $bad of $runs runs failed"
    failed=$((failed + bad))
  done
done
echo "sanitize-load: $((SECONDS - start)) s"
[ "$failed" -eq 0 ]

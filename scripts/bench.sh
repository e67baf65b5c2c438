#!/usr/bin/env bash
# Sets up what is missing, builds the benchmarks in Release mode and runs them all.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"
export TQV_BUILD_DIR="${TQV_BUILD_DIR:-$root/build-bench}"
TQV_BUILD_TYPE=Release "$root/scripts/build.sh" -DTQV_BUILD_TESTS=OFF -DTQV_BUILD_BENCH=ON
for bench in "$TQV_BUILD_DIR"/bench/bench_*; do
  [ -x "$bench" ] || continue
  echo "== $(basename "$bench")"
  "$bench" --benchmark_min_time=0.2 "$@"
done

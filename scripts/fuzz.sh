#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (into build-fuzz/ or $TQV_FUZZ_DIR)
# and runs each for a while: scripts/fuzz.sh [seconds per target, default 60]
# [target name]. Seeds come from fuzz/corpus/<target>/; new inputs and any
# crash go to the build folder.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${TQV_FUZZ_DIR:-$root/build-fuzz}"
seconds="${1:-60}"
only="${2:-}"
"$root/scripts/setup.sh"
CC=clang CXX=clang++ TQV_BUILD_DIR="$build" "$root/scripts/build.sh" -DTQV_BUILD_TESTS=OFF -DTQV_BUILD_FUZZ=ON
for target in "$build"/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  name="$(basename "$target")"
  if [ -n "$only" ] && [ "$name" != "$only" ]; then continue; fi
  corpus="$build/corpus/$name"
  mkdir -p "$corpus"
  if [ -d "$root/fuzz/corpus/$name" ]; then cp -n "$root/fuzz/corpus/$name"/* "$corpus"/ 2>/dev/null || true; fi
  echo "fuzz: $name for ${seconds}s"
  (cd "$build" && "$target" -max_total_time="$seconds" -max_len=8192 "$corpus")
done

#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (into build-fuzz/ or $TQV_FUZZ_DIR)
# and runs each for a while: scripts/fuzz.sh [seconds per target, default 60]
# [target name]. Seeds come from fuzz/corpus/<target>/; new inputs go to the
# build folder's corpus/<target>/, any crash to crash-<target>-*, each run's
# output to fuzz-<target>.log there.
#
# Every target runs, whatever an earlier one found; each one's result is
# printed, and the script fails when any target failed or none ran.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${TQV_FUZZ_DIR:-$root/build-fuzz}"
seconds="${1:-60}"
only="${2:-}"
"$root/scripts/setup.sh"
CC=clang CXX=clang++ TQV_BUILD_DIR="$build" "$root/scripts/build.sh" -DTQV_BUILD_TESTS=OFF -DTQV_BUILD_FUZZ=ON

passed=()
failed=()
for target in "$build"/fuzz/fuzz_*; do
  [ -f "$target" ] && [ -x "$target" ] || continue
  name="$(basename "$target")"
  if [ -n "$only" ] && [ "$name" != "$only" ]; then continue; fi
  corpus="$build/corpus/$name"
  log="$build/fuzz-$name.log"
  mkdir -p "$corpus"
  if [ -d "$root/fuzz/corpus/$name" ]; then cp -n "$root/fuzz/corpus/$name"/* "$corpus"/ 2>/dev/null || true; fi
  echo "fuzz: $name for ${seconds}s"
  if (cd "$build" && "$target" -max_total_time="$seconds" -max_len=8192 -artifact_prefix="$build/crash-$name-" \
        "$corpus" >"$log" 2>&1); then
    echo "fuzz: $name passed ($(grep -o 'Done [0-9]* runs' "$log" | tail -n 1 || true))"
    passed+=("$name")
  else
    echo "fuzz: $name FAILED, the end of $log:"
    tail -n 30 "$log" | sed 's/^/  /'
    failed+=("$name")
  fi
done

if [ "${#passed[@]}" -eq 0 ] && [ "${#failed[@]}" -eq 0 ]; then
  echo "fuzz: no target ran${only:+ (none named $only)}"
  exit 1
fi
echo "fuzz: ${#passed[@]} passed, ${#failed[@]} failed${failed[*]:+ (${failed[*]})}"
[ "${#failed[@]}" -eq 0 ]

#!/usr/bin/env bash
# Configures and builds into build/ (or $TQV_BUILD_DIR) with the given extra CMake options.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${TQV_BUILD_DIR:-$root/build}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=${TQV_BUILD_TYPE:-RelWithDebInfo} "$@" >/dev/null
cmake --build "$build" --parallel "$(nproc)"

#!/usr/bin/env bash
# Sets up what is missing, builds and runs prepworkarea with the given arguments.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"
"$root/scripts/build.sh" -DTQV_BUILD_TESTS=OFF
exec "${TQV_BUILD_DIR:-$root/build}/prepworkarea" "$@"

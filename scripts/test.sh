#!/usr/bin/env bash
# Sets up what is missing, builds and runs the whole test suite under ctest.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"
"$root/scripts/build.sh" -DTQV_BUILD_TESTS=ON
cd "${TQV_BUILD_DIR:-$root/build}"
ctest --output-on-failure --parallel "$(nproc)" --timeout 300

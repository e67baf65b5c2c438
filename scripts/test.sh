#!/usr/bin/env bash
# Sets up what is missing, builds and runs the whole test suite under ctest,
# then builds it twice more, each in a folder of its own, and runs it under
# AddressSanitizer + UndefinedBehaviorSanitizer and under ThreadSanitizer.
# Any sanitizer finding fails the test that made it.
#
#   TQV_BUILD_DIR        the plain build (default build/); the sanitizer builds
#                        go beside it as <build>-asan and <build>-tsan
#   TQV_TEST_SANITIZERS  0 runs the plain suite only (a quick local check)
#   TQV_TEST_JOBS        tests run at once (default: one per core)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${TQV_BUILD_DIR:-$root/build}"
jobs="${TQV_TEST_JOBS:-$(nproc)}"
# ctest shows each failing test's output; a hung test is stopped after 300 s.
ctest_args=(--output-on-failure --parallel "$jobs" --timeout 300)

stage()
{
    echo "=== $1 ($(date -u +%H:%M:%S))"
}

"$root/scripts/setup.sh"

stage "plain build and suite"
"$root/scripts/build.sh" -DTQV_BUILD_TESTS=ON
(cd "$build" && ctest "${ctest_args[@]}")

if [ "${TQV_TEST_SANITIZERS:-1}" = 0 ]; then
    exit 0
fi

# Address and undefined-behaviour sanitizers: the build stops a process at the
# first finding (-fno-sanitize-recover=all); leaks are findings too.
stage "AddressSanitizer + UndefinedBehaviorSanitizer"
TQV_BUILD_DIR="$build-asan" "$root/scripts/build.sh" -DTQV_BUILD_TESTS=ON -DTQV_SANITIZE=ON
(cd "$build-asan" &&
    ASAN_OPTIONS="detect_leaks=1" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    ctest "${ctest_args[@]}")

# Thread sanitizer over the whole suite (it costs little more than the threaded
# suites alone). Suppressions hold proven false positives only, each explained
# in the file. A test may be left out only by a named entry here that says
# which open fault it waits on (none is left out today).
tsan_exclusions=()
tsan_exclude="$(IFS='|'; echo "${tsan_exclusions[*]}")"
stage "ThreadSanitizer"
TQV_BUILD_DIR="$build-tsan" "$root/scripts/build.sh" -DTQV_BUILD_TESTS=ON -DTQV_SANITIZE_THREAD=ON
(cd "$build-tsan" &&
    TSAN_OPTIONS="suppressions=$root/tests/sanitizer/tsan.supp:second_deadlock_stack=1:halt_on_error=0" \
    ctest "${ctest_args[@]}" ${tsan_exclude:+--exclude-regex "$tsan_exclude"})
stage "done"

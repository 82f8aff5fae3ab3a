#!/usr/bin/env bash
# Runs the whole unit and end-to-end suite under AddressSanitizer + UndefinedBehaviorSanitizer
# (both Linux socket loops, and the server tests once more with the Asio socket loop that
# Windows uses), and the concurrency tests under ThreadSanitizer (with each Linux loop). Tests
# run side by side, one per core, as in scripts/test.sh (those that measure time run alone).
#   scripts/sanitize.sh [address|thread|all]   (default all)
set -euo pipefail
cd "$(dirname "$0")/.."
which=${1:-all}
source scripts/settings.sh
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

if [ "$which" = all ] || [ "$which" = address ]; then
  # The fault test measures memory and latency, which the sanitizers change by design: the
  # preset's tests leave it out.
  cmake --preset asan >/dev/null
  cmake --build --preset asan -j"$jobs"
  ctest --preset asan -j"$jobs"
  # The Asio socket loop, which Windows uses, under the same sanitizers on this system: the
  # server's and the service's tests, and the drain on SIGTERM.
  cmake --preset asan-asio >/dev/null
  cmake --build --preset asan-asio -j"$jobs"
  ctest --preset asan-asio -j"$jobs"
fi
if [ "$which" = all ] || [ "$which" = thread ]; then
  cmake --preset tsan >/dev/null
  cmake --build --preset tsan -j"$jobs"
  ctest --preset tsan -j"$jobs"
  # The same with io_uring forbidden, so the epoll loop it falls back to runs under it too.
  build/tsan/tests/support/no_io_uring build/tsan/tests/unit/service/service_concurrency_test
fi

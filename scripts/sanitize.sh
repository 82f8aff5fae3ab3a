#!/usr/bin/env bash
# Runs every test under AddressSanitizer + UndefinedBehaviorSanitizer with both Linux socket
# loops (io_uring, and epoll under no_io_uring), the fault runs among them: hostile clients,
# memory under held bodies, the connection fuzzer, the drain on SIGTERM. Then the server's and
# the service's tests and the fault runs once more with the Asio socket loop that Windows uses
# (both builds count branches for scripts/coverage.sh).
# Then, under ThreadSanitizer, the concurrency tests, the server tests (two loops on threads)
# and the drain that SIGTERM starts from the signal thread, with each Linux loop. Against a
# sanitizer build the fault runs judge every answer, that the service lives and its exit
# status, but print without judging the figures the sanitizer changes by design
# (tests/fault/probes.py): a report of a sanitizer ends the service (the options below), which
# fails the run. Tests run side by side, one per core, as in scripts/test.sh (the fault runs
# and the drain run alone).
#   scripts/sanitize.sh [address|thread|all]   (default all)
set -euo pipefail
cd "$(dirname "$0")/.."
which=${1:-all}
source scripts/settings.sh
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
# Configures, builds and tests one preset.
tested() {
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1" -j"$jobs"
  ctest --preset "$1" -j"$jobs"
}

if [ "$which" = all ] || [ "$which" = address ]; then
  # Both AddressSanitizer builds also count branches (scripts/coverage.sh reports them): the
  # counters of an earlier run would reach what this one does not.
  find build/asan build/asan-asio -name '*.gcda' -delete 2>/dev/null || true
  tested asan
  # The Asio socket loop, which Windows uses, under the same sanitizers on this system: the
  # server's and the service's tests, the fault runs and the drain on SIGTERM.
  tested asan-asio
fi
if [ "$which" = all ] || [ "$which" = thread ]; then
  tested tsan
  # The concurrency test with io_uring forbidden, so the epoll loop it falls back to runs under
  # it too (the server tests choose each loop themselves; the drain runs as fault_drain and
  # fault_drain_without_io_uring).
  build/tsan/tests/support/no_io_uring build/tsan/tests/unit/service/service_concurrency_test
fi

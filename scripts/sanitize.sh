#!/usr/bin/env bash
# Runs the whole unit and end-to-end suite under AddressSanitizer + UndefinedBehaviorSanitizer
# (both Linux socket loops, and the server tests once more with the Asio socket loop that
# Windows uses), and the concurrency tests under ThreadSanitizer (with each Linux loop).
#   scripts/sanitize.sh [address|thread|all]   (default all)
set -euo pipefail
cd "$(dirname "$0")/.."
which=${1:-all}
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

if [ "$which" = all ] || [ "$which" = address ]; then
  cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVT_SANITIZE=address,undefined >/dev/null
  cmake --build build/asan -j2
  # The fault test measures memory and latency, which the sanitizers change by design.
  (cd build/asan && ctest --output-on-failure --timeout 600 -LE fault)
  # The Asio socket loop, which Windows uses, under the same sanitizers on this system.
  cmake -S . -B build/asan-asio -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVT_SANITIZE=address,undefined -DVT_ASIO_LOOP=ON >/dev/null
  cmake --build build/asan-asio -j2 --target http_tests service_concurrency_test
  (cd build/asan-asio && ctest --output-on-failure --timeout 600 -R '(server_test|^service)\.')
fi
if [ "$which" = all ] || [ "$which" = thread ]; then
  cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVT_SANITIZE=thread >/dev/null
  cmake --build build/tsan -j2 --target service_concurrency_test hmac_test no_io_uring
  (cd build/tsan && ctest --output-on-failure --timeout 600 -R '^(service|hmac)\.')
  # The same with io_uring forbidden, so the epoll loop it falls back to runs under it too.
  build/tsan/tests/support/no_io_uring build/tsan/tests/unit/service/service_concurrency_test
fi

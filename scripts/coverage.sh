#!/usr/bin/env bash
# Branch coverage of backend/, counted by the AddressSanitizer builds (presets asan and
# asan-asio build with gcc's --coverage, the counters updated atomically as the loops run on
# threads), so the sanitizer runs give it with no run of their own: every test with the io_uring
# and epoll loops, and the server's, the service's and the fault tests with the Asio loop, the
# only build of portable/server_asio.cpp. Reads the two builds' counters (gcovr, with the
# branches of throws and those the compiler proves unreachable left out), prints each file's
# branch figure, and fails on a branch no test reaches that tests/coverage/unreached.txt does
# not list with the reason no test can, and on an entry there that no longer matches an
# unreached branch (scripts/coverage_check.py).
#   scripts/coverage.sh            the sanitizer runs (scripts/sanitize.sh address), then the report
#   scripts/coverage.sh --report   the report on the counters the last such runs left
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

source "scripts/settings.sh"
source "scripts/install_missing.sh"

install_missing gcovr

if [[ ${1:-} != --report ]]; then
  bash scripts/sanitize.sh address
fi
for build in build/asan build/asan-asio; do
  if ! find "$build" -name '*.gcda' -print -quit 2>/dev/null | grep -q .; then
    echo "coverage: no counters in $build: run scripts/sanitize.sh address first" >&2
    exit 2
  fi
done

# Each file is judged by one build's counters: the Asio loop's files by asan-asio's, every other
# by asan's, which runs all the tests (gcovr's merge of two builds' copies of a file does not
# line their branches up).
options=(--root . --exclude-throw-branches --exclude-unreachable-branches -j "$jobs")
gcovr "${options[@]}" --filter 'backend/' --json build/asan/coverage.json build/asan
gcovr "${options[@]}" --filter 'backend/validate_token/platform/http/serving/portable/' \
  --json build/asan-asio/coverage.json build/asan-asio
python3 scripts/coverage_check.py build/asan/coverage.json build/asan-asio/coverage.json

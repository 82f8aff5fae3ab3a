#!/usr/bin/env bash
# Builds everything with the tests (the preset "test": build/test, RelWithDebInfo) and runs
# them all with ctest, as many at a time as there are cores (those that measure time or memory
# run alone).
# Exits with ctest's status.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

source "scripts/settings.sh"
source "scripts/install_missing.sh"

# locales: the JSON reader's tests build a locale with a decimal comma (localedef needs its
# character maps).
packages=("${build_packages[@]}" python3 python3-yaml curl libgtest-dev googletest
          libbenchmark-dev gdb locales)

install_missing "${packages[@]}"

# Each test that listens runs in a network namespace of its own, so they run side by side and
# beside anything else on this machine (scripts/dev.sh, another clone's tests). Where none can
# be made, they need ports 8080 and 5167: stop now, naming what holds them, not after the build.
python3 tests/support/isolated.py --check

cmake --preset test
cmake --build --preset test -j"$jobs"
status=0
ctest --preset test -j"$jobs" || status=$?
exit "$status"

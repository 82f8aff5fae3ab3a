#!/usr/bin/env bash
# Builds everything with the tests (the preset "test": build/test, RelWithDebInfo) and runs
# them all with ctest.
# Exits with ctest's status.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

# locales: the JSON reader's tests build a locale with a decimal comma (localedef needs its
# character maps).
packages=(build-essential cmake ninja-build libboost1.81-dev libssl-dev python3 python3-yaml curl
          libgtest-dev googletest libbenchmark-dev gdb locales)

source "scripts/install_missing.sh"

install_missing "${packages[@]}"

cmake --preset test
cmake --build --preset test -j"$(nproc)"
status=0
ctest --preset test || status=$?
exit "$status"

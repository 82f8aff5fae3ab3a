#!/usr/bin/env bash
# Builds everything with the tests (build/test, RelWithDebInfo) and runs them all with ctest.
# Exits with ctest's status.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

# locales: the JSON reader's tests build a locale with a decimal comma (localedef needs its
# character maps).
packages=(build-essential cmake ninja-build libboost1.81-dev libssl-dev python3 python3-yaml curl
          libgtest-dev googletest libbenchmark-dev gdb locales)

source "scripts/install_missing.sh"

install_missing "${packages[@]}"

cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVT_BUILD_TESTS=ON
cmake --build build/test -j"$(nproc)"
status=0
ctest --test-dir build/test --output-on-failure || status=$?
exit "$status"

#!/usr/bin/env bash
# Cross-builds the Windows x86-64 console program with mingw-w64 into build/windows and runs the
# unit tests (through CTest) and the end-to-end tests against validate_token.exe under Wine.
# Installs what is missing on Debian 12 first. Exits non-zero on any failure.
#
#   scripts/windows.sh
#
# Environment: VT_JOBS (parallel jobs, default one per core: scripts/settings.sh).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# cmake and ctest find the presets (CMakePresets.json) in the folder they start in.
cd "$root"
build="$root/build/windows"  # the preset "windows"
source "$root/scripts/settings.sh"

step() { printf '\n== %s\n' "$*"; }

# ---------------------------------------------------------------- packages
# python3-yaml: the end-to-end harness reads docs/openapi.yaml.
packages=(g++-mingw-w64-x86-64-posix wine wine64 googletest "$boost_package" cmake ninja-build
  python3 python3-yaml)
step "installing what is missing"
source "$root/scripts/install_missing.sh"
install_missing "${packages[@]}"

# ---------------------------------------------------------------- build
# The preset's toolchain file points CTest and the end-to-end tests' launcher (VT_LAUNCHER) at
# Wine with the same prefix; -U drops a launcher left in the cache by an older configuration.
step "cross-building into $build"
cmake --preset windows -UVT_LAUNCHER
cmake --build --preset windows -j "$jobs"

# ---------------------------------------------------------------- tests
# The deployment manifest test does not depend on the platform, and the framing and fault runs
# load the Linux binary: the Linux run covers them.
# Wine makes a program's sockets in its server, so the server and every test run in one
# network namespace of their own (tests/support/isolated.py), which the fixed ports of the
# end-to-end tests then share with nothing else on this machine. One prefix inside the build
# folder, kept with its server for the whole run (scripts/wine.sh).
tests() {
  source "$root/scripts/wine.sh"
  step "starting the Wine server on $build/wine-prefix"
  start_wine "$build/wine-prefix"
  step "unit tests under Wine"
  ctest --preset windows-unit -j "$jobs"
  step "end-to-end tests and the drain on Ctrl-C against validate_token.exe under Wine"
  ctest --preset windows-e2e
}
export -f step tests
export root build jobs
python3 "$root/tests/support/isolated.py" bash -euo pipefail -c tests

step "Windows build: all tests passed"

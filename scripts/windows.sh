#!/usr/bin/env bash
# Cross-builds the Windows x86-64 console program with mingw-w64 into build/windows and runs the
# unit tests (through CTest) and the end-to-end tests against validate_token.exe under Wine.
# Installs what is missing on Debian 12 first. Exits non-zero on any failure.
#
#   scripts/windows.sh
#
# Environment: VT_JOBS (parallel build jobs, default 2).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# cmake and ctest find the presets (CMakePresets.json) in the folder they start in.
cd "$root"
build="$root/build/windows"  # the preset "windows"
jobs="${VT_JOBS:-2}"
case "$jobs" in '' | *[!0-9]*) echo "VT_JOBS must be a number" >&2; exit 2 ;; esac

step() { printf '\n== %s\n' "$*"; }

# ---------------------------------------------------------------- packages
# python3-yaml: the end-to-end harness reads docs/openapi.yaml.
packages=(g++-mingw-w64-x86-64-posix wine wine64 googletest libboost1.81-dev cmake ninja-build
  python3 python3-yaml)
step "installing what is missing"
source "$root/scripts/install_missing.sh"
install_missing "${packages[@]}"

# ---------------------------------------------------------------- Wine
# One prefix inside the build folder, so nothing outside it is touched. The server is started
# once and kept for the whole run: without it a program started after the server went idle
# starts a new one with Wine's background services (about 0.9 s here, against 0.02 s), and a
# pipe reading its output can stay open until they end.
mkdir -p "$build"
export WINEPREFIX="$build/wine-prefix"
export WINEDEBUG=-all
# No Mono or Gecko: console programs need neither, and fetching them is not possible here.
export WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"

stop_wine() { wineserver -k >/dev/null 2>&1 || true; }
trap stop_wine EXIT

step "starting the Wine server on $WINEPREFIX"
# Status 2: a server for this prefix is already running, which serves as well.
wineserver -p || [ $? -eq 2 ]
# wineboot leaves Wine's background services running with its output handles; detached, they
# cannot hold this script's output open.
wine wineboot </dev/null >"$build/wineboot.log" 2>&1

# ---------------------------------------------------------------- build
# The preset's toolchain file points CTest and the end-to-end tests' launcher (VT_LAUNCHER) at
# Wine with the same prefix; -U drops a launcher left in the cache by an older configuration.
step "cross-building into $build"
cmake --preset windows -UVT_LAUNCHER
cmake --build --preset windows -j "$jobs"

# ---------------------------------------------------------------- tests
# The deployment manifest test does not depend on the platform, and the framing and fault runs
# load the Linux binary: the Linux run covers them.
step "unit tests under Wine"
ctest --preset windows-unit -j "$jobs"

if [ -f "$root/tests/e2e/CMakeLists.txt" ]; then
  step "end-to-end tests and the drain on Ctrl-C against validate_token.exe under Wine"
  ctest --preset windows-e2e
else
  step "no end-to-end tests yet (tests/e2e)"
fi

step "Windows build: all tests passed"

#!/usr/bin/env bash
# Cross-builds the service and its tests for Linux on arm64 with Debian's cross compiler into
# build/arm64 and runs them under qemu-user-static: the unit tests (through CTest), the
# end-to-end and framing tests against the arm64 binary. Then the arm64 package and image in
# DIST (default dist/, which scripts/package.sh makes first) with scripts/check_package.sh, the
# end-to-end suite among its checks.
# Installs what is missing on Debian 12 first. Exits non-zero on any failure.
#
# What only arm64 hardware can show is skipped, with the reason printed (see `skipped` below).
#
#   scripts/arm64.sh [DIST]
#
# Environment: VT_JOBS (parallel build jobs and tests; scripts/settings.sh).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# cmake and ctest find the presets (CMakePresets.json) in the folder they start in.
cd "$root"
build="$root/build/arm64"  # the preset "arm64"
dist=$(realpath "${1:-dist}")
source "$root/scripts/settings.sh"

step() { printf '\n== %s\n' "$*"; }

# ---------------------------------------------------------------- packages
# python3-yaml: the end-to-end harness reads docs/openapi.yaml. googletest: its sources, built
# with the cross compiler (tests/unit/CMakeLists.txt).
packages=(qemu-user-static googletest "$boost_package" cmake ninja-build python3 python3-yaml)
step "installing what is missing"
source "$root/scripts/install_missing.sh"
source "$root/scripts/arm64_toolchain.sh"
install_missing "${packages[@]}"
install_arm64_toolchain

# ---------------------------------------------------------------- build
# The preset's toolchain file points CTest and the end-to-end tests' launcher (VT_LAUNCHER) at
# qemu-aarch64-static; -U drops a launcher left in the cache by an older configuration.
step "cross-building into $build"
cmake --preset arm64 -UVT_LAUNCHER
cmake --build --preset arm64 -j "$jobs"

# ---------------------------------------------------------------- tests
step "not run under emulation: they need arm64 hardware"
skipped=(
  "dump: a dump of the process under qemu is the emulator's, whose own memory holds the HMAC
        states it computed for the service; that no dump holds the key shows on hardware only"
  "fault_memory: it holds the service's memory to fixed figures; qemu's own memory at idle
        (about 20 MiB) is more than the figures allow"
  "fault_and_load, fault_drain: they time thousands of connections against the idle timeouts,
        and a signal between the two halves of a request; emulation on a shared machine
        stretches those times past the tests' bounds (each passed in one run here and failed
        in the next). The loops' code is the same on both architectures; the native run
        covers it"
  "one_loop_server_test.bodies_beyond_the_memory_budget_are_shed_and_the_rest_served: it needs
        the server to read as fast as 64 clients write, so that it holds more than its memory
        budget before any body ends; under emulation the clients finish first, the server then
        reads each body to its end and closes it, and never has anything to shed (it passed
        once and failed once in the same run here)"
  "a_drain_takes_the_backlog_past_a_failed_accept, refusing_new_handshakes_drops_each_syn_without_ack:
        the first tells the drain's accepts by the listener's socket filter (getsockopt
        SO_GET_FILTER), the second sends made-up segments through a raw socket; under qemu-user
        each failed where natively it passes. The code they test is the same on both
        architectures; the native run covers it"
  "the io_uring loop: qemu does not emulate io_uring_setup (ENOSYS), so the epoll loop serves
        every test here; the io_uring tests skip themselves and say so (uring_exit_test)"
)
printf '  %s\n' "${skipped[@]}"

# The tests listen on the service's fixed ports, which other runs on this machine may hold.
step "unit, end-to-end and framing tests under qemu"
python3 tests/support/isolated.py ctest --preset arm64 -j "$jobs"

step "the arm64 package and image (scripts/check_package.sh)"
bash scripts/check_package.sh "$dist" arm64

step "arm64 build: all tests passed"

#!/usr/bin/env bash
# Builds validate_token and the no_io_uring launcher (Release) in build/bench, then runs the
# side-by-side load test of the service's io_uring loop, its epoll loop (the same binary under
# the launcher) and nginx with 1 and 2 workers (driver.py), and writes bench/results/.
#   bench/harness/run.sh [--quick] [--shared-cores] [--rounds N] [--pairs N]
# Default (3 rounds, 16 back-to-back p99 pairs, then per server a system call count and 10,000
# idle connections) about 6 minutes, --quick about 1.5 minutes; each further round adds about
# 1.5 minutes, each further pair about 6 s. wrk gets a core of its own and the servers the
# others, unless --shared-cores.
# Runs as root: the epoll copy of the service gets a network namespace of its own, as both
# copies listen on port 8080. Installs what is missing with apt-get. Needs ports 8080, 5167,
# 8081 and 8082 on 127.0.0.1 free. The micro-benchmarks of the request path are built beside
# the service, to run by hand:
#   build/bench/bench/micro/request_path_bench --benchmark_repetitions=5 \
#     --benchmark_report_aggregates_only=true
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."

passed=()
usage="usage: scripts/bench.sh [--quick] [--shared-cores] [--rounds N] [--pairs N]"
while (($#)); do
  case "$1" in
    --quick | --shared-cores) passed+=("$1") ;;
    --rounds | --pairs)
      [[ "${2:-}" =~ ^[0-9]+$ ]] || { echo "$1 needs a number ($usage)" >&2; exit 2; }
      passed+=("$1" "$2")
      shift ;;
    -h | --help) sed -n '2,15p' "${BASH_SOURCE[0]}"; exit 0 ;;
    *) echo "unknown argument: $1 ($usage)" >&2; exit 2 ;;
  esac
  shift
done

# linux-perf counts system calls (strace when perf does not run on this kernel).
source "scripts/settings.sh"
packages=("${build_packages[@]}" libbenchmark-dev python3 wrk nginx-light gnuplot-nox linux-perf
          strace)

((EUID == 0)) || {
  echo "run as root: the epoll copy of the service needs a network namespace of its own" >&2
  exit 2
}

source "scripts/install_missing.sh"

install_missing "${packages[@]}"
# Installing nginx starts the system's nginx service on port 80; this benchmark runs its own
# instances and leaves that service alone.

build=build/bench  # the preset "bench"
cmake --preset bench
cmake --build --preset bench --target validate_token no_io_uring -j"$jobs"
service=$(find "$build/backend" -type f -name validate_token -perm -u+x -print -quit)
launcher=$(find "$build/tests" -type f -name no_io_uring -perm -u+x -print -quit)
[[ -n "$service" && -n "$launcher" ]] ||
  { echo "validate_token or no_io_uring was not built" >&2; exit 1; }
cmake --build --preset bench --target request_path_bench -j"$jobs" ||
  echo "The micro-benchmarks did not build; the load test does not need them." >&2

exec python3 bench/harness/driver.py --service "$service" --launcher "$launcher" "${passed[@]}" \
  --command "scripts/bench.sh${passed[*]:+ ${passed[*]}}"

#!/usr/bin/env bash
# Builds validate_token (Release) in build/bench, then runs the side-by-side load test against
# nginx (driver.py) and writes bench/results/.
#   bench/harness/run.sh [--quick] [--shared-cores] [--rounds N] [--pairs N]
# Default (3 rounds, 16 back-to-back p99 pairs) about 5 minutes, --quick about 1 minute; each
# further round adds about a minute, each further pair about 4 s. wrk gets a core of its own
# and the servers the others, unless --shared-cores.
# Installs what is missing with apt-get (sudo when not root). Needs ports 8080, 5167, 8081
# and 8082 on 127.0.0.1 free. The micro-benchmarks of the request path are built beside the
# service, to run by hand:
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
    -h | --help) sed -n '2,12p' "${BASH_SOURCE[0]}"; exit 0 ;;
    *) echo "unknown argument: $1 ($usage)" >&2; exit 2 ;;
  esac
  shift
done

packages=(build-essential cmake ninja-build libboost1.81-dev libssl-dev libbenchmark-dev
          python3 wrk nginx-light gnuplot-nox)

source "scripts/install_missing.sh"

install_missing "${packages[@]}"
# Installing nginx starts the system's nginx service on port 80; this benchmark runs its own
# instances and leaves that service alone.

build=build/bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVT_BUILD_TESTS=OFF -DVT_BUILD_BENCH=ON
# Two jobs at most: the machine's cores are shared.
cmake --build "$build" --target validate_token -j2
service=$(find "$build/backend" -type f -name validate_token -perm -u+x -print -quit)
[[ -n "$service" ]] || { echo "validate_token was not built" >&2; exit 1; }
cmake --build "$build" --target request_path_bench -j2 ||
  echo "The micro-benchmarks did not build; the load test does not need them." >&2

exec python3 bench/harness/driver.py --service "$service" "${passed[@]}" \
  --command "scripts/bench.sh${passed[*]:+ ${passed[*]}}"

#!/usr/bin/env bash
# Side-by-side benchmark of validate_token's io_uring loop, its epoll loop and nginx (1 and 2
# workers) answering a fixed 200 "alice":
#   scripts/bench.sh [--quick] [--shared-cores] [--rounds N] [--pairs N]
# Reports requests/s, latency, CPU and system calls per request, and resident bytes per idle
# keep-alive connection. Builds in build/bench (Release), runs as root, everything on loopback
# (ports 8080, 5167, 8081, 8082; the epoll copy in a network namespace of its own), stops what
# it started, and writes bench/results/results.md and throughput.png. The default run (3
# rounds, 16 back-to-back p99 pairs) takes about 6 minutes, --quick about 1.5 minutes.
set -euo pipefail
exec "$(dirname "${BASH_SOURCE[0]}")/../bench/harness/run.sh" "$@"

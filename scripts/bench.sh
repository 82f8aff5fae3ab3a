#!/usr/bin/env bash
# Side-by-side benchmark of validate_token and nginx answering a fixed 200 "alice":
#   scripts/bench.sh [--quick] [--shared-cores] [--rounds N] [--pairs N]
# Builds in build/bench (Release), runs everything on 127.0.0.1 (ports 8080, 5167, 8081,
# 8082), stops what it started, and writes bench/results/results.md and throughput.png.
# The default run (3 rounds, 16 back-to-back p99 pairs) takes about 5 minutes, --quick about
# 1 minute.
set -euo pipefail
exec "$(dirname "${BASH_SOURCE[0]}")/../bench/harness/run.sh" "$@"

#!/usr/bin/env bash
# Side-by-side benchmark of validate_token and nginx answering a fixed 200 "alice":
#   scripts/bench.sh [--quick] [--shared-cores] [--rounds N]
# Builds in build/bench (Release), runs everything on 127.0.0.1 (ports 8080, 5167, 8081,
# 8082), stops what it started, and writes bench/results/results.md and throughput.png.
# The default run (3 rounds) takes about 5 minutes, --quick about 1 minute; each further round
# adds about a minute.
set -euo pipefail
exec "$(dirname "${BASH_SOURCE[0]}")/../bench/harness/run.sh" "$@"

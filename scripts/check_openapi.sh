#!/usr/bin/env bash
# Lints docs/openapi.yaml (or the description given) with Redocly CLI under
# scripts/openapi_lint/redocly.yaml, where every finding is an error. The CLI is the pinned
# version of scripts/openapi_lint/package-lock.json, installed into build/openapi-lint.
# Exits non-zero on any finding.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

source "scripts/install_missing.sh"

dir=build/openapi-lint
install_npm_lock scripts/openapi_lint "$dir"
# Nothing is sent anywhere: no usage report, no check for a newer version.
REDOCLY_TELEMETRY=off REDOCLY_SUPPRESS_UPDATE_NOTICE=true \
  "$dir/node_modules/.bin/redocly" lint --config scripts/openapi_lint/redocly.yaml \
  "${1:-docs/openapi.yaml}"

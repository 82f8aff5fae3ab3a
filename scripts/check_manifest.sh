#!/usr/bin/env bash
# Checks deploy/kubernetes.yaml (or the manifest given) against the Kubernetes API schemas,
# offline, with scripts/manifest_check/check.mjs. Its npm packages are the pinned ones of
# scripts/manifest_check/package-lock.json, installed into build/manifest-check by `npm ci`
# (npm_ci_pinned in scripts/install_missing.sh).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

source "scripts/install_missing.sh"

dir=build/manifest-check
npm_ci_pinned scripts/manifest_check "$dir"
cp scripts/manifest_check/check.mjs "$dir/"
node "$dir/check.mjs" "${1:-deploy/kubernetes.yaml}"

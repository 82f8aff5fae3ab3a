#!/usr/bin/env bash
# Checks deploy/kubernetes.yaml (or the manifest given) against the Kubernetes API schemas,
# offline, with scripts/manifest_check/check.mjs. Its npm packages are the pinned ones of
# scripts/manifest_check/package-lock.json, installed into build/manifest-check by `npm ci`
# (which checks each package against its integrity hash, and runs no install scripts here).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

source "scripts/install_missing.sh"

install_missing nodejs
command -v npm >/dev/null || install_missing npm

dir=build/manifest-check
mkdir -p "$dir"
if [[ ! -d "$dir/node_modules" ]] || ! cmp -s scripts/manifest_check/package-lock.json "$dir/package-lock.json"; then
  cp scripts/manifest_check/package.json scripts/manifest_check/package-lock.json "$dir/"
  (cd "$dir" && npm ci --no-audit --no-fund --ignore-scripts)
fi
cp scripts/manifest_check/check.mjs "$dir/"
node "$dir/check.mjs" "${1:-deploy/kubernetes.yaml}"

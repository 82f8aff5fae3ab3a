#!/usr/bin/env bash
# Fails when a C++ source of the project differs from what clang-format (.clang-format at the
# root) makes of it, and names the files.
#   scripts/check_format.sh
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
source scripts/install_missing.sh
install_missing clang-format git

# Table fragments (.inc) keep one case per line, which clang-format would pack.
mapfile -t files < <(git ls-files '*.cpp' '*.h')
if ! clang-format --dry-run -Werror "${files[@]}" 2>/dev/null; then
  echo "Not formatted (run clang-format -i on them):"
  for f in "${files[@]}"; do
    clang-format --dry-run -Werror "$f" >/dev/null 2>&1 || echo "  $f"
  done
  exit 1
fi
echo "clang-format: ${#files[@]} files formatted"

#!/usr/bin/env bash
# Runs clang-tidy (.clang-tidy at the root: bugprone, performance and a few core-guideline
# checks, warnings as errors) over the service's own sources, the Asio socket loop included.
# Fails on any finding.
#   scripts/check_tidy.sh
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
source scripts/install_missing.sh
install_missing clang-tidy cmake ninja-build libboost1.81-dev libssl-dev git

status=0
# The epoll build, then the Asio loop's own sources.
for variant in "build/tidy -DVT_ASIO_LOOP=OFF" "build/tidy-asio -DVT_ASIO_LOOP=ON"; do
  read -r dir option <<<"$variant"
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVT_BUILD_TESTS=OFF \
    "$option" >/dev/null
  # Only the sources this configuration compiles (the CNG backend is Windows-only).
  mapfile -t files < <(python3 -c '
import json, sys
for entry in json.load(open(sys.argv[1])):
    if "/backend/validate_token/" in entry["file"]:
        print(entry["file"])' "$dir/compile_commands.json" | sort -u)
  if [[ $dir == build/tidy-asio ]]; then
    mapfile -t files < <(printf '%s\n' "${files[@]}" | grep '/server_asio\.cpp$')
  fi
  printf '%s\n' "${files[@]}" | xargs -P"$(nproc)" -n4 clang-tidy -p "$dir" --quiet \
    2>/dev/null >"$dir/tidy.log" || status=1
  grep -E "(warning|error):" "$dir/tidy.log" || true
done
if ((status != 0)); then
  echo "clang-tidy found the above"
  exit 1
fi
echo "clang-tidy: no findings"

#!/usr/bin/env bash
# Runs clang-tidy (.clang-tidy at the root: bugprone, performance and a few core-guideline
# checks, warnings as errors) over the service's own sources, the Asio socket loop included.
# Fails on any finding, on any file clang-tidy could not check and on anything else it says
# (shown), such as a .clang-tidy it cannot read.
#   scripts/check_tidy.sh
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
source scripts/settings.sh
source scripts/install_missing.sh
install_missing clang-tidy cmake ninja-build "$boost_package" libssl-dev git python3

status=0
# The presets "tidy" (epoll and io_uring loops), then "tidy-asio" for the Asio loop's own
# sources.
for preset in tidy tidy-asio; do
  dir=build/$preset
  cmake --preset "$preset" >/dev/null
  # Only the sources this configuration compiles (the CNG backend is Windows-only).
  mapfile -t files < <(python3 -c '
import json, sys
for entry in json.load(open(sys.argv[1])):
    if "/backend/validate_token/" in entry["file"]:
        print(entry["file"])' "$dir/compile_commands.json" | sort -u)
  if [[ $preset == tidy-asio ]]; then
    mapfile -t files < <(printf '%s\n' "${files[@]}" | grep '/server_asio\.cpp$')
  fi
  ((${#files[@]} > 0)) || { echo "$preset: no source to check in $dir/compile_commands.json"; exit 1; }
  # One log per source (named after its path in the repository), its findings and errors
  # together, so that the runs in parallel do not interleave. The compile commands are GCC's,
  # whose warning options clang does not all know.
  logs=$dir/tidy-logs
  rm -rf "$logs" && mkdir -p "$logs"
  printf '%s\0' "${files[@]}" | xargs -0 -n1 -P"$jobs" bash -c \
    'name=${3#"$PWD/"}; clang-tidy -p "$1" --quiet --extra-arg=-Wno-unknown-warning-option \
       "$3" >"$2/${name//\//_}.log" 2>&1' \
    tidy "$dir" "$logs" || status=1
  # Anything said but the count of warnings in headers outside HeaderFilterRegex fails the
  # check too: clang-tidy exits with 0 when it cannot read .clang-tidy, saying so on stderr.
  said=$(cat "$logs"/*.log |
         grep -Ev '^[0-9]+ (warning|error)s? (and [0-9]+ (warning|error)s? )?generated\.$' || true)
  if [[ -n $said ]]; then
    printf '%s\n' "$said"
    status=1
  fi
done
if ((status != 0)); then
  echo "clang-tidy found the above"
  exit 1
fi
echo "clang-tidy: no findings"

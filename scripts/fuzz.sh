#!/usr/bin/env bash
# Builds the libFuzzer targets with AddressSanitizer and UndefinedBehaviorSanitizer and runs each
# for a bounded time, seeded from the test material in tests/data.
#   scripts/fuzz.sh [seconds per target, default 60]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
corpora=tests/data
build=build/fuzz

source scripts/install_missing.sh
install_missing clang libclang-rt-14-dev cmake ninja-build libboost1.81-dev libssl-dev python3

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVT_BUILD_TESTS=OFF -DVT_BUILD_FUZZ=ON -DVT_SANITIZE=address,undefined >/dev/null
cmake --build "$build" -j2 >/dev/null

# Seeds: JSON documents, tokens, raw HTTP requests.
seeds=$build/seeds
rm -rf "$seeds" && mkdir -p "$seeds"/{json,tokens,base64,http}
cp "$corpora"/jsontestsuite/test_parsing/* "$seeds/json/"
python3 - "$corpora" "$seeds" <<'PY'
import json, sys, pathlib
corpora, seeds = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
tokens = []
for name in ("CASES.json", "DERIVED_VARIANTS_A1KEY.json"):
    tokens += [case["token"] for case in json.loads((corpora / "jose-known-keys" / name).read_text())]
for i, token in enumerate(tokens):
    (seeds / "tokens" / f"t{i}").write_text(token)
    (seeds / "base64" / f"b{i}").write_text(token.split(".")[0])
    (seeds / "json" / f"request{i}").write_text(json.dumps({"token": token}))
PY
for dir in "$corpora"/llhttp-request-cases/cases "$corpora"/http11probe/requests; do
  [ -d "$dir" ] && find "$dir" -type f -name '*.http' -exec cp {} "$seeds/http/" \;
done

run() {  # target seed-folder
  local target=$1 seed=$2 work=$build/corpus/$1
  [ -x "$build/fuzz/$target" ] || { echo "$target: not built"; return 0; }
  mkdir -p "$work"
  echo "== $target: ${seconds}s"
  "$build/fuzz/$target" "$work" "$seed" -max_total_time="$seconds" -max_len=65536 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$build/" 2>&1 |
    grep -E "^(stat::number_of_executed_units|stat::peak_rss_mb|==|SUMMARY|ERROR)|Done [0-9]+ runs" || true
  [ "${PIPESTATUS[0]}" -eq 0 ] || { echo "$target: FAILED"; return 1; }
}

status=0
run json_reader_fuzz "$seeds/json" || status=1
run request_document_fuzz "$seeds/json" || status=1
run base64url_fuzz "$seeds/base64" || status=1
run token_checker_fuzz "$seeds/tokens" || status=1
run token_structure_fuzz "$seeds/json" || status=1
run http_request_fuzz "$seeds/http" || status=1
exit $status

#!/usr/bin/env bash
# Builds the libFuzzer targets with AddressSanitizer and UndefinedBehaviorSanitizer and runs each
# for a bounded time, seeded from the test material in tests/data. Fails when a target crashes,
# leaks, exceeds the time or memory allowed for one input, or was not built.
#   scripts/fuzz.sh [seconds per target, default 60]
#   scripts/fuzz.sh --self-check   runs a target that fails on purpose, once per kind of failure,
#                                  and succeeds only when every failure was reported
set -euo pipefail
cd "$(dirname "$0")/.."
self_check=false
if [[ ${1:-} == --self-check ]]; then
  self_check=true
  seconds=5
else
  seconds=${1:-60}
fi
# One input may take this long before the target counts as hung (libFuzzer's default is 20 min).
unit_timeout=30
corpora=tests/data
build=build/fuzz  # the preset "fuzz" (clang)
logs=$build/logs

source scripts/settings.sh
source scripts/install_missing.sh
install_missing clang libclang-rt-14-dev cmake ninja-build "$boost_package" libssl-dev python3

# The build's output is shown only when it fails.
mkdir -p "$build"
{
  cmake --preset fuzz && cmake --build --preset fuzz -j"$jobs"
} >"$build/build.log" 2>&1 || { tail -n 50 "$build/build.log"; echo "fuzz build FAILED"; exit 1; }

# Runs one target on its corpus; its whole output goes to $logs/<target>.log. Shows the final
# statistics, or the error report when the target failed (exit status not 0).
run() {  # target seed-folder
  local target=$1 seed=$2 work=$build/corpus/$1 log=$logs/$1.log status=0
  mkdir -p "$logs"
  if [ ! -x "$build/fuzz/$target" ]; then
    echo "$target: not built" >"$log"
    echo "$target: FAILED, not built"
    return 1
  fi
  mkdir -p "$work"
  echo "== $target: ${seconds}s"
  "$build/fuzz/$target" "$work" "$seed" -max_total_time="$seconds" -max_len=65536 \
    -timeout="$unit_timeout" -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$build/" >"$log" 2>&1 || status=$?
  if ((status != 0)); then
    # The report from its first error line on (a sanitizer's stack, the input saved), or the end.
    if grep -q "ERROR:" "$log"; then sed -n '/ERROR:/,$p' "$log" | head -n 200; else tail -n 40 "$log"; fi
    echo "$target: FAILED with exit status $status; full output in $log"
    return 1
  fi
  grep -E "^(stat::number_of_executed_units|stat::peak_rss_mb)|Done [0-9]+ runs" "$log" || true
}

if $self_check; then
  # Each case must make run() fail, and for the reason the case is about.
  failures=0
  check() {  # case: input target expected-line
    local input=$1 target=$2 expected=$3 seed=$build/self-check/$1
    rm -rf "$seed" "$build/corpus/$target" && mkdir -p "$seed"
    printf '%s' "$input" >"$seed/input"
    if run "$target" "$seed" >/dev/null; then
      echo "self-check: '$input' was reported as success"
      failures=$((failures + 1))
    elif ! grep -q -- "$expected" "$logs/$target.log"; then
      echo "self-check: '$input' failed without '$expected' in $logs/$target.log"
      failures=$((failures + 1))
    else
      echo "self-check: '$input' reported as a failure"
    fi
  }
  unit_timeout=3
  check crash fuzz_self_check "deadly signal"
  check leak fuzz_self_check "ERROR: LeakSanitizer: detected memory leaks"
  check hang fuzz_self_check "ERROR: libFuzzer: timeout"
  check missing no_such_fuzz_target "not built"
  ((failures == 0)) || { echo "self-check: $failures failure(s) went unreported"; exit 1; }
  echo "self-check: every failure was reported"
  exit 0
fi

# Seeds: JSON documents, tokens, raw HTTP requests, and connection lives (session_fuzz).
seeds=$build/seeds
rm -rf "$seeds" && mkdir -p "$seeds"/{json,tokens,base64,http,session}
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
  find "$dir" -type f -name '*.http' -exec cp {} "$seeds/http/" \;
done
# session_fuzz reads its input as events (fuzz/session_fuzz.cpp): each raw request becomes a
# client that writes it and a loop that reads it whole, or in short reads with the answers
# sent between them, and then sees the client close; a few lives more come from its pieces.
python3 - "$seeds" <<'PY'
import pathlib, sys
seeds = pathlib.Path(sys.argv[1])
write, read, reads, send, turn, shut = 4, 5, 8, 9, 13, 17
def life(request, short):
    out = bytes([write, len(request) & 0xFF, len(request) >> 8]) + request
    if short:
        out += bytes([read, 7, send, read, 31, send]) * (len(request) // 39 + 1)
    else:
        out += bytes([reads, 63, send, turn, reads, 63])
    return out + bytes([send, shut, read, 0, send])
for i, path in enumerate(sorted((seeds / "http").iterdir())):
    request = path.read_bytes()[:60000]
    (seeds / "session" / f"whole{i}").write_bytes(life(request, False))
    (seeds / "session" / f"short{i}").write_bytes(life(request, True))
piece, partial, time_passes, shed, drain, fill, body = 0, 11, 12, 15, 16, 18, 19
hand_written = {
    # GET twice pipelined, the second answer sent in part; idle past the keep-alive timeout.
    "idle": [piece, 0, piece, 0, reads, 0, partial, 100, send, send, time_passes, 80],
    # a body that stops arriving: 408
    "body_times_out": [piece, 8, read, 255, time_passes, 61, send],
    # Expect: 100-continue, then the body in two reads
    "continue": [piece, 15, read, 255, send, write, 10, 0] + list(b"0123456789") + [read, 5, read, 5, send],
    # chunked with a trailer, then Connection: close
    "chunked": [piece, 10, piece, 11, piece, 12, piece, 14, piece, 1, reads, 3, send, send],
    # a head over the limit, and a body over it
    "large_head": [piece, 29, piece, 31, piece, 33, fill, 255, fill, 10, reads, 63, send],
    "large_body": [piece, 19, body, 127, 255, body, 1, 2, reads, 63, reads, 63, send],
    # shed while a body arrives; drain while idle and with a request on its way
    "shed": [piece, 8, read, 255, shed, send],
    "drain_idle": [piece, 0, reads, 0, send, drain, time_passes, 1, read, 0],
    "drain_busy": [piece, 0, piece, 0, read, 20, drain, reads, 3, send, send, send],
}
for name, program in hand_written.items():
    (seeds / "session" / name).write_bytes(bytes(program))
PY

status=0
run json_reader_fuzz "$seeds/json" || status=1
run request_document_fuzz "$seeds/json" || status=1
run base64url_fuzz "$seeds/base64" || status=1
run token_checker_fuzz "$seeds/tokens" || status=1
run token_structure_fuzz "$seeds/json" || status=1
run http_request_fuzz "$seeds/http" || status=1
run session_fuzz "$seeds/session" || status=1
exit $status

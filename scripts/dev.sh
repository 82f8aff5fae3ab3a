#!/usr/bin/env bash
# Builds validate_token (Release), starts the development key service and the service, and
# prints a ready-to-paste curl example with a freshly minted token. Ctrl-C stops both.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

source "scripts/settings.sh"
source "scripts/install_missing.sh"

packages=("${build_packages[@]}" python3 curl)

port_in_use() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

install_missing "${packages[@]}"

for port in 8080 5167; do
  if port_in_use "$port"; then
    echo "Port $port on this machine is already in use; stop whatever holds it first." >&2
    exit 1
  fi
done

cmake --preset release
cmake --build --preset release --target validate_token -j"$jobs"
binary=$(find build/release -type f -name validate_token -perm -u+x -print -quit)
[[ -n "$binary" ]] || { echo "validate_token was not built" >&2; exit 1; }

# The development key lives here (mode 0600, made on first use); .dev/ is not committed.
mkdir -p .dev
chmod 700 .dev
key_file=.dev/signing_key

key_pid="" service_pid=""
stop_all() {
  trap - EXIT INT TERM
  [[ -n "$service_pid" ]] && kill "$service_pid" 2>/dev/null || true
  [[ -n "$key_pid" ]] && kill "$key_pid" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap 'stop_all; exit 130' INT TERM
trap stop_all EXIT

python3 tools/key_service.py --key-file "$key_file" 2>.dev/key_service.log &
key_pid=$!
for _ in $(seq 100); do
  curl -fs -o /dev/null --max-time 1 http://127.0.0.1:5167/vandrelle/external_key && break
  kill -0 "$key_pid" 2>/dev/null || { cat .dev/key_service.log >&2; exit 1; }
  sleep 0.1
done

"$binary" &
service_pid=$!
for _ in $(seq 100); do
  curl -fs -o /dev/null --max-time 1 http://127.0.0.1:8080/healthz && break
  if ! kill -0 "$service_pid" 2>/dev/null; then
    echo "validate_token did not start (see its message above)." >&2
    exit 1
  fi
  sleep 0.1
done
curl -fs -o /dev/null --max-time 1 http://127.0.0.1:8080/healthz \
  || { echo "validate_token did not answer /healthz within 10 s." >&2; exit 1; }

token=$(python3 tools/mint_token.py --key-file "$key_file" --user alice --exp +3600)
cat <<MSG

validate_token is answering on http://127.0.0.1:8080 (key service on 127.0.0.1:5167,
log in .dev/key_service.log). Try, with a token for alice valid for one hour:

  curl -i -X POST http://127.0.0.1:8080/validate_token -d '{"token":"$token"}'

More tokens: python3 tools/mint_token.py --key-file $key_file --user bob --exp +600
Press Ctrl-C to stop both.
MSG

wait "$service_pid"

#!/usr/bin/env bash
# Checks the artefacts of scripts/package.sh (which calls this with --check):
#   1. lintian: no error and no warning (informational tags are printed);
#   2. `cmake --install` into a temporary prefix puts every file in place, with a unit that
#      names that prefix;
#   3. the package installs into a temporary root (dpkg --root) without enabling its unit, and
#      purges without a trace; systemd-analyze verifies the installed unit and rates its
#      sandbox;
#   4. the installed binary passes the end-to-end suite;
#   5. the image: its configuration and content; the end-to-end suite against the binary in
#      its root filesystem (chroot, uid 65532) with an /etc/hosts as Kubernetes writes it and
#      a DNS server that knows no "localhost" (which must never be asked); the key service
#      reached with the image's own /etc/hosts; and no start without one;
#   6. deploy/kubernetes.yaml against the Kubernetes API schemas (scripts/check_manifest.sh).
# Everything that listens does so in a private network namespace of its own.
#
#   scripts/check_package.sh dist/validate-token_<version>_amd64.deb dist/validate-token_<version>.oci.tar
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

(($# == 2)) || { echo "usage: scripts/check_package.sh DEB OCI_ARCHIVE" >&2; exit 2; }
deb=$(realpath "$1")
oci=$(realpath "$2")

packages=(lintian systemd python3 python3-yaml iproute2 dpkg-dev cmake)

source "scripts/install_missing.sh"

install_missing "${packages[@]}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
step() { printf '\n--- %s\n' "$*"; }
fail() { echo "FAILED: $*" >&2; exit 1; }
# Runs a command in a new network namespace whose loopback is up.
in_netns() { unshare -n bash -c 'ip link set lo up && exec "$@"' in_netns "$@"; }
e2e() { (cd tests/e2e && PYTHONDONTWRITEBYTECODE=1 in_netns python3 -m unittest "$@"); }
unit=validate_token.service

step "lintian"
lintian --fail-on error,warning --display-info "$deb"

step "cmake --install into a temporary prefix"
prefix="$work/prefix"
cmake --install build/package --prefix "$prefix" >/dev/null
for file in bin/validate_token lib/systemd/system/$unit share/man/man8/validate_token.8.gz \
            share/doc/validate-token/README.md share/doc/validate-token/LICENSE \
            share/validate-token/tools/key_service.py share/validate-token/tools/mint_token.py; do
  [[ -f "$prefix/$file" ]] || fail "cmake --install did not install $file"
done
grep -qx "ExecStart=$prefix/bin/validate_token" "$prefix/lib/systemd/system/$unit" \
  || fail "the installed unit does not start $prefix/bin/validate_token"
out=$(MANPATH="$prefix/share/man" systemd-analyze verify "$prefix/lib/systemd/system/$unit" 2>&1)
[[ -z "$out" ]] || fail "systemd-analyze verify: $out"
echo "installed, and the unit verifies"

step "dpkg --root: install, unit not enabled, purge"
root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
# The maintainer scripts run on this machine with DPKG_ROOT set, as for an offline install;
# the libraries the package depends on are this machine's.
dpkg_root=(dpkg --root="$root" --force-script-chrootless --force-depends --log=/dev/null)
"${dpkg_root[@]}" -i "$deb" 2>&1 | grep -v -e 'dependency problems' -e 'depends on' \
  -e 'is not installed' || true
[[ "$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status}' validate-token)" \
   == "install ok installed" ]] || fail "the package did not install"
[[ -f "$root/lib/systemd/system/$unit" && -x "$root/usr/bin/validate_token" ]] \
  || fail "the package lacks the binary or the unit"
if [[ -n "$(find "$root" -path "$root/lib" -prune -o -name "$unit" -print)" ]]; then
  fail "installing enabled the unit: $(find "$root" -name "$unit" -not -path "$root/lib/*")"
fi
echo "installed; $unit is not enabled"
# Verify the unit as installed, with the package's /usr/bin laid over this machine's in a
# private mount namespace (the unit names /usr/bin/validate_token).
out=$(unshare -m bash -c 'mount -t overlay overlay -o "lowerdir=$1/usr/bin:/usr/bin" /usr/bin &&
                          MANPATH="$1/usr/share/man" systemd-analyze verify "$1/lib/systemd/system/$2"' \
        verify "$root" "$unit" 2>&1)
[[ -z "$out" ]] || fail "systemd-analyze verify: $out"
echo "systemd-analyze verify: no complaint"
# Fails if the exposure rises above 1.1 (its value now; lower is better).
systemd-analyze security --offline=true --threshold=11 "$root/lib/systemd/system/$unit" | tail -1 \
  || fail "the unit's exposure rose above 1.1"

step "end-to-end suite against the installed binary"
VT_BINARY="$root/usr/bin/validate_token" e2e test_startup test_api

"${dpkg_root[@]}" --purge validate-token >/dev/null
left=$(find "$root" -path "$root/var/lib/dpkg" -prune -o -not -type d -print)
[[ -z "$left" ]] || fail "purging left: $left"
echo "purged without a trace"

step "image: configuration and content"
image="$work/image"
mkdir "$image"
python3 scripts/oci_image.py unpack "$oci" "$image"
python3 scripts/oci_image.py check "$image" build/package/deb-root/usr/bin/validate_token LICENSE
rootfs="$image/rootfs"
(cd "$rootfs" && find . -not -type d | sort)

# The service in the image's root filesystem, as uid 65532, the way the image starts it.
launcher="$work/in_image"
printf '#!/bin/sh\nexec chroot --userspec=65532:65532 "%s" /usr/bin/validate_token\n' "$rootfs" \
  > "$launcher"
chmod 755 "$launcher"
[[ -f "$rootfs/etc/hosts" ]] || fail "the image has no /etc/hosts"
cp "$rootfs/etc/hosts" "$work/image_hosts"

step "image: end-to-end suite with a Kubernetes /etc/hosts and a DNS server that knows no localhost"
cat > "$rootfs/etc/hosts" <<'HOSTS'
# Kubernetes-managed hosts file.
127.0.0.1	localhost
::1	localhost ip6-localhost ip6-loopback
fe00::0	ip6-localnet
fe00::0	ip6-mcastprefix
fe00::1	ip6-allnodes
fe00::2	ip6-allrouters
127.0.1.1	validate-token-7c9d8b6f5-x2x4q
HOSTS
cat > "$rootfs/etc/resolv.conf" <<'RESOLV'
search default.svc.cluster.local svc.cluster.local cluster.local
nameserver 127.0.0.1
options ndots:5
RESOLV
dns_log="$work/dns_queries"
(cd tests/e2e && PYTHONDONTWRITEBYTECODE=1 VT_BINARY="$launcher" in_netns bash -c '
  python3 ../../scripts/dns_nxdomain.py "$1" & dns=$!
  trap "kill $dns" EXIT
  for _ in $(seq 50); do [[ -e "$1" ]] && break; sleep 0.1; done
  [[ -e "$1" ]] || { echo "the DNS server did not start" >&2; exit 1; }
  python3 -m unittest test_startup test_api' dns "$dns_log")
[[ ! -s "$dns_log" ]] || fail "the service asked DNS for: $(sort -u "$dns_log" | tr '\n' ' ')"
echo "no DNS query"

step "image: the key service reached with the image's own /etc/hosts"
cp "$work/image_hosts" "$rootfs/etc/hosts"
rm "$rootfs/etc/resolv.conf"
VT_BINARY="$launcher" e2e test_startup.startup_success_test

step "image: no start without /etc/hosts"
rm "$rootfs/etc/hosts"
(cd tests/e2e && PYTHONDONTWRITEBYTECODE=1 VT_BINARY="$launcher" in_netns python3 -c '
from harness import KEY_URL, key_answer, key_service, service
keys = key_service(key_answer(body=b"key"))
try:
    run = service().wait_exit()
finally:
    keys.stop()
print(run)
assert run.stdout.startswith(f"Get \"{KEY_URL}\": ".encode()), run.stdout
assert run.status == 0 and not run.port_opened
')
cp "$work/image_hosts" "$rootfs/etc/hosts"

step "Kubernetes manifest: schema"
bash scripts/check_manifest.sh

step "package checks passed"

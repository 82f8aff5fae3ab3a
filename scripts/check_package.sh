#!/usr/bin/env bash
# Checks the artefacts of scripts/package.sh in DIST for one architecture, ARCH (default
# amd64; package.sh --check checks amd64, scripts/arm64.sh arm64 after its cross build).
# For either architecture:
#   1. the package is of ARCH, its binary a program for ARCH, hardened (`hardening-check`), and
#      lintian reports no error and no warning (informational tags are printed);
#   2. the package and the image each carry the bill of materials beside them; the image's
#      holds to what the image holds, and that check fails once on purpose with a library
#      nobody named; a scanner, offline, names the image's release and every package it holds
#      (scripts/check_scanner.sh);
#   3. the image's configuration and content (the package's binary);
#   4. the end-to-end suite against the package's binary, and against the binary in the image's
#      root filesystem (chroot, uid 65532) with an /etc/hosts as Kubernetes writes it and a DNS
#      server that knows no "localhost" (which must never be asked); the key service reached
#      with the image's own /etc/hosts; and no start without one. arm64 runs under qemu.
# What both architectures share, checked with amd64:
#   5. SHA256SUMS lists every artefact and `sha256sum -c` agrees; the OCI archive's index lists
#      linux/amd64 and linux/arm64 and nothing else;
#   6. the README's plain build (the preset "release", which scripts/dev.sh runs) compiled and
#      linked with the package's commands, its objects with control-flow protection; the PE
#      flags of the Windows program (ASLR with high entropy, DEP, relocations, no timestamp);
#   7. every bill of materials against the CycloneDX 1.6 schema, naming this commit; the zip's
#      inside and beside it;
#   8. `cmake --install` into a temporary prefix puts every file in place, with a unit that
#      names that prefix;
#   9. the package installs into a temporary root (dpkg --root) without enabling its unit, and
#      purges without a trace; systemd-analyze verifies the installed unit and rates its
#      sandbox;
#  10. deploy/kubernetes.yaml against the Kubernetes API schemas (scripts/check_manifest.sh).
# The .exe in the zip is built like the one scripts/windows.sh runs its tests against under Wine.
# Everything that listens does so in a network namespace of its own (tests/support/isolated.py).
#
#   scripts/check_package.sh DIST [amd64|arm64]
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

usage="usage: scripts/check_package.sh DIST [amd64|arm64]"
(($# == 1 || $# == 2)) || { echo "$usage" >&2; exit 2; }
dist=$(realpath "$1")
arch=${2:-amd64}
source "scripts/install_missing.sh"
case "$arch" in
  amd64) machine="Advanced Micro Devices X86-64" triplet=x86_64-linux-gnu qemu=()
         install_missing lintian systemd python3 python3-yaml python3-jsonschema dpkg-dev cmake \
           devscripts binutils binutils-mingw-w64-x86-64 unzip ;;
  arm64) machine=AArch64 triplet=aarch64-linux-gnu qemu=(qemu-aarch64-static)
         # The arm64 C and C++ libraries that the package's binary loads under qemu.
         source "scripts/arm64_toolchain.sh"
         install_missing lintian python3 python3-yaml dpkg-dev devscripts \
           binutils-aarch64-linux-gnu qemu-user-static
         install_arm64_toolchain ;;
  *) echo "$usage" >&2; exit 2 ;;
esac
source "scripts/dist_files.sh"
deb=$(dist_file "$dist" "*_$arch.deb")
oci=$(dist_file "$dist" '*.oci.tar')
image_bom=$(dist_file "$dist" "*_$arch.oci.cdx.json")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
step() { printf '\n--- %s: %s\n' "$arch" "$*"; }
fail() { echo "FAILED: $*" >&2; exit 1; }
# Runs a command in tests/e2e, in a network namespace of its own.
in_tests() {
  (cd tests/e2e && PYTHONDONTWRITEBYTECODE=1 python3 ../support/isolated.py --strict "$@")
}
e2e() { in_tests python3 -m unittest "$@"; }
unit=validate_token.service

step "the package"
[[ "$(dpkg-deb -f "$deb" Architecture)" == "$arch" ]] \
  || fail "$deb is of architecture $(dpkg-deb -f "$deb" Architecture)"
dpkg-deb -x "$deb" "$work/deb"
binary="$work/deb/usr/bin/validate_token"
found=$("$triplet-readelf" -h "$binary" | sed -n 's/^ *Machine: *//p')
[[ "$found" == "$machine" ]] || fail "the package's binary is for $found"
echo "Architecture: $arch; the binary is an $found program"
# Debian 12's C library and its start files (Scrt1.o, crti.o) are built without control-flow
# protection, so no program linked with them can be marked with it: the objects compiled here
# are checked for it below instead. On arm64 branch protection (BTI, PAC) stands for it, which
# hardening-check only knows on x86.
hardening-check --nocfprotection "$binary" || fail "hardening-check: $binary"
lintian --fail-on error,warning --display-info "$deb"

step "unpacking the image"
image="$work/image"
mkdir "$image"
python3 scripts/oci_image.py unpack "$oci" "$image" "$arch"
rootfs="$image/rootfs"
echo "done"

step "bills of materials"
for pair in "$work/deb/usr/share/doc/validate-token/validate-token.cdx.json ${deb%.deb}.cdx.json" \
            "$rootfs/usr/share/doc/validate-token/validate-token.cdx.json $image_bom"; do
  read -r inside beside <<<"$pair"
  cmp "$inside" "$beside" || fail "the bill of materials inside differs from $beside"
done
echo "the package and the image carry the bill of materials beside them"
python3 scripts/sbom.py check-image "$rootfs" "$image_bom"
# The check must see a library that no component names.
libraries="$rootfs/lib/$triplet"
cp "$libraries/libgcc_s.so.1" "$libraries/libunnamed.so.1"
if python3 scripts/sbom.py check-image "$rootfs" "$image_bom" 2>"$work/unnamed"; then
  fail "the image's bill of materials passed with a library it does not name"
fi
grep -q "libunnamed.so.1 is in the image but no component names it" "$work/unnamed" \
  || fail "unexpected complaint: $(cat "$work/unnamed")"
rm "$libraries/libunnamed.so.1"
echo "and fails when a library is added unnamed"

step "image: a scanner names its release and its packages (scripts/check_scanner.sh)"
bash scripts/check_scanner.sh "$rootfs" "$image_bom"

step "image: configuration and content"
python3 scripts/oci_image.py check "$image" "$binary" LICENSE
(cd "$rootfs" && find . -not -type d | sort)

step "end-to-end suite against the package's binary"
VT_BINARY="$binary" VT_LAUNCHER="${qemu[*]}" e2e test_startup test_api

# The service in the image's root filesystem, as uid 65532, the way the image starts it. The
# emulator is a static program: it runs in the chroot, where the image's own loader and
# libraries serve the service.
if ((${#qemu[@]})); then
  install -m 0755 "$(command -v "${qemu[0]}")" "$rootfs/${qemu[0]}"
fi
launcher="$work/in_image"
printf '#!/bin/sh\nexec chroot --userspec=65532:65532 "%s" %s /usr/bin/validate_token\n' \
  "$rootfs" "${qemu[*]/#//}" > "$launcher"
chmod 755 "$launcher"
export VT_LAUNCHER=""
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
VT_BINARY="$launcher" in_tests bash -c '
  python3 ../../scripts/dns_nxdomain.py "$1" & dns=$!
  trap "kill $dns" EXIT
  for _ in $(seq 50); do [[ -e "$1" ]] && break; sleep 0.1; done
  [[ -e "$1" ]] || { echo "the DNS server did not start" >&2; exit 1; }
  python3 -m unittest test_startup test_api' dns "$dns_log"
[[ ! -s "$dns_log" ]] || fail "the service asked DNS for: $(sort -u "$dns_log" | tr '\n' ' ')"
echo "no DNS query"

step "image: the key service reached with the image's own /etc/hosts"
cp "$work/image_hosts" "$rootfs/etc/hosts"
rm "$rootfs/etc/resolv.conf"
VT_BINARY="$launcher" e2e test_startup.startup_success_test

step "image: no start without /etc/hosts"
rm "$rootfs/etc/hosts"
VT_BINARY="$launcher" in_tests python3 -c '
from harness import KEY_URL, key_answer, key_service, service
keys = key_service(key_answer(body=b"key"))
try:
    run = service().wait_exit()
finally:
    keys.stop()
print(run)
assert run.stdout.startswith(f"Get \"{KEY_URL}\": ".encode()), run.stdout
assert run.status == 0 and not run.port_opened
'
cp "$work/image_hosts" "$rootfs/etc/hosts"

if [[ "$arch" != amd64 ]]; then
  step "package checks passed"
  exit 0
fi

step "checksums"
(cd "$dist" && sha256sum --check --strict SHA256SUMS)
listed=$(cd "$dist" && sed 's/^[0-9a-f]*  //' SHA256SUMS | sort)
present=$(cd "$dist" && ls | grep -vx SHA256SUMS | sort)
[[ "$listed" == "$present" ]] \
  || fail "SHA256SUMS lists $(echo $listed), dist/ holds $(echo $present)"

step "the index of images"
platforms=$(python3 scripts/oci_image.py platforms "$oci" | sort | tr '\n' ' ')
[[ "$platforms" == "linux/amd64 linux/arm64 " ]] \
  || fail "the archive's index lists $platforms, not linux/amd64 and linux/arm64"
echo "$platforms"

step "the README's plain build and the Linux objects"
# The README's plain build, which scripts/dev.sh also runs, is configured only: it must build
# the service with the very commands of the package's build, which is checked below.
cmake --preset release >/dev/null
commands() {
  ninja -C "build/$1" -t commands validate_token | sed "s|$PWD/build/$1|BUILD|g; s|build/$1|BUILD|g"
}
diff <(commands release) <(commands package) >/dev/null \
  || fail "the presets release and package build validate_token with different commands"
unmarked=$(find build/package/backend -name '*.o' -exec sh -c \
  'readelf -n "$1" | grep -q "x86 feature: IBT, SHSTK" || echo "$1"' sh {} \;)
[[ -z "$unmarked" ]] || fail "compiled without control-flow protection: $unmarked"
echo "build/package: every object compiled with control-flow protection (IBT, SHSTK)"

step "PE flags of the Windows program"
zip=$(dist_file "$dist" '*_windows-x86_64.zip')
unzip -q "$zip" -d "$work/zip"
exe=("$work"/zip/*/validate_token.exe)
[[ -f "${exe[0]}" ]] || fail "the zip holds no */validate_token.exe"
pe=$(TZ=UTC x86_64-w64-mingw32-objdump -p "${exe[0]}")
for flag in HIGH_ENTROPY_VA DYNAMIC_BASE NX_COMPAT; do
  grep -qx $'\t*'"$flag" <<<"$pe" || fail "validate_token.exe lacks $flag"
done
grep -q 'relocs stripped' <<<"$pe" && fail "validate_token.exe has no relocations to move it"
grep -qx $'Time/Date\t\tThu Jan  1 00:00:00 1970' <<<"$pe" \
  || fail "validate_token.exe carries a timestamp: $(grep Time/Date <<<"$pe")"
echo "ASLR (high entropy, relocations), DEP, no timestamp"

step "bills of materials: the schema, this commit, the zip's"
install_npm_lock scripts/bom_schema build/bom-schema
# python3-jsonschema is Debian's, for Debian's Python.
VT_COMMIT=$(git rev-parse HEAD) /usr/bin/python3 scripts/sbom.py check \
  build/bom-schema/node_modules/@cyclonedx/cyclonedx-library/res/schema "$dist"/*.cdx.json
cmp "$(dirname "${exe[0]}")/validate-token.cdx.json" "${zip%.zip}.cdx.json" \
  || fail "the bill of materials inside the zip differs from the one beside it"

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
# Verify the unit as installed, with the package's /usr/bin laid over this machine's (the unit
# names /usr/bin/validate_token).
out=$(MANPATH="$root/usr/share/man" python3 tests/support/isolated.py \
        --overlay "/usr/bin=$root/usr/bin" systemd-analyze verify "$root/lib/systemd/system/$unit" \
        2>&1)
[[ -z "$out" ]] || fail "systemd-analyze verify: $out"
echo "systemd-analyze verify: no complaint"
# Fails if the exposure rises above 1.1 (its value now; lower is better).
systemd-analyze security --offline=true --threshold=11 "$root/lib/systemd/system/$unit" | tail -1 \
  || fail "the unit's exposure rose above 1.1"
"${dpkg_root[@]}" --purge validate-token >/dev/null
left=$(find "$root" -path "$root/var/lib/dpkg" -prune -o -not -type d -print)
[[ -z "$left" ]] || fail "purging left: $left"
echo "purged without a trace"

step "Kubernetes manifest: schema"
bash scripts/check_manifest.sh

step "package checks passed"

#!/usr/bin/env bash
# Checks the arm64 artefacts of scripts/package.sh in DIST (scripts/check_package.sh calls
# this after its checks of the amd64 ones, which cover what both architectures share: the
# checksums, the bills of materials against the schema, the install rules and the unit):
#   1. the package is of architecture arm64, its binary an aarch64 program, hardened
#      (`hardening-check`), and lintian reports no error and no warning;
#   2. its bill of materials, inside and beside it;
#   3. the OCI archive's index lists linux/amd64 and linux/arm64 and nothing else;
#   4. the arm64 image: its configuration and content (the package's binary), its bill of
#      materials against what it holds, and a scanner names its release and its packages
#      (scripts/check_scanner.sh).
# scripts/arm64.sh runs the end-to-end suite against the package's binary and the image's root
# filesystem under qemu.
#
#   scripts/check_package_arm64.sh dist
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

(($# == 1)) || { echo "usage: scripts/check_package_arm64.sh DIST" >&2; exit 2; }
dist=$(realpath "$1")
source "scripts/dist_files.sh"
deb=$(dist_file "$dist" '*_arm64.deb')
oci=$(dist_file "$dist" '*.oci.tar')
image_bom=$(dist_file "$dist" '*_arm64.oci.cdx.json')

source "scripts/install_missing.sh"
install_missing lintian devscripts binutils-aarch64-linux-gnu python3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
step() { printf '\n--- arm64: %s\n' "$*"; }
fail() { echo "FAILED: $*" >&2; exit 1; }

step "the package"
[[ "$(dpkg-deb -f "$deb" Architecture)" == arm64 ]] \
  || fail "$deb is of architecture $(dpkg-deb -f "$deb" Architecture)"
dpkg-deb -x "$deb" "$work/deb"
binary="$work/deb/usr/bin/validate_token"
machine=$(aarch64-linux-gnu-readelf -h "$binary" | sed -n 's/^ *Machine: *//p')
[[ "$machine" == AArch64 ]] || fail "the package's binary is for $machine"
echo "Architecture: arm64; the binary is an $machine program"
# Branch protection (BTI, PAC) stands for x86's control-flow protection, which
# hardening-check only knows on x86.
hardening-check --nocfprotection "$binary" || fail "hardening-check: $binary"
lintian --fail-on error,warning --display-info "$deb"
cmp "$work/deb/usr/share/doc/validate-token/validate-token.cdx.json" "${deb%.deb}.cdx.json" \
  || fail "the bill of materials inside the package differs from the one beside it"
echo "the package carries the bill of materials beside it"

step "the index of images"
platforms=$(python3 scripts/oci_image.py platforms "$oci" | sort | tr '\n' ' ')
[[ "$platforms" == "linux/amd64 linux/arm64 " ]] \
  || fail "the archive's index lists $platforms, not linux/amd64 and linux/arm64"
echo "$platforms"

step "the image"
image="$work/image"
mkdir "$image"
python3 scripts/oci_image.py unpack "$oci" "$image" arm64
rootfs="$image/rootfs"
python3 scripts/oci_image.py check "$image" "$binary" LICENSE
cmp "$rootfs/usr/share/doc/validate-token/validate-token.cdx.json" "$image_bom" \
  || fail "the bill of materials inside the image differs from $image_bom"
python3 scripts/sbom.py check-image "$rootfs" "$image_bom"
bash scripts/check_scanner.sh "$rootfs" "$image_bom"

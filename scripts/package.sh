#!/usr/bin/env bash
# Builds the release artefacts into dist/ (gitignored), from any folder:
#   validate-token_<version>_amd64.deb               the Debian package (cpack in build/package)
#   validate-token_<version>.oci.tar                 the container image (Containerfile) as an
#                                                    OCI archive, around the package's binary
#   validate-token_<version>_windows-x86_64.zip      validate_token.exe (build/package-windows),
#                                                    the README, the licences
#   validate-token_<version>_amd64.cdx.json, ....oci.cdx.json, ..._windows-x86_64.cdx.json
#                                                    each one's CycloneDX bill of materials,
#                                                    also inside it (scripts/sbom.py)
#   SHA256SUMS                                       the checksums of all of the above
# Every binary is a hardened Release build (cmake/hardening.cmake). The same commit gives the
# same bytes in any folder at any time: times are the last commit's (SOURCE_DATE_EPOCH), the
# folders are mapped away in the binaries, and archive entries are sorted with fixed owners.
# With --check, then checks them with scripts/check_package.sh and builds them again from a
# clone in another folder (scripts/check_reproducible.sh).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

check=0
case "${1:-}" in
  --check) check=1 ;;
  "") ;;
  *) echo "usage: scripts/package.sh [--check]" >&2; exit 2 ;;
esac

packages=(build-essential cmake ninja-build libboost1.81-dev libssl-dev dpkg-dev podman python3
          g++-mingw-w64-x86-64-posix git)

source "scripts/install_missing.sh"

install_missing "${packages[@]}"

build=build/package  # the preset "package"
windows=build/package-windows  # the preset "package-windows"
dist=dist
jobs=$(nproc)
((jobs <= 2)) || jobs=2  # the machine's cores are shared

SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
VT_COMMIT=$(git rev-parse HEAD)
export SOURCE_DATE_EPOCH VT_COMMIT

cmake --preset package
cmake --build --preset package -j"$jobs" --target validate_token
VT_VERSION=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[[ -n "$VT_VERSION" ]] || { echo "no project version in $build/CMakeCache.txt" >&2; exit 1; }
export VT_VERSION
cmake --preset package-windows
cmake --build --preset package-windows -j"$jobs" --target validate_token

name="validate-token_${VT_VERSION}"
deb="$dist/${name}_amd64.deb"
oci="$dist/${name}.oci.tar"
zip="$dist/${name}_windows-x86_64.zip"
rm -rf "$dist"
mkdir -p "$dist"
binary="$build/backend/validate_token/main/validate_token"

# ---------------------------------------------------------------- Debian package
python3 scripts/sbom.py deb "$binary.map" "$build/validate-token.cdx.json"
cp "$build/validate-token.cdx.json" "$dist/${name}_amd64.cdx.json"
rm -f "$build"/*.deb
# cpack owns the entries by root and dates them SOURCE_DATE_EPOCH, in the order of the install
# rules.
(cd "$build" && cpack -G DEB)
cp "$build/${name}_amd64.deb" "$deb"

# ---------------------------------------------------------------- image
# The root filesystem: the package's binary, the libraries it loads, the licence,
# deploy/image/etc, and (scripts/sbom.py) the release files, each package's copyright file and
# dpkg record, and the bill of materials.
image="$build/image"
rootfs="$image/rootfs"
rm -rf "$image" "$build/deb-root"
mkdir -p "$rootfs/etc" "$rootfs/usr/share/doc/validate-token"
dpkg-deb -x "$deb" "$build/deb-root"
install -m 0755 -D "$build/deb-root/usr/bin/validate_token" "$rootfs/usr/bin/validate_token"
install -m 0644 LICENSE "$rootfs/usr/share/doc/validate-token/LICENSE"
install -m 0644 deploy/image/etc/* "$rootfs/etc/"

if ldd "$rootfs/usr/bin/validate_token" | grep -q 'not found'; then
  ldd "$rootfs/usr/bin/validate_token" >&2
  exit 1
fi
for lib in $(ldd "$rootfs/usr/bin/validate_token" | grep -o '/[^ ]*'); do
  real=$(readlink -f "$lib")
  install -m "$(stat -c %a "$real")" -D "$real" "$rootfs$lib"
done
python3 scripts/sbom.py image "$binary.map" "$rootfs" "$dist/${name}.oci.cdx.json"
install -m 0644 "$dist/${name}.oci.cdx.json" \
  "$rootfs/usr/share/doc/validate-token/validate-token.cdx.json"

# A private image store under build/, emptied afterwards: nothing is left in the machine's.
# Its run root is a short folder of this run's own, as podman takes no run root longer than
# 50 characters (the checkout's folder may be longer).
store="$PWD/$build/containers"
runroot=$(mktemp -d /tmp/vt-podman.XXXXXX)
podman=(podman --root "$store" --runroot "$runroot")
cleanup_store() {
  [[ -d "$store" ]] && "${podman[@]}" rmi --all --force >/dev/null 2>&1 || true
  rm -rf "$store"
}
trap 'cleanup_store; rm -rf "$runroot"' EXIT
cleanup_store
"${podman[@]}" build --quiet --timestamp "$SOURCE_DATE_EPOCH" --build-arg "VERSION=$VT_VERSION" \
  -f Containerfile -t "localhost/validate-token:$VT_VERSION" "$image"
"${podman[@]}" save --quiet --format oci-archive -o "$oci" "localhost/validate-token:$VT_VERSION"
python3 scripts/reproducible_archive.py tar "$oci"

# ---------------------------------------------------------------- Windows zip
exe="$windows/backend/validate_token/main/validate_token.exe"
folder="$windows/zip/${name}_windows-x86_64"
rm -rf "$windows/zip"
mkdir -p "$folder/licenses"
python3 scripts/sbom.py windows "$exe.map" "$dist/${name}_windows-x86_64.cdx.json"
install -m 0755 "$exe" "$folder/validate_token.exe"
install -m 0644 README.md LICENSE "$folder/"
install -m 0644 "$dist/${name}_windows-x86_64.cdx.json" "$folder/validate-token.cdx.json"
# The copyright file of each package whose code the .exe carries.
for package in $(python3 -c 'import json, sys
print(*sorted(c["name"] for c in json.load(open(sys.argv[1]))["components"]))' \
                   "$folder/validate-token.cdx.json"); do
  install -m 0644 "/usr/share/doc/$package/copyright" "$folder/licenses/$package.copyright"
done
python3 scripts/reproducible_archive.py zip "$zip" "$folder"

(cd "$dist" && sha256sum -- *.deb *.oci.tar *.zip *.cdx.json > SHA256SUMS)

echo "Built:"
ls -l "$dist"

if ((check)); then
  bash scripts/check_package.sh "$dist"
  bash scripts/check_reproducible.sh "$dist"
fi

#!/usr/bin/env bash
# Builds the release artefacts into dist/ (gitignored), from any folder:
#   validate-token_<version>_amd64.deb               the Debian package (cpack in build/package)
#   validate-token_<version>_arm64.deb               the same for arm64, cross-built with
#                                                    Debian's compiler (build/package-arm64)
#   validate-token_<version>.oci.tar                 the container image (Containerfile) as an
#                                                    OCI archive: an index of a linux/amd64 and
#                                                    a linux/arm64 image, each around its
#                                                    package's binary
#   validate-token_<version>_windows-x86_64.zip      validate_token.exe (build/package-windows),
#                                                    the README, the licences
#   validate-token_<version>_{amd64,arm64}.cdx.json, ..._{amd64,arm64}.oci.cdx.json,
#   validate-token_<version>_windows-x86_64.cdx.json
#                                                    each one's CycloneDX bill of materials,
#                                                    also inside it (scripts/sbom.py)
#   SHA256SUMS                                       the checksums of all of the above
# Every binary is a hardened Release build (cmake/hardening.cmake). The same commit gives the
# same bytes in any folder at any time: times are the last commit's (SOURCE_DATE_EPOCH), the
# folders are mapped away in the binaries, and archive entries are sorted with fixed owners.
# With --check, then checks them with scripts/check_package.sh (the amd64 ones and what both
# architectures share; scripts/arm64.sh checks the arm64 ones) and builds them again from a
# clone in another folder (scripts/check_reproducible.sh).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

check=0
case "${1:-}" in
  --check) check=1 ;;
  "") ;;
  *) echo "usage: scripts/package.sh [--check]" >&2; exit 2 ;;
esac

source "scripts/settings.sh"
# zip and strip-nondeterminism: the Windows zip (reproducible_zip, scripts/dist_files.sh).
packages=("${build_packages[@]}" dpkg-dev podman python3 g++-mingw-w64-x86-64-posix git
          qemu-user-static zip strip-nondeterminism)

source "scripts/install_missing.sh"
source "scripts/dist_files.sh"

install_missing "${packages[@]}"
source "scripts/arm64_toolchain.sh"
install_arm64_toolchain

build=build/package  # the preset "package"
build_arm64=build/package-arm64  # the preset "package-arm64"
windows=build/package-windows  # the preset "package-windows"
dist=dist

SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
VT_COMMIT=$(git rev-parse HEAD)
export SOURCE_DATE_EPOCH VT_COMMIT

cmake --preset package
cmake --build --preset package -j"$jobs" --target validate_token
VT_VERSION=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[[ -n "$VT_VERSION" ]] || { echo "no project version in $build/CMakeCache.txt" >&2; exit 1; }
export VT_VERSION
cmake --preset package-arm64
cmake --build --preset package-arm64 -j"$jobs" --target validate_token
cmake --preset package-windows
cmake --build --preset package-windows -j"$jobs" --target validate_token

name="validate-token_${VT_VERSION}"
oci="$dist/${name}.oci.tar"
zip="$dist/${name}_windows-x86_64.zip"
rm -rf "$dist"
mkdir -p "$dist"

# ---------------------------------------------------------------- Debian packages
# deb ARCH BUILD: the package of the service built in BUILD, into dist/, with its bill of
# materials beside it (and inside it).
deb() {
  local arch=$1 build=$2
  python3 scripts/sbom.py deb "$build/backend/validate_token/main/validate_token.map" \
    "$build/validate-token.cdx.json" "$arch"
  cp "$build/validate-token.cdx.json" "$dist/${name}_$arch.cdx.json"
  rm -f "$build"/*.deb
  # cpack owns the entries by root and dates them SOURCE_DATE_EPOCH, in the order of the
  # install rules.
  (cd "$build" && cpack -G DEB)
  cp "$build/${name}_$arch.deb" "$dist/${name}_$arch.deb"
}
deb amd64 "$build"
deb arm64 "$build_arm64"

# ---------------------------------------------------------------- image
# libraries ARCH BINARY: what the loader loads for BINARY, as ldd lists it (the arm64 loader
# lists them under qemu).
libraries() {
  case "$1" in
    amd64) ldd "$2" ;;
    arm64) qemu-aarch64-static /lib/ld-linux-aarch64.so.1 --list "$2" ;;
  esac
}

# image_rootfs ARCH BUILD: the image's root filesystem in BUILD/image/rootfs, its bill of materials
# into dist/: the package's binary, the libraries it loads, the licence, deploy/image/etc, and
# (scripts/sbom.py) the release files, each package's copyright file and dpkg record, and the
# bill of materials.
image_rootfs() {
  local arch=$1 build=$2
  local rootfs="$build/image/rootfs" bom="$dist/${name}_$arch.oci.cdx.json" list lib real
  rm -rf "$build/image" "$build/deb-root"
  mkdir -p "$rootfs/etc" "$rootfs/usr/share/doc/validate-token"
  dpkg-deb -x "$dist/${name}_$arch.deb" "$build/deb-root"
  install -m 0755 -D "$build/deb-root/usr/bin/validate_token" "$rootfs/usr/bin/validate_token"
  install -m 0644 LICENSE "$rootfs/usr/share/doc/validate-token/LICENSE"
  install -m 0644 deploy/image/etc/* "$rootfs/etc/"
  list=$(libraries "$arch" "$rootfs/usr/bin/validate_token")
  if [[ -z "$list" ]] || grep -q 'not found' <<<"$list"; then
    echo "the libraries of the $arch binary: ${list:-none found}" >&2
    exit 1
  fi
  for lib in $(grep -o '/[^ ]*' <<<"$list"); do
    real=$(readlink -f "$lib")
    install -m "$(stat -c %a "$real")" -D "$real" "$rootfs$lib"
  done
  python3 scripts/sbom.py image "$build/backend/validate_token/main/validate_token.map" \
    "$rootfs" "$bom" "$arch"
  install -m 0644 "$bom" "$rootfs/usr/share/doc/validate-token/validate-token.cdx.json"
}
image_rootfs amd64 "$build"
image_rootfs arm64 "$build_arm64"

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
# One image per architecture (FROM scratch: nothing runs, so no emulation), and one index of
# both, which a node's container runtime picks its own from.
tag="localhost/validate-token:$VT_VERSION"
"${podman[@]}" manifest create "$tag" >/dev/null
for arch in amd64 arm64; do
  context="$build/image"
  [[ "$arch" == amd64 ]] || context="$build_arm64/image"
  "${podman[@]}" build --quiet --platform "linux/$arch" --timestamp "$SOURCE_DATE_EPOCH" \
    --build-arg "VERSION=$VT_VERSION" -f Containerfile -t "$tag-$arch" "$context" >/dev/null
  "${podman[@]}" manifest add "$tag" "containers-storage:$tag-$arch" >/dev/null
done
# Named in the archive's index as the single image was, so that `podman load` tags it.
"${podman[@]}" manifest push --quiet --all --format oci "$tag" "oci-archive:$oci:$tag"
reproducible_tar "$oci"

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
reproducible_zip "$zip" "$folder"

(cd "$dist" && sha256sum -- *.deb *.oci.tar *.zip *.cdx.json > SHA256SUMS)

echo "Built:"
ls -l "$dist"

if ((check)); then
  bash scripts/check_package.sh "$dist"
  bash scripts/check_reproducible.sh "$dist"
fi

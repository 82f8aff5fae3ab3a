#!/usr/bin/env bash
# Builds the deploy artefacts into dist/ (gitignored):
#   dist/validate-token_<version>_amd64.deb   the Debian package (Release, with Debian's
#                                              hardening flags; cpack in build/package)
#   dist/validate-token_<version>.oci.tar     the container image (Containerfile) as an OCI
#                                              archive, around the package's binary
# With --check, then checks both with scripts/check_package.sh (lintian, the end-to-end suite
# against the installed binary and against the binary inside the image, the Kubernetes
# manifest's schema).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

check=0
case "${1:-}" in
  --check) check=1 ;;
  "") ;;
  *) echo "usage: scripts/package.sh [--check]" >&2; exit 2 ;;
esac

packages=(build-essential cmake ninja-build libboost1.81-dev libssl-dev dpkg-dev podman)

source "scripts/install_missing.sh"

install_missing "${packages[@]}"

build=build/package  # the preset "package"
dist=dist

export DEB_BUILD_MAINT_OPTIONS=hardening=+all
# Debian's hardening flags are this machine's dpkg-buildflags, on top of the preset.
cmake --preset package \
  -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)"
cmake --build --preset package -j"$(nproc)" --target validate_token
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[[ -n "$version" ]] || { echo "no project version in $build/CMakeCache.txt" >&2; exit 1; }

mkdir -p "$dist"
deb="$dist/validate-token_${version}_amd64.deb"
oci="$dist/validate-token_${version}.oci.tar"
rm -f "$build"/*.deb "$deb" "$oci"
(cd "$build" && cpack -G DEB)
cp "$build/validate-token_${version}_amd64.deb" "$deb"

# The image's root filesystem: the package's binary, the libraries it loads, their copyright
# files, the licence and deploy/image/etc.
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
  owner=$(dpkg -S "$lib" 2>/dev/null || dpkg -S "$real")
  owner=${owner%%:*}
  install -m 0644 -D "/usr/share/doc/$owner/copyright" "$rootfs/usr/share/doc/$owner/copyright"
done

# A private image store under build/, emptied afterwards: nothing is left in the machine's.
store="$PWD/$build/containers"
podman=(podman --root "$store/storage" --runroot "$store/run")
cleanup_store() {
  [[ -d "$store" ]] && "${podman[@]}" rmi --all --force >/dev/null 2>&1 || true
  rm -rf "$store"
}
trap cleanup_store EXIT
cleanup_store
# Times in the image are the last commit's, so the same sources give the same image (digest).
epoch=$(git log -1 --format=%ct 2>/dev/null || echo 0)
"${podman[@]}" build --quiet --timestamp "$epoch" --build-arg "VERSION=$version" \
  -f Containerfile -t "localhost/validate-token:$version" "$image"
"${podman[@]}" save --quiet --format oci-archive -o "$oci" "localhost/validate-token:$version"

echo "Built:"
ls -l "$deb" "$oci"

if ((check)); then
  bash scripts/check_package.sh "$deb" "$oci"
fi

# Sourced by scripts/package.sh and scripts/arm64.sh (after scripts/install_missing.sh):
# `install_arm64_toolchain` installs what the arm64 cross build needs where it is missing:
# Debian's cross compiler, and through multiarch the arm64 OpenSSL to link with and the arm64
# C and C++ run-time libraries the image carries and the emulated tests load. libc6:arm64 is
# pinned to this machine's libc6 version, which the two architectures must share: apt would
# otherwise upgrade the amd64 C library and a dozen packages with it. The Boost headers are
# the amd64 package's, which are the same files as the arm64 package's.
# `dpkg_has STATE VERSION`: whether STATE, dpkg-query's '${Status} ${Version}' of a package,
# is installed, and of VERSION exactly where one is given (any version where it is empty).
dpkg_has() {
  if [[ -z "$2" ]]; then
    [[ "$1" == "install ok installed "* ]]
  else
    [[ "$1" == "install ok installed $2" ]]
  fi
}

install_arm64_toolchain() {
  install_missing g++-aarch64-linux-gnu pkg-config
  local libc
  libc=$(dpkg-query -W -f='${Version}' "libc6:$(dpkg --print-architecture)")
  local wanted=("libc6:arm64=$libc" libssl-dev:arm64 libstdc++6:arm64) missing=() pkg
  for pkg in "${wanted[@]}"; do
    local name=${pkg%%=*} version=${pkg#*=}
    [[ "$version" == "$pkg" ]] && version=""
    local have
    have=$(dpkg-query -W -f='${Status} ${Version}' "$name" 2>/dev/null || true)
    dpkg_has "$have" "$version" || missing+=("$pkg")
  done
  ((${#missing[@]} == 0)) && return 0
  dpkg --print-foreign-architectures | grep -qx arm64 || as_root dpkg --add-architecture arm64
  as_root apt-get update  # for apt-cache, below
  # Where the archive no longer has this machine's libc6 version for arm64 (a machine older than
  # the archive's last update), both architectures move to the version it has.
  if ! apt-cache madison libc6:arm64 | awk -F'|' '{gsub(/ /, "", $2); print $2}' \
      | grep -qxF "$libc"; then
    local i
    for i in "${!missing[@]}"; do
      [[ "${missing[i]}" == libc6:arm64=* ]] && missing[i]=libc6:arm64
    done
    missing+=("libc6:$(dpkg --print-architecture)")
  fi
  apt_install "${missing[@]}"
}

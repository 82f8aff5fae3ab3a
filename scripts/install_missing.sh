# Sourced by the project's scripts: `install_missing pkg...` installs the Debian packages that
# are not installed yet (with apt_install, only when something is missing); `install_npm_lock
# DIR DEST` installs a folder's pinned npm packages (below).
install_missing() {
  local missing=() pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" \
      || missing+=("$pkg")
  done
  ((${#missing[@]} == 0)) || apt_install "${missing[@]}"
}

# `as_root CMD...` runs CMD as root (through sudo when not root), without questions from apt.
as_root() {
  local sudo=()
  ((EUID == 0)) || sudo=(sudo)
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive "$@"
}

# `apt_install PKG...` installs the packages with apt-get, after an update.
apt_install() {
  echo "Installing: $*"
  as_root apt-get update
  as_root apt-get install -y --no-install-recommends "$@"
}

# `install_npm_lock DIR DEST` installs the npm packages pinned in DIR/package-lock.json into
# DEST/node_modules with `npm ci` (which checks each package against its integrity hash, and
# runs no install scripts here), after Node.js and npm where they are missing. It does nothing
# when DEST already holds the packages of that same lock file.
install_npm_lock() {
  local src=$1 dest=$2
  install_missing nodejs
  command -v npm >/dev/null || install_missing npm
  mkdir -p "$dest"
  if [[ -d "$dest/node_modules" ]] && cmp -s "$src/package-lock.json" "$dest/package-lock.json"; then
    return 0
  fi
  cp "$src/package.json" "$src/package-lock.json" "$dest/"
  # A failed install must not pass for a finished one next time.
  (cd "$dest" && npm ci --no-audit --no-fund --ignore-scripts) || {
    rm -f "$dest/package-lock.json"
    return 1
  }
}

# Sourced by the project's scripts: `install_missing pkg...` installs the Debian packages that
# are not installed yet (apt-get update first, only when something is missing; sudo when not
# root).
install_missing() {
  local missing=() pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" \
      || missing+=("$pkg")
  done
  ((${#missing[@]} == 0)) && return 0
  echo "Installing: ${missing[*]}"
  local sudo=()
  ((EUID == 0)) || sudo=(sudo)
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
    "${missing[@]}"
}

# `npm_ci_pinned SRC DEST` installs the npm packages pinned in SRC/package-lock.json into
# DEST/node_modules with `npm ci` (which checks each package against its integrity hash, and
# runs no install scripts here), unless DEST already holds that lock's packages.
npm_ci_pinned() {
  local src=$1 dest=$2
  install_missing nodejs
  command -v npm >/dev/null || install_missing npm
  mkdir -p "$dest"
  if [[ ! -d "$dest/node_modules" ]] \
     || ! cmp -s "$src/package-lock.json" "$dest/package-lock.json"; then
    cp "$src/package.json" "$src/package-lock.json" "$dest/"
    (cd "$dest" && npm ci --no-audit --no-fund --ignore-scripts)
  fi
}

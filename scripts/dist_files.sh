# Sourced by the scripts that check what scripts/package.sh put in a folder: `dist_file DIST
# PATTERN` prints the one file of DIST that matches PATTERN, and fails, naming the pattern, when
# there is none or more than one.
dist_file() {
  local found=("$1"/$2)
  ((${#found[@]} == 1)) && [[ -f "${found[0]}" ]] \
    || { echo "expected one $2 in $1" >&2; return 1; }
  echo "${found[0]}"
}

# Sourced by the scripts that write or check the release artefacts in a folder (dist/).
#
# `dist_file DIST PATTERN` prints the one file of DIST that matches PATTERN, and fails, naming
# the pattern, when there is none or more than one.
dist_file() {
  local found=("$1"/$2)
  ((${#found[@]} == 1)) && [[ -f "${found[0]}" ]] \
    || { echo "expected one $2 in $1" >&2; return 1; }
  echo "${found[0]}"
}

# Archives whose bytes depend only on what they hold: entries sorted by name, dated
# SOURCE_DATE_EPOCH, and keeping only whether they are executable (0755 or 0644).
#
# `reproducible_zip OUT DIR` zips DIR under its own name: zip -X leaves out owners and extra
# times, and Debian's strip-nondeterminism sets the order, the times and the modes.
reproducible_zip() {
  local out folder=${2%/}
  out=$(realpath -m "$1")
  rm -f "$out.part.zip"
  (cd "$(dirname "$folder")" && zip -q -X -9 -r "$out.part.zip" "$(basename "$folder")")
  strip-nondeterminism --type zip --timestamp "$SOURCE_DATE_EPOCH" "$out.part.zip"
  mv "$out.part.zip" "$out"
}

# `reproducible_tar ARCHIVE` writes the tar ARCHIVE (an OCI archive as podman saves it) again in
# place, with the same entries and contents, owned by 0:0 with no user or group names. It
# refuses an archive holding anything but files and folders. (strip-nondeterminism has no
# handler for a plain tar.)
reproducible_tar() {
  local archive=$1 unpacked others status=0 -
  set -o pipefail
  others=$(tar --list --verbose --file="$archive" | grep -v '^[-d]') && {
    echo "$archive: unexpected entry: $others" >&2
    return 1
  }
  unpacked=$(mktemp -d)
  tar --extract --file="$archive" --directory="$unpacked" \
    && tar --list --file="$archive" | LC_ALL=C sort \
    | tar --create --file="$archive.part" --directory="$unpacked" --format=ustar \
        --no-recursion --verbatim-files-from --files-from=- --mtime="@$SOURCE_DATE_EPOCH" \
        --owner=0 --group=0 --numeric-owner --mode=u=rwX,go=rX \
    && mv "$archive.part" "$archive" || status=$?
  rm -rf "$unpacked"
  return "$status"
}

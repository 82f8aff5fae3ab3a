#!/usr/bin/env bash
# Builds the release artefacts again, with scripts/package.sh in a fresh clone of HEAD in
# another folder (100 characters long, with a space in it, as a user's checkout may be), and
# compares every file with those in DIST byte for byte. package.sh --check calls this after
# its checks, so the two builds are minutes apart. Where files differ, diffoscope says how,
# and this fails. Before the second build it compares DIST's first file with a copy of it with
# one byte changed, which must differ, so a comparison that cannot fail fails here.
#
#   scripts/check_reproducible.sh dist
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

(($# == 1)) || { echo "usage: scripts/check_reproducible.sh DIST" >&2; exit 2; }
dist=$(realpath "$1")
fail() { echo "FAILED: $*" >&2; exit 1; }

# The clone builds the commit: the first build must have too.
[[ -z "$(git status --porcelain --untracked-files=no)" ]] \
  || fail "the checkout has uncommitted changes; the second build would not have them: commit first"

# Names each FILE whose bytes in folder A and folder B differ.
differing() {  # A B FILE...
  local a=$1 b=$2 file
  shift 2
  for file in "$@"; do
    cmp -s "$a/$file" "$b/$file" || echo "$file"
  done
}

parent=$(mktemp -d)
trap 'rm -rf "$parent"' EXIT

# The comparison must be able to fail: a copy of DIST's first file with one byte changed.
planted=$(cd "$dist" && ls | sort | head -n 1)
[[ -n "$planted" ]] || fail "$dist holds no file"
mkdir "$parent/planted"
cp "$dist/$planted" "$parent/planted/"
byte=$(head -c 1 "$dist/$planted")
[[ "$byte" == x ]] && byte=y || byte=x
printf '%s' "$byte" | dd of="$parent/planted/$planted" bs=1 count=1 conv=notrunc status=none
[[ "$(differing "$dist" "$parent/planted" "$planted")" == "$planted" ]] \
  || fail "the comparison did not see one byte of $planted changed"
echo "the comparison sees one byte of $planted changed"

printf '\n--- reproducible: a second build in another folder, %s\n' "$(date -u +%H:%M:%S)"
folder="$parent/second build/"
name=validate-token
folder+=$(printf '%*s' $((100 - ${#folder} - 1 - ${#name})) '' | tr ' ' x)
clone="$folder/$name"
git clone --quiet --no-hardlinks "$PWD" "$clone"
git -C "$clone" checkout --quiet --detach "$(git rev-parse HEAD)"
echo "in $clone (${#clone} characters)"
(cd "$clone" && bash scripts/package.sh >"$parent/package.log" 2>&1) \
  || { cat "$parent/package.log" >&2; fail "the second build failed"; }

first=$(cd "$dist" && ls | sort)
second=$(cd "$clone/dist" && ls | sort)
[[ "$first" == "$second" ]] \
  || fail "the builds made different files: $(echo $first) / $(echo $second)"
mapfile -t differ < <(differing "$dist" "$clone/dist" $first)
if ((${#differ[@]})); then
  source "scripts/install_missing.sh"
  install_missing diffoscope-minimal
  for file in "${differ[@]}"; do
    diffoscope --text=- "$dist/$file" "$clone/dist/$file" || true
  done
  fail "the second build differs in: ${differ[*]}"
fi
(cd "$clone/dist" && sha256sum -- $second)
echo "the second build's files are byte for byte the first's ($(date -u +%H:%M:%S))"

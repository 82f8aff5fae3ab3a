#!/usr/bin/env bash
# Builds the release artefacts again, with scripts/package.sh in a fresh clone of HEAD in
# another folder (100 characters long, with a space in it, as a user's checkout may be), and
# compares every file with those in DIST byte for byte. package.sh --check calls this after
# its checks, so the two builds are minutes apart. Where files differ, diffoscope says how,
# and this fails.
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

printf '\n--- reproducible: a second build in another folder, %s\n' "$(date -u +%H:%M:%S)"
parent=$(mktemp -d)
trap 'rm -rf "$parent"' EXIT
folder="$parent/second build/"
name=validate-token
folder+=$(printf '%*s' $((100 - ${#folder} - 1 - ${#name})) '' | tr ' ' x)
clone="$folder/$name"
git clone --quiet --no-hardlinks "$PWD" "$clone"
git -C "$clone" checkout --quiet --detach "$(git rev-parse HEAD)"
echo "in $clone (${#clone} characters)"
(cd "$clone" && bash scripts/package.sh >"$parent/package.log" 2>&1) \
  || { cat "$parent/package.log" >&2; fail "the second build failed"; }

differ=()
first=$(cd "$dist" && ls | sort)
second=$(cd "$clone/dist" && ls | sort)
[[ "$first" == "$second" ]] \
  || fail "the builds made different files: $(echo $first) / $(echo $second)"
for file in $first; do
  cmp -s "$dist/$file" "$clone/dist/$file" || differ+=("$file")
done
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

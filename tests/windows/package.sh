#!/usr/bin/env bash
# The release archive, made by CPack as the package target makes it, holds exactly the program of this build
# tree, its notice and their checksums. Arguments: the build tree, the program, the version, a directory to
# work in.
set -euo pipefail
[ $# -eq 4 ] || { echo "usage: package.sh BUILD_TREE PROGRAM.exe VERSION DIRECTORY" >&2; exit 2; }
tree=$1 program=$2 version=$3 base=$4
fail() { echo "FAILED: $*" >&2; status=1; }

work=$(mktemp -d "$base/package.XXXXXX")
trap 'rm -rf "$work"' EXIT
(cd "$tree" && cpack --config CPackConfig.cmake -B "$work") >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; exit 1; }
archive=$work/analyse-sauvegarde-$version-windows-x64.zip
[ -f "$archive" ] || { echo "FAILED: no $(basename "$archive") in: $(ls "$work")" >&2; exit 1; }

status=0
listing=$(cd "$work" && cmake -E tar tf "$archive" | sort | tr '\n' ' ')
[ "$listing" = "LISEZMOI.txt SHA256SUMS analyse-sauvegarde.exe " ] || fail "the archive holds: $listing"
mkdir "$work/x"
(cd "$work/x" && cmake -E tar xf "$archive")
cmp -s "$program" "$work/x/analyse-sauvegarde.exe" || fail "the archive's program is not the build tree's"
(cd "$work/x" && sha256sum --check --strict --quiet SHA256SUMS) || fail "SHA256SUMS: $(cat "$work/x/SHA256SUMS")"
[ "$(cut -d' ' -f3 "$work/x/SHA256SUMS" | tr '\n' ' ')" = "analyse-sauvegarde.exe LISEZMOI.txt " ] ||
    fail "SHA256SUMS does not list both files: $(cat "$work/x/SHA256SUMS")"
notice=$work/x/LISEZMOI.txt
[ "$(head -c 3 "$notice" | od -An -tx1 | tr -d ' ')" = efbbbf ] || fail "LISEZMOI.txt has no UTF-8 byte order mark"
[ "$(grep -c $'\r$' "$notice")" = "$(wc -l <"$notice")" ] || fail "LISEZMOI.txt has lines without a Windows line end"
head -n 1 "$notice" | grep -qF "version $version" || fail "LISEZMOI.txt does not give version $version"
[ $status -ne 0 ] || echo "package: $(basename "$archive") holds the program, LISEZMOI.txt and their checksums"
exit $status

#!/usr/bin/env bash
# Two builds of one commit give the same .exe: the program of this build tree is built again from a copy of
# the sources at another path, in a build tree at another path, and the two files must be byte for byte
# the same. Only the program's own target is built the second time.
# Arguments: the source tree, the program, the build type and C++ flags of this tree, a directory to work in.
set -euo pipefail
[ $# -eq 5 ] || { echo "usage: reproducible.sh SOURCES PROGRAM.exe BUILD_TYPE CXX_FLAGS DIRECTORY" >&2; exit 2; }
sources=$1 program=$2 buildType=$3 cxxFlags=$4 base=$5

work=$(mktemp -d "$base/reproducible.XXXXXX")
trap 'rm -rf "$work"' EXIT
# Paths of other lengths than the originals, so that any path left in the file also moves what follows it.
copy=$work/another-checkout-of-the-sources
mkdir "$copy"
for entry in "$sources"/* "$sources"/.[!.]*; do
    case "${entry##*/}" in
    build | tests | bench | .git) ;; # not read by the program's build
    *) [ -e "$entry" ] && cp -R "$entry" "$copy/" ;;
    esac
done

cmake -S "$copy" -B "$work/b" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$copy/cmake/mingw-w64.toolchain.cmake" \
    -DCMAKE_BUILD_TYPE="$buildType" -DCMAKE_CXX_FLAGS="$cxxFlags" -DBUILD_TESTING=OFF >"$work/configure.log" 2>&1 ||
    { cat "$work/configure.log" >&2; exit 1; }
cmake --build "$work/b" --target analyse-sauvegarde >"$work/build.log" 2>&1 || { cat "$work/build.log" >&2; exit 1; }

if ! cmp "$program" "$work/b/analyse-sauvegarde.exe"; then
    echo "FAILED: the second build differs from $program in $(cmp -l "$program" "$work/b/analyse-sauvegarde.exe" | wc -l) bytes" >&2
    exit 1
fi
echo "reproducible: a second build at other paths gives the same $(stat -c %s "$program") bytes"

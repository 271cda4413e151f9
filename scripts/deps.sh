# Installs the Debian packages named in the arguments that are not installed yet. Sourced by run and test.
installMissing() {
    local missing=()
    for package in "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    echo "Installing: ${missing[*]}" >&2
    "${sudo[@]}" apt-get update -qq >&2
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
}

buildPackages=(g++ cmake ninja-build libboost-dev nlohmann-json3-dev)
testPackages=(googletest libgtest-dev)
# The page tests: Chromium to drive, bindfs for the gate that holds an analysis while a test looks at it, and
# the two font families that the layout checks force on the page (DejaVu, and Liberation, metric-compatible with
# Arial).
pageTestPackages=(chromium bindfs fonts-dejavu-core fonts-liberation2)
# The Windows build and its tests under Wine (GoogleTest comes from the googletest sources above): the icon is
# drawn by rsvg-convert and packed by icotool, and the resource tests read the .exe back with pefile.
windowsPackages=(mingw-w64 wine wine64 librsvg2-bin icoutils python3-pefile)
# The fuzz targets: clang and its libFuzzer and sanitizer runtimes (the sanitizer builds use g++'s own).
fuzzPackages=(clang-14 libclang-rt-14-dev)

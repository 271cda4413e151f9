# Shared by the Wine test scripts: a fresh prefix of their own, removed on exit with its server.
# Sourced; expects `set -euo pipefail`.

wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver

# No display, no Mono or Gecko installers, no menu entries written to the user's desktop.
unset DISPLAY WAYLAND_DISPLAY
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree=;mshtml=;winemenubuilder.exe=d${WINEDLLOVERRIDES:+;$WINEDLLOVERRIDES}"
# File names on the Linux side are UTF-8 whatever the caller's locale.
export LC_ALL=C.UTF-8

cleanupActions=()
runCleanup() {
    local action
    for action in "${cleanupActions[@]}"; do
        eval "$action" || true
    done
}
trap runCleanup EXIT

newPrefix() {
    local attempt
    local base=${TMPDIR:-/tmp}
    for attempt in 1 2 3; do
        WINEPREFIX=$(mktemp -d "$base/wine-prefix.XXXXXX")
        export WINEPREFIX
        # Wine's server keeps its socket in a folder that it makes under TMPDIR and leaves there when it ends:
        # under a temporary folder of the prefix's own, it is removed with the prefix.
        mkdir "$WINEPREFIX.tmp"
        export TMPDIR=$WINEPREFIX.tmp
        cleanupActions=("\"$wineserver\" -k >/dev/null 2>&1" "rm -rf \"$WINEPREFIX\" \"$WINEPREFIX.tmp\""
                        "${cleanupActions[@]}")
        if "$wine" wineboot --init >"$WINEPREFIX.boot.log" 2>&1; then
            rm -f "$WINEPREFIX.boot.log"
            return 0
        fi
        # A prefix made while many others are being made now and then comes out without its system libraries
        # ("could not load kernel32.dll"): that one is given up, and a fresh one made.
        cat "$WINEPREFIX.boot.log" >&2
        rm -f "$WINEPREFIX.boot.log"
        "$wineserver" -k >/dev/null 2>&1 || true
    done
    echo "wineboot failed" >&2
    return 1
}

fail() {
    echo "FAILED: $*" >&2
    exit 1
}

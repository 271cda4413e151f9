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
    WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/wine-prefix.XXXXXX")
    export WINEPREFIX
    cleanupActions=("\"$wineserver\" -k >/dev/null 2>&1" "rm -rf \"$WINEPREFIX\"" "${cleanupActions[@]}")
    if ! "$wine" wineboot --init >"$WINEPREFIX.boot.log" 2>&1; then
        cat "$WINEPREFIX.boot.log" >&2
        rm -f "$WINEPREFIX.boot.log"
        echo "wineboot failed" >&2
        return 1
    fi
    rm -f "$WINEPREFIX.boot.log"
}

fail() {
    echo "FAILED: $*" >&2
    exit 1
}

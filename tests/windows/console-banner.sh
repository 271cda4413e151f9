#!/usr/bin/env bash
# The banner on a console under Wine: the program started on a terminal, where Wine gives it a console, must
# name the console window and show the accented letters as such (written as UTF-16, not as bytes in the
# console's code page), then end on the exit command. Argument: the program.
set -euo pipefail
here=$(dirname "$0")
. "$here/wine-lib.sh"
[ $# -eq 1 ] || fail "usage: console-banner.sh PROGRAM.exe"
program=$1
. "$here/http.sh"
command -v script >/dev/null || fail "script (util-linux) is needed to give the program a terminal"
script -qec true /dev/null >/dev/null 2>&1 </dev/null || fail "script found no pseudo-terminal to give the program"

work=$(mktemp -d "${TMPDIR:-/tmp}/console-wine.XXXXXX")
cleanupActions+=("rm -rf \"$work\"")
newPrefix
# No browser can start: the banner must show and the program serve all the same.
export WINEDLLOVERRIDES="$WINEDLLOVERRIDES;rundll32.exe=d"

# A wide terminal, so that the console does not wrap the address line. The output file exists before the
# program starts, so that waiting for the banner never finds it missing.
: >"$work/terminal"
script -qfec "stty cols 400 rows 40; exec \"$wine\" \"$program\"" /dev/null >>"$work/terminal" 2>&1 </dev/null &
pid=$!
cleanupActions=("kill $pid 2>/dev/null" "${cleanupActions[@]}")

# The console draws with escape sequences, names its window with another (ESC ] 0 ; title BEL) and ends lines
# with carriage returns.
plainLines() { sed -e 's/\x1b\[[0-9;?]*[A-Za-z]//g' -e 's/\x1b\][^\x07]*\x07//g' -e 's/\r//g'; }
readBanner "$work/terminal" "$pid" plainLines
plainLines <"$work/terminal" >"$work/plain"
for line in "SORBELUNE - Analyse de sauvegarde" "Ouvrez si nécessaire : http://127.0.0.1:$port/$token/" \
    "Fermez cette fenêtre pour arrêter le logiciel."; do
    grep -qxF "$line" "$work/plain" || fail "console: no line \"$line\" in: $(od -c "$work/terminal")"
done

# The window's title, which the console passes on to the terminal.
grep -qaF $'\e]0;SORBELUNE – Analyse de sauvegarde\a' "$work/terminal" ||
    fail "console: no window title \"SORBELUNE – Analyse de sauvegarde\" in: $(od -c "$work/terminal")"

http POST "/$token/exit"
[ "$httpStatus" = 200 ] && [ "$httpBody" = OK ] || fail "exit: $httpStatus $httpBody"
waitForEnd "$pid"
echo "console banner under Wine: shown as Unicode text under the program's title, and the exit command ends the program"

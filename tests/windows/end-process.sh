#!/usr/bin/env bash
# The program's immediate end: status 0, and none of the clean-up of an orderly exit (DLL detach code,
# fiber-local storage callbacks) run, while another thread is busy. ExitProcess, which runs it, is tried
# first, so that the check is known to see the difference.
set -euo pipefail
. "$(dirname "$0")/wine-lib.sh"
[ $# -eq 1 ] || fail "usage: end-process.sh END_PROCESS.exe"
newPrefix
status=0
out=$("$wine" "$1" exit-process) || status=$?
[ "$status" -eq 0 ] || fail "ExitProcess ended with status $status"
[[ $out == *"clean-up ran"* ]] || fail "ExitProcess ran no clean-up that this check could see: $out"
status=0
out=$("$wine" "$1") || status=$?
[ "$status" -eq 0 ] || fail "the immediate end gave status $status"
[[ $out != *"clean-up ran"* ]] || fail "the immediate end ran the clean-up of an orderly exit"
echo "end-process: status 0, no clean-up"

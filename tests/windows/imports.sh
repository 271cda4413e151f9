#!/usr/bin/env bash
# The program must start on a bare Windows: every DLL it imports is one that Windows itself provides.
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: imports.sh OBJDUMP PROGRAM.exe" >&2; exit 2; }
objdump=$1 program=$2
system=" kernel32.dll msvcrt.dll ws2_32.dll mswsock.dll bcrypt.dll advapi32.dll user32.dll shell32.dll ntdll.dll "
imports=$("$objdump" -p "$program" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z')
[ -n "$imports" ] || { echo "FAILED: no import found in $program" >&2; exit 1; }
status=0
for dll in $imports; do
    case "$system" in
    *" $dll "*) ;;
    *) echo "FAILED: $program imports $dll, which Windows does not provide" >&2; status=1 ;;
    esac
done
[[ $imports == *kernel32.dll* ]] || { echo "FAILED: no kernel32.dll among the imports: $imports" >&2; status=1; }
[ $status -ne 0 ] || echo "imports: $(echo $imports)"
exit $status

#!/usr/bin/env bash
# End to end under Wine: the real program, started as a user would start it, on a tree mapped as drive M:,
# driven over HTTP the way the page drives it. Arguments: the program, the launch recorder (which stands in
# for rundll32.exe), and a directory on a disk file system to hold the tree.
set -euo pipefail
here=$(dirname "$0")
. "$here/wine-lib.sh"
[ $# -eq 3 ] || fail "usage: e2e.sh PROGRAM.exe RECORDER.exe DIRECTORY"
program=$1 recorder=$2 base=$3
. "$here/http.sh"

# A tree on tmpfs is not what a drive is made of; the build tree normally lies on a disk.
case "$(stat -f -c %T "$base")" in
tmpfs | ramfs) base=/var/tmp ;;
esac
case "$(stat -f -c %T "$base")" in
tmpfs | ramfs) fail "no disk file system found for the tree ($base is $(stat -f -c %T "$base"))" ;;
esac
work=$(mktemp -d "$base/e2e-wine.XXXXXX")
cleanupActions+=("rm -rf \"$work\"")

newPrefix

# The tree: one entry for each rule the walk and the classifier apply to what a listing shows.
tree=$work/tree
makeFile() { # PATH SIZE: a file of that size, sparse past its first byte
    mkdir -p "$(dirname "$tree/$1")"
    printf x >"$tree/$1"
    truncate -s "$2" "$tree/$1"
}
makeFile docs/Rapport.PDF 1000
makeFile docs/vide.doc 0
makeFile "Photos été/IMG_0001.JPG" 2000
makeFile backup.tar.gz 3000
makeFile image.iso 5368709120 # the high half of the size in the listing
makeFile README 10
makeFile .profile 30 # hidden for Wine, counted all the same
makeFile Budget.xlsx 80
makeFile chanson.flac 110
makeFile boîte.PST 90
makeFile compta.QBW 100
makeFile Vidéo.mkv 70
makeFile Thumbs.db 5         # excluded by name
makeFile setup.EXE 5         # excluded by extension
makeFile Cache/caché.doc 1   # under an excluded directory: never reached
makeFile node_modules/x.pdf 1
ln -s docs "$tree/lien" # a directory link: excluded once, never followed
# Past the classic 260-character limit of Windows paths.
deep=
for letter in a b c d e f; do
    deep+=$(printf "$letter%.0s" {1..60})/
done
makeFile "${deep}profond.doc" 7
ln -s "$tree" "$WINEPREFIX/dosdevices/m:"

expectedState='{"Items":[{"Name":"Documents","Bytes":1007,"Count":3},{"Name":"Tableurs","Bytes":80,"Count":1},{"Name":"Photos","Bytes":2000,"Count":1},{"Name":"Vidéos","Bytes":70,"Count":1},{"Name":"Musique","Bytes":110,"Count":1},{"Name":"Messagerie","Bytes":90,"Count":1},{"Name":"Bases et données métiers (indices)","Bytes":100,"Count":1},{"Name":"Archives","Bytes":5368712120,"Count":2},{"Name":"Autres fichiers","Bytes":40,"Count":2}],"Files":13,"Skipped":0,"Cloud":0,"Excluded":5,"Running":false,"Cancelled":false,"Done":true,"Drives":1}'

# The browser opener is the recorder, put where Windows keeps rundll32.exe; a second copy beside the program,
# in its current directory, must never be the one started.
cp "$recorder" "$WINEPREFIX/drive_c/windows/system32/rundll32.exe"
export WINEDLLOVERRIDES="$WINEDLLOVERRIDES;rundll32.exe=n"
mkdir "$work/app"
cp "$program" "$work/app/analyse-sauvegarde.exe"
cp "$recorder" "$work/app/rundll32.exe"

# Standard output is a file here, so the banner comes as UTF-8 bytes. The file exists before the program
# starts, so that waiting for the banner never finds it missing.
: >"$work/stdout"
(cd "$work/app" && exec "$wine" ./analyse-sauvegarde.exe >>"$work/stdout" 2>"$work/stderr" </dev/null) &
pid=$!
cleanupActions=("kill $pid 2>/dev/null" "${cleanupActions[@]}")

readBanner "$work/stdout" "$pid"
cmp <(printf 'SORBELUNE - Analyse de sauvegarde\nOuvrez si nécessaire : http://127.0.0.1:%s/%s/\nFermez cette fenêtre pour arrêter le logiciel.\n' "$port" "$token") "$work/stdout" ||
    fail "banner: $(od -c "$work/stdout")"

http GET "/$token/drives"
[ "$httpStatus" = 200 ] || fail "drives: status $httpStatus"
[[ $httpBody =~ ^\[(\"[A-Z]:\\\\\",)*\"[A-Z]:\\\\\"\]$ ]] || fail "drives: $httpBody"
[[ $httpBody == *'"M:\\"'* ]] || fail "drives: M:\\ is missing from $httpBody"

http POST "/$token/start" '["M:\\"]'
[ "$httpStatus" = 200 ] && [ "$httpBody" = OK ] || fail "start: $httpStatus $httpBody"
for ((i = 0; i < 1500; ++i)); do
    http GET "/$token/state"
    [[ $httpBody == *'"Running":false'* ]] && break
    sleep 0.2
done
[ "$httpBody" = "$expectedState" ] || fail "state: $httpBody
expected:     $expectedState"

launches=$WINEPREFIX/drive_c/launches.txt
for ((i = 0; i < 300; ++i)); do
    [ -s "$launches" ] && break
    sleep 0.2
done
# Started in the system directory, and not in the program's own, which it would keep busy (a removable drive
# could not be ejected while the browser runs).
expectedLaunch="C:\\windows\\system32\\rundll32.exe|\"C:\\windows\\system32\\rundll32.exe\" url.dll,FileProtocolHandler http://127.0.0.1:$port/$token/|C:\\windows\\system32"
[ "$(cat "$launches" 2>/dev/null)" = "$expectedLaunch" ] || fail "browser launch: $(cat "$launches" 2>/dev/null)
expected:       $expectedLaunch"

http POST "/$token/exit"
[ "$httpStatus" = 200 ] && [ "$httpBody" = OK ] || fail "exit: $httpStatus $httpBody"
waitForEnd "$pid"
echo "end to end under Wine: banner, drives, scan counts, browser launch and exit as expected"

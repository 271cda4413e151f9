# Shared by the end-to-end scripts: the program's banner, its HTTP interface over bash's /dev/tcp, its end.
# Sourced after wine-lib.sh.

# Whether process PID runs still: an ended child stays a zombie until it is waited for.
alive() {
    [ -r "/proc/$1/status" ] && ! grep -q '^State:[[:space:]]*Z' "/proc/$1/status"
}

# Waits for the banner in FILE, written by process PID, and sets port and token from its second line. FILTER,
# when given, is a command that turns the file into plain lines first.
readBanner() {
    local file=$1 pid=$2 filter=${3:-cat} i text line
    for ((i = 0; i < 600; ++i)); do
        text=$($filter <"$file")
        [[ $text == *$'\nFermez cette fenêtre pour arrêter le logiciel.'* ]] && break
        alive "$pid" || fail "the program ended before its banner: $text"
        sleep 0.2
    done
    while IFS= read -r line; do
        if [[ $line =~ ^Ouvrez\ si\ nécessaire\ :\ http://127\.0\.0\.1:([0-9]+)/([0-9a-f]{48})/$ ]]; then
            port=${BASH_REMATCH[1]}
            token=${BASH_REMATCH[2]}
            return 0
        fi
    done <<<"$text"
    fail "no address in the banner: $text"
}

# One request on a connection of its own, with the Host the program expects and, for commands, its Origin.
# Sets httpStatus and httpBody (without the final line feed of JSON answers).
http() {
    local method=$1 target=$2 body=${3-} fd response headers
    headers="Host: 127.0.0.1:$port"$'\r\n'
    if [ "$method" = POST ]; then
        headers+="Origin: http://127.0.0.1:$port"$'\r\n'"Content-Length: $(printf %s "$body" | wc -c)"$'\r\n'
    fi
    exec {fd}<>"/dev/tcp/127.0.0.1/$port" || fail "no connection to port $port"
    printf '%s %s HTTP/1.1\r\n%sConnection: close\r\n\r\n%s' "$method" "$target" "$headers" "$body" >&"$fd"
    response=$(timeout 60 cat <&"$fd") || true
    exec {fd}<&-
    httpStatus=${response%%$'\r\n'*}
    httpStatus=${httpStatus#HTTP/1.1 }
    httpStatus=${httpStatus%% *}
    httpBody=${response#*$'\r\n\r\n'}
}

# Waits for process PID to end by itself, and checks that it ended with status 0.
waitForEnd() {
    local pid=$1 i status=0
    for ((i = 0; i < 300; ++i)); do
        alive "$pid" || break
        sleep 0.2
    done
    alive "$pid" && fail "the program is still running a minute after the exit command"
    wait "$pid" || status=$?
    [ "$status" = 0 ] || fail "the program ended with status $status"
}

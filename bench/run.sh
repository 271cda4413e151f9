#!/usr/bin/env bash
# Compares the scan with the syscall floor and with common disk-usage tools on one generated tree, then the
# read-ahead with the sequential walk on the shapes that are hard on it (a deep chain, one directory of empty
# directories, one directory of files, ten times the files), warm and cold, and writes bench/RESULTS.md. Run
# as root for the cold runs (they drop the page cache before each run).
#
#   bench/run.sh [FILES] [TREE]      defaults: 200000 files, in /var/tmp/analyse-bench-FILES
#
# Environment: BUILD (build directory, default build/bench), WARM_RUNS (default 11), COLD_RUNS (default 3),
# TWO_CORES (the CPU list for the two-core runs, default 0,1), SHAPES (default 1; 0 leaves the shapes out),
# SHAPE_WARM_RUNS (default 5; the chain, whose runs take a few hundredths of a second, gets five times as
# many), SHAPE_COLD_RUNS (default 1), SHAPE_DIR (where the shapes are generated and
# kept, default /var/tmp/analyse-bench-shapes; the 2,000,000-file tree takes a few minutes to make).
set -euo pipefail
cd "$(dirname "$0")/.."

files=${1:-200000}
tree=${2:-/var/tmp/analyse-bench-$files}
build=${BUILD:-build/bench}
warmRuns=${WARM_RUNS:-11}
coldRuns=${COLD_RUNS:-3}
twoCores=${TWO_CORES:-0,1}
shapes=${SHAPES:-1}
shapeWarmRuns=${SHAPE_WARM_RUNS:-5}
shapeColdRuns=${SHAPE_COLD_RUNS:-1}
shapeDir=${SHAPE_DIR:-/var/tmp/analyse-bench-shapes}
results=bench/RESULTS.md

. scripts/deps.sh
installMissing "${buildPackages[@]}" util-linux
# gdu is only a point of comparison: its rows are left out where it cannot be installed.
installMissing gdu >/dev/null 2>&1 || true
haveGdu=no
command -v gdu >/dev/null && haveGdu=yes

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_BENCH=ON >/dev/null
cmake --build "$build" --target make-tree walk-floor measure scan-bench >/dev/null
bin=$build/bench

if [ ! -d "$tree" ]; then
    echo "Generating $files files in $tree" >&2
    "$bin/make-tree" "$tree" "$files" 1 >&2
fi

cold=yes
if ! { sync && echo 3 >/proc/sys/vm/drop_caches; } 2>/dev/null; then
    cold=no
    echo "Cannot drop the page cache here: warm runs only" >&2
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# measureOnce NAME MODE [KEY]: one run of a tool, added to $work/KEY.MODE (KEY is NAME unless given); cold runs
# drop the page cache first.
measureOnce() {
    local name=$1 mode=$2 key=${3:-$1}
    if [ "$mode" = cold ]; then
        sync
        echo 3 >/proc/sys/vm/drop_caches
    fi
    # shellcheck disable=SC2086  # the commands are word lists by design
    "$bin/measure" "$work/$key.$mode" ${command[$name]} >/dev/null 2>&1 || true
}

# The median run by wall time: "wall cpu rss_mib".
median() {
    sort -n "$1" | awk '{ w[NR] = $1; c[NR] = $2 + $3; r[NR] = $4 } END {
        m = int((NR + 1) / 2); printf "%.3f %.3f %.1f\n", w[m], c[m], r[m] / 1024 }'
}

declare -A label=(
    [scan]="our scan (read-ahead, default)"
    [sequential]="our scan, sequential walk"
    [floor]="syscall floor (walk-floor)"
    [du]="du -s --apparent-size -x"
    [find]="find -type f"
    [gdu]="gdu -n -p -s -a -x"
    [scan2]="our scan (read-ahead, default), 2 cores"
    [sequential2]="our scan, sequential walk, 2 cores"
    [gdu2]="gdu, 2 cores"
)
declare -A command=(
    [scan]="$bin/scan-bench $tree"
    [sequential]="$bin/scan-bench --read-ahead 0 $tree"
    [floor]="$bin/walk-floor $tree"
    [du]="du -s --apparent-size -x $tree"
    [find]="find $tree -type f"
    [gdu]="gdu -n -p -s -a -x -c $tree"
    [scan2]="taskset -c $twoCores $bin/scan-bench $tree"
    [sequential2]="taskset -c $twoCores $bin/scan-bench --read-ahead 0 $tree"
    [gdu2]="taskset -c $twoCores gdu -n -p -s -a -x -c $tree"
)
order=(scan sequential floor du find gdu scan2 sequential2 gdu2)
[ "$haveGdu" = yes ] || order=(scan sequential floor du find scan2 sequential2)
modes=(warm)
[ "$cold" = yes ] && modes+=(cold)

# The read-ahead walk must count exactly what the sequential one counts.
"$bin/scan-bench" "$tree" >"$work/counts.ahead"
"$bin/scan-bench" --read-ahead 0 "$tree" >"$work/counts.sequential"
same=yes
cmp -s "$work/counts.ahead" "$work/counts.sequential" || same=no

# Rounds of every tool in turn rather than all runs of one tool, so that a slow spell of the machine weighs on
# all of them alike. Warm rounds come after one run of each tool to fill the cache.
for name in "${order[@]}"; do
    # shellcheck disable=SC2086
    ${command[$name]} >/dev/null 2>&1 || true
done
for round in $(seq "$warmRuns"); do
    echo "warm round $round of $warmRuns" >&2
    for name in "${order[@]}"; do
        measureOnce "$name" warm
    done
done
if [ "$cold" = yes ]; then
    for round in $(seq "$coldRuns"); do
        echo "cold round $round of $coldRuns" >&2
        for name in "${order[@]}"; do
            measureOnce "$name" cold
        done
    done
fi

# The shapes: each against the sequential walk, in rounds as above.
shapeNames=(chain wide flat files)
declare -A shapeLabel=(
    [chain]="a chain of 3,000 nested directories"
    [wide]="one directory of 300,000 empty directories"
    [flat]="one directory of 500,000 files"
    [files]="2,000,000 files (\`make-tree ROOT 2000000 1\`)"
)
declare -A shapeMake=([chain]="--shape chain ROOT 3000" [wide]="--shape wide ROOT 300000"
                      [flat]="--shape flat ROOT 500000" [files]="ROOT 2000000 1")
shapeTools=(scan sequential floor gdu scan2 sequential2 gdu2)
[ "$haveGdu" = yes ] || shapeTools=(scan sequential floor scan2 sequential2)
declare -A shapeSame=()
if [ "$shapes" = 1 ]; then
    mkdir -p "$shapeDir"
    for shape in "${shapeNames[@]}"; do
        root=$shapeDir/$shape
        if [ ! -d "$root" ]; then
            echo "Generating $shape in $root" >&2
            # shellcheck disable=SC2086
            "$bin/make-tree" ${shapeMake[$shape]/ROOT/$root} >&2
        fi
        declare -A command=(
            [scan]="$bin/scan-bench $root"
            [sequential]="$bin/scan-bench --read-ahead 0 $root"
            [floor]="$bin/walk-floor $root"
            [gdu]="gdu -n -p -s -a -x -c $root"
            [scan2]="taskset -c $twoCores $bin/scan-bench $root"
            [sequential2]="taskset -c $twoCores $bin/scan-bench --read-ahead 0 $root"
            [gdu2]="taskset -c $twoCores gdu -n -p -s -a -x -c $root"
        )
        "$bin/scan-bench" "$root" >"$work/counts.ahead"
        "$bin/scan-bench" --read-ahead 0 "$root" >"$work/counts.sequential"
        shapeSame[$shape]=yes
        cmp -s "$work/counts.ahead" "$work/counts.sequential" || shapeSame[$shape]=no
        for name in "${shapeTools[@]}"; do
            # shellcheck disable=SC2086
            ${command[$name]} >/dev/null 2>&1 || true
        done
        # A run of the chain is over in a few hundredths of a second, where a single slow spell of this shared
        # machine moves a ratio by a fifth: more rounds there.
        rounds=$shapeWarmRuns
        [ "$shape" = chain ] && rounds=$((5 * shapeWarmRuns))
        for round in $(seq "$rounds"); do
            echo "$shape: warm round $round of $rounds" >&2
            for name in "${shapeTools[@]}"; do
                measureOnce "$name" warm "$shape-$name"
            done
        done
        if [ "$cold" = yes ]; then
            for round in $(seq "$shapeColdRuns"); do
                echo "$shape: cold round $round of $shapeColdRuns" >&2
                for name in "${shapeTools[@]}"; do
                    measureOnce "$name" cold "$shape-$name"
                done
            done
        fi
    done
fi

value() { [ -s "$work/$1.$2" ] && median "$work/$1.$2" | cut -d' ' -f"$3" || echo 0; }
# The median over rounds of A's wall time over B's in the same round: steadier than a ratio of medians when the
# machine's speed drifts.
paired() {
    [ -s "$work/$1.$3" ] && [ -s "$work/$2.$3" ] || { echo -; return; }
    paste -d' ' "$work/$1.$3" "$work/$2.$3" | awk '$6 > 0 { print $1 / $6 }' | sort -g |
        awk '{ r[NR] = $1 } END { printf "%.2f", r[int((NR + 1) / 2)] }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }

{
    echo "# Scan speed"
    echo
    echo "Generated by \`bench/run.sh\` on $(date -u '+%Y-%m-%d %H:%M UTC'). Do not edit by hand."
    echo
    echo "- Machine: $(nproc) cores ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')),"\
         "$(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo) of memory, Linux $(uname -r)"
    echo "- File system: $(df -T "$tree" | awk 'NR == 2 { print $2 }') on $(df "$tree" | awk 'NR == 2 { print $1 }')"
    echo "- Tree: \`make-tree $tree $files 1\`: $(find "$tree" -type f | wc -l) regular files,"\
         "$(find "$tree" -type d | wc -l) directories, $(find "$tree" -type l | wc -l) links"
    echo "- Read-ahead workers by default: $("$bin/scan-bench" --workers)"
    echo "- Runs: rounds of every tool in turn; warm, the median of $warmRuns after one run to fill the cache;"\
         "$([ "$cold" = yes ] && echo "cold, the median of $coldRuns, each after \`echo 3 > /proc/sys/vm/drop_caches\`" || echo "cold runs impossible here (the page cache cannot be dropped), warm only")"
    echo "- Load average when the runs ended: $(cut -d' ' -f1-3 /proc/loadavg) (the machine is shared)"
    echo "- Read-ahead and sequential counts identical: $same"
    echo "- CPU is user + system time; RSS is the peak resident set size (wait4)."
    echo
    for mode in "${modes[@]}"; do
        echo "## ${mode^}"
        echo
        echo "| Tool | Wall (s) | CPU (s) | Peak RSS (MiB) | Wall / floor | Wall / gdu | RSS / gdu |"
        echo "|---|---:|---:|---:|---:|---:|---:|"
        for name in "${order[@]}"; do
            read -r wall cpu rss < <(median "$work/$name.$mode")
            gdu=gdu
            [[ $name == *2 ]] && gdu=gdu2
            echo "| ${label[$name]} | $wall | $cpu | $rss | $(ratio "$wall" "$(value floor "$mode" 1)") |"\
                 "$(ratio "$wall" "$(value $gdu "$mode" 1)") | $(ratio "$rss" "$(value $gdu "$mode" 3)") |"
        done
        echo
    done
    echo "## Targets"
    echo
    echo "Wall-time ratios here are the median over rounds of the ratio within each round; memory ratios are of"
    echo "the medians above."
    echo
    echo "| Target | Measured | |"
    echo "|---|---:|---|"
    check() {  # description, value, limit, comparison (le or lt)
        local verdict
        verdict=$(awk -v v="$2" -v l="$3" -v c="$4" 'BEGIN { ok = (c == "lt") ? v < l : v <= l; print ok ? "met" : "missed" }')
        echo "| $1 | $2 | $verdict |"
    }
    check "sequential walk, warm: wall / floor <= 1.10" "$(paired sequential floor warm)" 1.10 le
    if [ "$haveGdu" = yes ]; then
        check "read-ahead, warm: wall / gdu <= 1.5" "$(paired scan gdu warm)" 1.5 le
        check "read-ahead, warm: peak RSS / gdu < 0.2" "$(ratio "$(value scan warm 3)" "$(value gdu warm 3)")" 0.2 lt
    fi
    check "read-ahead on 2 cores, warm: wall / sequential on 2 cores <= 1" \
        "$(paired scan2 sequential2 warm)" 1 le
    if [ "$cold" = yes ] && [ "$haveGdu" = yes ]; then
        check "read-ahead, cold: wall / gdu <= 1.25" "$(paired scan gdu cold)" 1.25 le
        check "read-ahead, cold: peak RSS / gdu < 0.2" "$(ratio "$(value scan cold 3)" "$(value gdu cold 3)")" 0.2 lt
    fi
    if [ "$cold" = yes ]; then
        check "read-ahead on 2 cores, cold: wall / sequential on 2 cores <= 1" \
            "$(paired scan2 sequential2 cold)" 1 le
    fi
    echo
    if [ "$shapes" = 1 ]; then
        echo "## Shapes"
        echo
        echo "The read-ahead against the sequential walk on trees that are hard on it; each on the same file"
        echo "system as above, in rounds as above (warm: the median of $shapeWarmRuns, $((5 * shapeWarmRuns)) for the chain;"\
             "$([ "$cold" = yes ] && echo "cold: the median of $shapeColdRuns" || echo "no cold runs here")). \"/ seq\" is"
        echo "the median over rounds of the read-ahead's wall time over the sequential walk's on as many cores;"
        echo "\"RSS - seq\" is the peak RSS above the sequential walk's."
        echo
        for shape in "${shapeNames[@]}"; do
            echo "### ${shapeLabel[$shape]}"
            echo
            echo "Read-ahead and sequential counts identical: ${shapeSame[$shape]}"
            echo
            echo "| Tool | Mode | Wall (s) | CPU (s) | Peak RSS (MiB) | / seq | RSS - seq (MiB) |"
            echo "|---|---|---:|---:|---:|---:|---:|"
            for mode in "${modes[@]}"; do
                for name in "${shapeTools[@]}"; do
                    [ -s "$work/$shape-$name.$mode" ] || continue
                    read -r wall cpu rss < <(median "$work/$shape-$name.$mode")
                    seq=sequential
                    [[ $name == *2 ]] && seq=sequential2
                    read -r _ _ seqRss < <(median "$work/$shape-$seq.$mode")
                    echo "| ${label[$name]} | $mode | $wall | $cpu | $rss | $(paired "$shape-$name" "$shape-$seq" "$mode") |"\
                         "$(awk -v a="$rss" -v b="$seqRss" 'BEGIN { printf "%.1f", a - b }') |"
                done
            done
            echo
        done
        echo "### Targets on the shapes"
        echo
        echo "| Target | Measured | |"
        echo "|---|---:|---|"
        for shape in "${shapeNames[@]}" main; do
            for mode in "${modes[@]}"; do
                for cores in "" 2; do
                    if [ "$shape" = main ]; then
                        a=scan$cores; b=sequential$cores
                    else
                        a=$shape-scan$cores; b=$shape-sequential$cores
                    fi
                    [ -s "$work/$a.$mode" ] || continue
                    check "${shapeLabel[$shape]:-the tree above}, $mode, $([ -n "$cores" ] && echo "2 cores" || echo "all cores"): read-ahead / sequential <= 1.10" \
                        "$(paired "$a" "$b" "$mode")" 1.10 le
                done
            done
        done
        check "deep chain, warm: read-ahead peak RSS - sequential < 16 MiB" \
            "$(awk -v a="$(value chain-scan warm 3)" -v b="$(value chain-sequential warm 3)" 'BEGIN { printf "%.1f", a - b }')" 16 lt
        check "300,000 directories, warm: read-ahead peak RSS / sequential < 1.25" \
            "$(ratio "$(value wide-scan warm 3)" "$(value wide-sequential warm 3)")" 1.25 lt
        echo
    fi
    # Observations written by hand, kept across runs.
    cat bench/NOTES.md 2>/dev/null || true
} >"$results"
cat "$results"

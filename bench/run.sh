#!/usr/bin/env bash
# Measures the analysis as the user gets it: the program started as a user starts it, one start command, `state`
# polled every 5 ms until Running is false (bench/drive_scan.cpp). Each tree lies alone on an ext4 file system
# of its own, mounted from an image, so that it is one of the drives the program offers. The program of this
# working tree runs in rounds with the same program built at a baseline commit, with gdu and with the parallel
# floor of a walk (bench/walk_floor.cpp), warm and cold, on all cores and on two; the shapes that are hard on a
# read-ahead (a deep chain, one directory of empty directories, one directory of files) are measured against
# the sequential walk on the same cores, and through the program against the baseline as the trees are.
# Writes bench/RESULTS.md. Runs as root: it mounts the images and drops
# the page cache before each cold run.
#
#   bench/run.sh [BASELINE]      default 475639c
#
# It also counts the directories the read-ahead lists more than once (scan-bench --listings), on every tree and
# shape and on two combs, a tree a small window cannot hold (LISTING_RUNS runs each, default 3).
#
# Environment: BUILD (default build/bench), WARM_RUNS (default 11), COLD_RUNS (default 9: with 5, two runs of the
# same programs put the bench tree cold on all cores at 1.17 and at 1.01 of the baseline), TWO_CORES (the CPU
# list of the two-core runs, default 0,1), SHAPES (default 1; 0 leaves the shapes and the large trees out),
# SHAPE_WARM_RUNS (default 5; the chain, whose runs take a few hundredths of a second, gets five times as many),
# SHAPE_COLD_RUNS (default 1; the chain gets 25 times as many, since its cold pairs spread from 0.78 to 1.38),
# LARGE_COLD_RUNS (the 2,000,000-file tree's cold rounds, default 3), IMAGES (where the images are kept, default /var/tmp/analyse-bench), MOUNTS (where
# they are mounted, default /mnt/analyse-bench). Images are made once and kept: the 2,000,000-file tree takes a
# few minutes to make.
set -euo pipefail
cd "$(dirname "$0")/.."

baseline=${1:-475639c}
build=${BUILD:-build/bench}
warmRuns=${WARM_RUNS:-11}
coldRuns=${COLD_RUNS:-9}
twoCores=${TWO_CORES:-0,1}
shapes=${SHAPES:-1}
shapeWarmRuns=${SHAPE_WARM_RUNS:-5}
shapeColdRuns=${SHAPE_COLD_RUNS:-1}
largeColdRuns=${LARGE_COLD_RUNS:-3}
images=${IMAGES:-/var/tmp/analyse-bench}
mounts=${MOUNTS:-/mnt/analyse-bench}
results=bench/RESULTS.md

loadAtStart=$(cut -d' ' -f1-3 /proc/loadavg)
[ "$(id -u)" -eq 0 ] || { echo "bench/run.sh mounts images and drops the page cache: run it as root" >&2; exit 1; }
. scripts/deps.sh
# The baseline may predate the build's present packages: 48e5918 also needs utf8proc through pkg-config.
installMissing "${buildPackages[@]}" util-linux e2fsprogs libutf8proc-dev pkg-config
# gdu is only a point of comparison: its rows are left out where it cannot be installed.
installMissing gdu >/dev/null 2>&1 || true
haveGdu=no
command -v gdu >/dev/null && haveGdu=yes

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_BENCH=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" --target analyse-sauvegarde make-tree measure scan-bench drive-scan walk-floor >/dev/null
bin=$build/bench
ours=$build/analyse-sauvegarde

work=$(mktemp -d)
cleanup() {
    git worktree remove --force "$work/baseline" >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT
# The baseline, built beside the working tree from a checkout of its own, with the same build type.
git worktree add --detach "$work/baseline" "$baseline" >/dev/null 2>&1
cmake -S "$work/baseline" -B "$work/baseline-build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    -DBUILD_BENCH=OFF >/dev/null
cmake --build "$work/baseline-build" --target analyse-sauvegarde >/dev/null
base=$work/baseline-build/analyse-sauvegarde
baseName=$(git rev-parse --short "$baseline")

# drive NAME SIZE INODES MAKE...: the mount point of an ext4 image holding one tree, made by MAKE (with ROOT
# standing for the directory to make) the first time.
drive() {
    local name=$1 size=$2 inodes=$3
    shift 3
    local image=$images/$name.img mount=$mounts/$name
    mkdir -p "$images" "$mount"
    if ! mountpoint -q "$mount"; then
        if [ ! -f "$image" ]; then
            truncate -s "$size" "$image"
            mkfs.ext4 -q -N "$inodes" "$image"
            mount -o loop "$image" "$mount"
            echo "Generating $name" >&2
            "$bin/make-tree" "${@/ROOT/$mount/t}" >&2
            sync
        else
            mount -o loop "$image" "$mount"
        fi
    fi
    echo "$mount"
}

dropCache() {
    sync
    echo 3 >/proc/sys/vm/drop_caches
}

# runOnce MODE CPUS COMMAND...: one run of a command that records its own figures (drive-scan, measure).
runOnce() {
    local mode=$1 cpus=$2
    shift 2
    [ "$mode" = cold ] && dropCache
    taskset -c "$cpus" "$@" >/dev/null 2>&1 || true
}

allCores=0-$(($(nproc) - 1))
# The floor runs as many threads as the read-ahead may have workers on those cores: twice the cores, 8 to 32.
floorThreadsAll=$(($(nproc) * 2))
((floorThreadsAll < 8)) && floorThreadsAll=8
((floorThreadsAll > 32)) && floorThreadsAll=32
declare -A floorThreads=([all]=$floorThreadsAll [two]=8)
modes=(warm cold)

# rounds KEY ROOT RUNS MODE [alone]: rounds of ours, the baseline, gdu and the floor on ROOT (with "alone", ours
# and the baseline only), on all cores and on two, each tool once a round, so that a slow spell of the machine
# weighs on all of them alike.
rounds() {
    local key=$1 root=$2 runs=$3 mode=$4 alone=${5:-} cores cpus
    for cores in all two; do
        cpus=$allCores
        [ $cores = two ] && cpus=$twoCores
        for ((r = 1; r <= runs; ++r)); do
            echo "$key: $mode, $cores cores, round $r of $runs" >&2
            runOnce "$mode" "$cpus" "$bin/drive-scan" "$work/$key-ours-$cores.$mode" "$ours" "$root"
            runOnce "$mode" "$cpus" "$bin/drive-scan" "$work/$key-base-$cores.$mode" "$base" "$root"
            [ -z "$alone" ] || continue
            if [ $haveGdu = yes ]; then
                runOnce "$mode" "$cpus" "$bin/measure" "$work/$key-gdu-$cores.$mode" gdu -n -p -s -a -x -c "$root"
            fi
            runOnce "$mode" "$cpus" "$bin/measure" "$work/$key-floor-$cores.$mode" "$bin/walk-floor" \
                --threads "${floorThreads[$cores]}" "$root"
        done
    done
}

# The median run by wall time: "wall cpu rss_mib".
median() {
    sort -n "$1" | awk '{ w[NR] = $1; c[NR] = $2 + $3; r[NR] = $4 } END {
        m = int((NR + 1) / 2); printf "%.3f %.3f %.1f\n", w[m], c[m], r[m] / 1024 }'
}
value() { [ -s "$work/$1" ] && median "$work/$1" | cut -d' ' -f"$2" || echo 0; }
walls() { [ -s "$work/$1" ] && awk '{ printf "%s%.3f", (NR > 1 ? " " : ""), $1 }' "$work/$1" || echo -; }
# The median over rounds of A's wall time over B's in the same round: steadier than a ratio of medians when the
# machine's speed drifts.
paired() {
    [ -s "$work/$1" ] && [ -s "$work/$2" ] || { echo -; return; }
    paste -d' ' "$work/$1" "$work/$2" | awk '$6 > 0 { print $1 / $6 }' | sort -g |
        awk '{ r[NR] = $1 } END { printf "%.2f", r[int((NR + 1) / 2)] }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
# The slowest run over the median run.
spread() { [ -s "$work/$1" ] && sort -n "$work/$1" | awk '{ w[NR] = $1 } END { printf "%.2f", w[NR] / w[int((NR + 1) / 2)] }' || echo -; }

declare -A treeLabel=(
    [tree]="\`make-tree ROOT 200000 1\`: 200,000 files in some 10,800 directories of 4 to 60 files, up to 9 levels"
    [fanout]="\`make-tree --shape fanout ROOT 200000\`: 200,000 files, 40 a directory, 10 subdirectories each (5,000 directories)"
    [files]="\`make-tree ROOT 2000000 1\`: 2,000,000 files"
)
trees=(tree fanout)
declare -A root=(
    [tree]=$(drive tree 2G 400000 ROOT 200000 1)
    [fanout]=$(drive fanout 2G 400000 --shape fanout ROOT 200000)
)
if [ "$shapes" = 1 ]; then
    root[files]=$(drive files 12G 3000000 ROOT 2000000 1)
    root[chain]=$(drive chain 64M 20000 --shape chain ROOT 3000)
    root[wide]=$(drive wide 2G 600000 --shape wide ROOT 300000)
    root[flat]=$(drive flat 2G 1000000 --shape flat ROOT 500000)
    # Combs, which a small window cannot hold: what the read-ahead lists twice is counted there.
    root[comb32]=$(drive comb32 6G 1200000 --comb ROOT 32 300 100)
    root[comb96]=$(drive comb96 20G 4200000 --comb ROOT 96 40 1000)
fi

# The program of this tree must count what the baseline counts.
declare -A same=()
for t in "${trees[@]}" ${root[files]:+files}; do
    "$bin/drive-scan" /dev/null "$ours" "${root[$t]}" | sed 's/"Running":false,//' >"$work/$t.ours.json"
    "$bin/drive-scan" /dev/null "$base" "${root[$t]}" | sed 's/"Running":false,//' >"$work/$t.base.json"
    same[$t]=yes
    cmp -s "$work/$t.ours.json" "$work/$t.base.json" || same[$t]=no
done

for t in "${trees[@]}"; do
    for name in "$ours" "$base"; do "$bin/drive-scan" /dev/null "$name" "${root[$t]}" >/dev/null; done
    rounds "$t" "${root[$t]}" "$warmRuns" warm
    rounds "$t" "${root[$t]}" "$coldRuns" cold
done
if [ "$shapes" = 1 ]; then
    # Its cache filled first, as for the trees: the cold runs before it emptied it.
    for name in "$ours" "$base"; do "$bin/drive-scan" /dev/null "$name" "${root[files]}" >/dev/null; done
    rounds files "${root[files]}" "$shapeWarmRuns" warm
    rounds files "${root[files]}" "$largeColdRuns" cold
fi

# The shapes: scan-bench with the read-ahead and with the sequential walk, on the same cores; and the whole
# program's peak memory on the directory of files.
shapeNames=(chain wide flat)
declare -A shapeLabel=(
    [chain]="a chain of 3,000 nested directories"
    [wide]="one directory of 300,000 empty directories"
    [flat]="one directory of 500,000 files"
)
declare -A shapeSame=()
if [ "$shapes" = 1 ]; then
    for shape in "${shapeNames[@]}"; do
        r=${root[$shape]}
        "$bin/scan-bench" "$r" >"$work/counts.ahead"
        "$bin/scan-bench" --read-ahead 0 "$r" >"$work/counts.sequential"
        shapeSame[$shape]=yes
        cmp -s "$work/counts.ahead" "$work/counts.sequential" || shapeSame[$shape]=no
        for mode in "${modes[@]}"; do
            runs=$shapeWarmRuns
            [ $mode = cold ] && runs=$shapeColdRuns
            # The chain's runs take a few hundredths of a second warm and two tenths cold: five times as many
            # warm, and 25 times as many cold, where its pairs spread from 0.78 to 1.38 of the sequential walk.
            if [ "$shape" = chain ]; then
                runs=$((5 * runs))
                [ $mode = cold ] && runs=$((5 * runs))
            fi
            for cores in all two; do
                cpus=$allCores
                [ $cores = two ] && cpus=$twoCores
                for ((i = 1; i <= runs; ++i)); do
                    echo "$shape: $mode, $cores cores, round $i of $runs" >&2
                    runOnce $mode "$cpus" "$bin/measure" "$work/$shape-ahead-$cores.$mode" "$bin/scan-bench" "$r"
                    runOnce $mode "$cpus" "$bin/measure" "$work/$shape-seq-$cores.$mode" "$bin/scan-bench" --read-ahead 0 "$r"
                done
            done
        done
    done
    for ((i = 1; i <= shapeWarmRuns; ++i)); do
        runOnce warm "$allCores" "$bin/drive-scan" "$work/flat-program-all.warm" "$ours" "${root[flat]}"
    done
    # The shapes again through the program, ours against the baseline, as the trees are: as many rounds as
    # above for the chain, and the large trees' cold rounds for the two large directories.
    for shape in "${shapeNames[@]}"; do
        for name in "$ours" "$base"; do "$bin/drive-scan" /dev/null "$name" "${root[$shape]}" >/dev/null; done
        warm=$shapeWarmRuns cold=$largeColdRuns
        [ "$shape" = chain ] && warm=$((5 * shapeWarmRuns)) cold=$((25 * shapeColdRuns))
        rounds "program-$shape" "${root[$shape]}" "$warm" warm alone
        rounds "program-$shape" "${root[$shape]}" "$cold" cold alone
    done
fi

# The directories the read-ahead lists more than once, warm, on all cores: every tree and shape with the
# program's window, and the combs, the deepest with a window of 16 directories.
listingRuns=${LISTING_RUNS:-3}
listingKeys=(tree fanout)
[ "$shapes" = 1 ] && listingKeys+=(files chain wide flat comb32 comb96)
declare -A listingWindow=([comb96]=16)
for k in "${listingKeys[@]}"; do
    for ((i = 1; i <= listingRuns; ++i)); do
        echo "listings: $k, run $i of $listingRuns" >&2
        "$bin/scan-bench" --listings ${listingWindow[$k]:+--window ${listingWindow[$k]}} "${root[$k]}" >>"$work/listings-$k" 2>&1 || true
    done
done

# Back-to-back analyses of this machine's root file system, with 16 pages polling all along.
SCANS=3 POLLERS=16 "$bin/drive-scan" "$work/slash-ours.warm" "$ours" / >/dev/null 2>&1 || true

{
    echo "# Scan speed"
    echo
    echo "Generated by \`bench/run.sh\` on $(date -u '+%Y-%m-%d %H:%M UTC'). Do not edit by hand."
    echo
    echo "- Machine: $(nproc) cores ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')),"\
         "$(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo) of memory, Linux $(uname -r)"
    echo "- Each tree alone on an ext4 file system in an image on $(df -T "$images" | awk 'NR == 2 { print $2 }'),"\
         "mounted through a loop device, so that it is a drive the program offers"
    echo "- Ours: the program of this working tree at $(git rev-parse --short HEAD)$(git diff --quiet HEAD -- sources || echo ' with changes'); baseline: the program at $baseName"
    echo "- Wall: from the start command to the first \`state\` answer with Running false, \`state\` polled every"\
         "5 ms, through the program as the user starts it; for gdu and the floor, their whole run. CPU and peak"\
         "RSS: the whole process (wait4)."
    echo "- Runs: rounds of every tool in turn; warm, $warmRuns rounds after one run to fill the cache; cold,"\
         "$coldRuns rounds, each run after \`echo 3 > /proc/sys/vm/drop_caches\` (the 2,000,000-file tree:"\
         "$shapeWarmRuns warm, $largeColdRuns cold). \"2 cores\" is \`taskset -c $twoCores\`."
    echo "- Load average when the bench began: $loadAtStart; when the runs ended: $(cut -d' ' -f1-3 /proc/loadavg)"\
         "(the machine is shared; the runs themselves raise it)"
    echo "- Counts identical to the baseline's: $(for t in "${trees[@]}" ${root[files]:+files}; do printf '%s %s; ' "$t" "${same[$t]}"; done)"
    echo
    for t in "${trees[@]}" ${root[files]:+files}; do
        echo "## ${treeLabel[$t]}"
        echo
        echo "| Tool | Mode | Cores | Wall (s), median | CPU (s) | Peak RSS (MiB) | / baseline | / gdu | Every round's wall (s) |"
        echo "|---|---|---|---:|---:|---:|---:|---:|---|"
        for mode in "${modes[@]}"; do
            for cores in all two; do
                for tool in ours base gdu floor; do
                    k=$t-$tool-$cores.$mode
                    [ -s "$work/$k" ] || continue
                    read -r wall cpu rss < <(median "$work/$k")
                    label=$tool
                    [ $tool = ours ] && label="ours"
                    [ $tool = base ] && label="baseline $baseName"
                    [ $tool = floor ] && label="floor, ${floorThreads[$cores]} threads"
                    echo "| $label | $mode | $cores | $wall | $cpu | $rss | $(paired "$k" "$t-base-$cores.$mode") |"\
                         "$(paired "$k" "$t-gdu-$cores.$mode") | $(walls "$k") |"
                done
            done
        done
        echo
    done
    if [ "$shapes" = 1 ]; then
        echo "## Shapes"
        echo
        echo "scan-bench with the read-ahead against the sequential walk, on the same cores (warm: $shapeWarmRuns"\
             "rounds, $((5 * shapeWarmRuns)) for the chain; cold: $shapeColdRuns, $((25 * shapeColdRuns)) for the chain). \"/ seq\" is the median over rounds"\
             "of the read-ahead's wall time over the sequential walk's; \"RSS - seq\" its peak RSS above the"\
             "sequential walk's."
        echo
        for shape in "${shapeNames[@]}"; do
            echo "### ${shapeLabel[$shape]}"
            echo
            echo "Read-ahead and sequential counts identical: ${shapeSame[$shape]}"
            echo
            echo "| Walk | Mode | Cores | Wall (s) | CPU (s) | Peak RSS (MiB) | / seq | RSS - seq (MiB) |"
            echo "|---|---|---|---:|---:|---:|---:|---:|"
            for mode in "${modes[@]}"; do
                for cores in all two; do
                    for walk in ahead seq; do
                        k=$shape-$walk-$cores.$mode
                        [ -s "$work/$k" ] || continue
                        read -r wall cpu rss < <(median "$work/$k")
                        seqRss=$(value "$shape-seq-$cores.$mode" 3)
                        echo "| $walk | $mode | $cores | $wall | $cpu | $rss | $(paired "$k" "$shape-seq-$cores.$mode") |"\
                             "$(awk -v a="$rss" -v b="$seqRss" 'BEGIN { printf "%.1f", a - b }') |"
                    done
                done
            done
            echo
        done
        echo "## Shapes through the program, against the baseline"
        echo
        echo "The program as the user starts it, as for the trees, ours and the baseline in turn (warm:"\
             "$shapeWarmRuns rounds, $((5 * shapeWarmRuns)) for the chain, after one run to fill the cache; cold:"\
             "$largeColdRuns, $((25 * shapeColdRuns)) for the chain)."
        echo
        echo "| Shape | Mode | Cores | Ours (s), median | Baseline (s), median | ours / baseline | Every round, ours | Every round, baseline |"
        echo "|---|---|---|---:|---:|---:|---|---|"
        for shape in "${shapeNames[@]}"; do
            for mode in "${modes[@]}"; do
                for cores in all two; do
                    k=program-$shape-ours-$cores.$mode b=program-$shape-base-$cores.$mode
                    [ -s "$work/$k" ] || continue
                    echo "| $shape | $mode | $cores | $(value "$k" 1) | $(value "$b" 1) | $(paired "$k" "$b") |"\
                         "$(walls "$k") | $(walls "$b") |"
                done
            done
        done
        echo
    fi
    echo "## Directories listed more than once"
    echo
    echo "\`scan-bench --listings\`, warm, all cores, $listingRuns runs each: the directories the read-ahead listed,"\
         "and those it listed again after dropping them from a full window for nearer ones. The combs hold, at each"\
         "level, the next level first and then leaves of files: \`make-tree --comb ROOT 32 300 100\` (32 levels,"\
         "300 leaves of 100 files) and \`make-tree --comb ROOT 96 40 1000\` (96 levels, 40 leaves of 1,000 files)."
    echo
    echo "| Tree | Every run |"
    echo "|---|---|"
    for k in "${listingKeys[@]}"; do
        [ -s "$work/listings-$k" ] || continue
        echo "| $k | $(paste -sd';' "$work/listings-$k" | sed 's/;/; /g') |"
    done
    echo
    echo "## Targets"
    echo
    echo "Wall-time ratios are medians over rounds of the ratio within each round."
    echo
    echo "| Target | Measured | |"
    echo "|---|---:|---|"
    check() {  # description, value, limit
        local verdict
        verdict=$(awk -v v="$2" -v l="$3" 'BEGIN { print (v != "-" && v <= l) ? "met" : "missed" }')
        echo "| $1 | $2 | $verdict |"
    }
    for t in "${trees[@]}"; do
        for mode in "${modes[@]}"; do
            for cores in all two; do
                # Warm figures spread less than cold ones: a build set against itself spread 0.94-1.08 cold on two
                # cores over five rounds.
                bound=1.05
                [ $mode = cold ] && bound=1.10
                check "$t, $mode, $cores cores: ours / baseline <= $bound" "$(paired "$t-ours-$cores.$mode" "$t-base-$cores.$mode")" $bound
                [ $mode = cold ] &&
                    check "$t, cold, $cores cores: ours / floor <= 1" "$(paired "$t-ours-$cores.cold" "$t-floor-$cores.cold")" 1
                limit=0.5
                [ $cores = all ] && [ $mode = cold ] && limit=0.45
                if [ $haveGdu = yes ]; then
                    check "$t, $mode, $cores cores: ours / gdu <= $limit" "$(paired "$t-ours-$cores.$mode" "$t-gdu-$cores.$mode")" $limit
                fi
            done
        done
        for cores in all two; do
            check "$t, cold, $cores cores: slowest of the cold rounds / their median <= 1.5" "$(spread "$t-ours-$cores.cold")" 1.5
        done
    done
    if [ "$shapes" = 1 ]; then
        [ $haveGdu = no ] || check "2,000,000 files, warm, all cores: ours / gdu <= 0.6" "$(paired files-ours-all.warm files-gdu-all.warm)" 0.6
        check "2,000,000 files, warm, all cores: ours / baseline <= 1.05" "$(paired files-ours-all.warm files-base-all.warm)" 1.05
        check "2,000,000 files, warm, two cores: ours / baseline <= 1.05" "$(paired files-ours-two.warm files-base-two.warm)" 1.05
        check "2,000,000 files, cold, all cores: ours / baseline <= 1.10" "$(paired files-ours-all.cold files-base-all.cold)" 1.10
        check "2,000,000 files, cold, two cores: ours / baseline <= 1.10" "$(paired files-ours-two.cold files-base-two.cold)" 1.10
        check "2,000,000 files, warm, all cores: time per file / that of the 200,000-file tree <= 1.1" \
            "$(awk -v a="$(value files-ours-all.warm 1)" -v b="$(value tree-ours-all.warm 1)" 'BEGIN { if (b > 0) printf "%.2f", a / 10 / b; else print "-" }')" 1.1
        for shape in chain wide; do
            for mode in "${modes[@]}"; do
                for cores in all two; do
                    check "${shapeLabel[$shape]}, $mode, $cores cores: read-ahead / sequential <= 1.1" \
                        "$(paired "$shape-ahead-$cores.$mode" "$shape-seq-$cores.$mode")" 1.1
                done
            done
        done
        check "deep chain, warm: read-ahead peak RSS - sequential <= 16 MiB" \
            "$(awk -v a="$(value chain-ahead-all.warm 3)" -v b="$(value chain-seq-all.warm 3)" 'BEGIN { printf "%.1f", a - b }')" 16
        check "300,000 directories, warm: read-ahead peak RSS / sequential <= 1.25" \
            "$(ratio "$(value wide-ahead-all.warm 3)" "$(value wide-seq-all.warm 3)")" 1.25
        check "500,000 files in one directory: the whole program's peak RSS (MiB) <= 64" "$(value flat-program-all.warm 3)" 64
        for shape in "${shapeNames[@]}"; do
            for mode in "${modes[@]}"; do
                bound=1.05
                [ $mode = cold ] && bound=1.10
                for cores in all two; do
                    check "${shapeLabel[$shape]} through the program, $mode, $cores cores: ours / baseline <= $bound" \
                        "$(paired "program-$shape-ours-$cores.$mode" "program-$shape-base-$cores.$mode")" $bound
                done
            done
        done
    fi
    check "three analyses of / in a row, 16 pages polling: the whole program's peak RSS (MiB) < 24" \
        "$(value slash-ours.warm 3)" 23.99
    echo
    echo "## Against the floor"
    echo
    echo "The floor (\`walk-floor --threads N\`) makes only the calls that any walk must make, from as many threads as"\
         "the read-ahead may run, in whatever order suits its threads: no order to keep, no sorting, no name rule,"\
         "no server. No walk of the tree goes much below it on this machine. Medians over rounds of the ratio"\
         "within each round."
    echo
    echo "| Tree | Mode | Cores | ours / floor | floor / gdu | floor / baseline |"
    echo "|---|---|---|---:|---:|---:|"
    for t in "${trees[@]}" ${root[files]:+files}; do
        for mode in "${modes[@]}"; do
            for cores in all two; do
                [ -s "$work/$t-floor-$cores.$mode" ] || continue
                echo "| $t | $mode | $cores | $(paired "$t-ours-$cores.$mode" "$t-floor-$cores.$mode") |"\
                     "$(paired "$t-floor-$cores.$mode" "$t-gdu-$cores.$mode") | $(paired "$t-floor-$cores.$mode" "$t-base-$cores.$mode") |"
            done
        done
    done
    echo
    # Observations written by hand, kept across runs.
    cat bench/NOTES.md 2>/dev/null || true
} >"$results"
cat "$results"

#!/usr/bin/env bash
# Runs each fuzz target of build/fuzz for the given number of seconds (60 unless told) on a working corpus of
# its own, read together with the committed seeds, which are never written to. Any crash, leak or sanitizer
# report fails the run; the input that caused it is kept in build/fuzz/artifacts.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds="${1:-60}"
build="$PWD/build/fuzz"
seeds="$PWD/tests/fuzz/corpus"
mkdir -p "$build/artifacts"
export ASAN_OPTIONS="${ASAN_OPTIONS:-halt_on_error=1:abort_on_error=1:detect_leaks=1:detect_stack_use_after_return=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"
passed=0
failed=0
for target in request session roots; do
    # The in-memory session target reads the inputs of the loopback one: the same seeds and dictionary.
    inputs="$target"
    [ "$target" = session ] && inputs=request
    work="$build/corpus/$target"
    mkdir -p "$work"
    options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192 -print_final_stats=1
             -artifact_prefix="$build/artifacts/$target-")
    [ -f "tests/fuzz/$inputs.dict" ] && options+=(-dict="$PWD/tests/fuzz/$inputs.dict")
    log="$build/$target.log"
    if ! "$build/tests/fuzz/${target}_fuzzer" "${options[@]}" "$work" "$seeds/$inputs" >"$log" 2>&1; then
        tail -n 60 "$log" >&2
        echo "fuzz $target: FAILED (log: $log)" >&2
        failed=$((failed + 1))
        continue
    fi
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    corpus=$(sed -n 's/^#[0-9]*[[:space:]]*DONE .* corp: \([0-9]*\)\/\([0-9]*[a-zA-Z]*\).*/\1 inputs, \2/p' "$log")
    echo "fuzz $target: ${seconds} s, ${runs:-?} executions, corpus ${corpus:-?}, no report"
    passed=$((passed + 1))
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]

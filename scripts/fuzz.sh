#!/usr/bin/env bash
# One libFuzzer target for a given time, seeded with its fixed corpus (clang, fuzz preset).
#
# Usage: scripts/fuzz.sh TARGET SECONDS [LIBFUZZER_FLAG...]
#   TARGET   a fuzz target of tests/fuzz/fuzz_targets.cmake: parser_fuzz, rfc2217_fuzz, and
#            controller_fuzz once it is there; its seed corpus is tests/fuzz/corpus_<name
#            without _fuzz>/
#   SECONDS  how long to fuzz (-max_total_time); further flags go to libFuzzer as they are,
#            e.g. -runs=10000000 to stop after that many inputs
# Environment:
#   FUZZ_MERGE=1    afterwards add the inputs that reach new coverage to the seed corpus
#                   (libFuzzer -merge=1 into tests/fuzz/corpus_<name>/)
#   FUZZ_WORK=DIR   grow the corpus in DIR and keep it (a later run goes on from it); by
#                   default a temporary directory, removed at the end
#   FUZZ_MAX_LEN=N  the largest input tried (default 2048 bytes)
#   FUZZ_BUILT=1    the target is built already: no configure or build
#
# Prints libFuzzer's final figures and a last line "fuzz: TARGET ran N inputs in S s, no
# failure". On a failure (a check, a sanitizer report, a leak, a time-out) it prints
# libFuzzer's report and the path of the input that caused it, kept in build/fuzz/crashes/,
# and exits with status 1.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { echo "usage: scripts/fuzz.sh TARGET SECONDS [LIBFUZZER_FLAG...]" >&2; exit 2; }
[ $# -ge 2 ] || usage
target=$1; seconds=$2; shift 2
[[ $target =~ ^[a-z0-9_]+_fuzz$ ]] || usage
[[ $seconds =~ ^[0-9]+$ ]] && [ "$seconds" -gt 0 ] || usage
seeds=tests/fuzz/corpus_${target%_fuzz}
if [ ! -f "tests/fuzz/$target.cpp" ] || [ ! -d "$seeds" ]; then
    echo "fuzz: no target $target (tests/fuzz/$target.cpp and $seeds/)" >&2
    exit 2
fi

# FUZZ_BUILT=1: the caller has built the target (several runs at once must not run the build
# tool side by side in one tree).
if [ "${FUZZ_BUILT:-0}" != 1 ]; then
    cmake --preset fuzz >/dev/null
    cmake --build --preset fuzz --target "$target" >/dev/null
fi
bin=build/fuzz/tests/fuzz/$target
crashes=build/fuzz/crashes
mkdir -p "$crashes"

if [ -n "${FUZZ_WORK:-}" ]; then
    work=$FUZZ_WORK
    mkdir -p "$work"
    log=$(mktemp)
    trap 'rm -f "$log"' EXIT
else
    work=$(mktemp -d)
    log=$work.log
    trap 'rm -rf "$work" "$log"' EXIT
fi
cp "$seeds"/* "$work/"

start=$(date +%s.%N)
status=0
"$bin" -max_total_time="$seconds" -max_len="${FUZZ_MAX_LEN:-2048}" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$crashes/$target-" "$@" "$work" 2>"$log" || status=$?
elapsed=$(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { printf "%.1f", e - s }')

if [ "$status" -ne 0 ]; then
    tail -n 60 "$log"
    input=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -1)
    echo "fuzz: $target FAILED after $elapsed s (libFuzzer status $status)"
    [ -n "$input" ] && echo "fuzz: the input: $input (replay: $bin $input)"
    exit 1
fi

grep -E '^(Done|stat::)' "$log" || true
runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
if [ "${FUZZ_MERGE:-0}" = 1 ]; then
    before=$(ls "$seeds" | wc -l)
    "$bin" -merge=1 -max_len="${FUZZ_MAX_LEN:-2048}" "$seeds" "$work" 2>>"$log" >/dev/null
    echo "fuzz: merged into $seeds/: $(( $(ls "$seeds" | wc -l) - before )) new inputs"
fi
[ -n "${FUZZ_WORK:-}" ] && echo "fuzz: grown corpus in $work ($(ls "$work" | wc -l) inputs)"
echo "fuzz: $target ran ${runs:-?} inputs in $elapsed s, no failure"

#!/usr/bin/env bash
# A short libFuzzer run of every fuzz target (tests/fuzz/*_fuzz.cpp), each seeded with its
# fixed corpus, through scripts/fuzz.sh (clang, fuzz preset). The targets are built first, then
# run side by side (each fuzzer uses one core); their outputs are printed in order.
# Usage: scripts/fuzz-smoke.sh [RUNS]   (default 200000 inputs per target)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-200000}
targets=()
for source in tests/fuzz/*_fuzz.cpp; do targets+=("$(basename "$source" .cpp)"); done
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target "${targets[@]}" >/dev/null
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
pids=()
for target in "${targets[@]}"; do
    # The time limit only guards against a stuck run: RUNS ends it long before.
    FUZZ_BUILT=1 scripts/fuzz.sh "$target" 1800 -runs="$runs" >"$out/$target.log" 2>&1 &
    pids+=($!)
done
failed=0
for i in "${!targets[@]}"; do
    target=${targets[$i]}
    if wait "${pids[$i]}"; then
        cat "$out/$target.log"
        echo "fuzz smoke: $target survived $runs inputs"
    else
        cat "$out/$target.log"
        echo "fuzz smoke: $target FAILED"
        failed=1
    fi
done
exit $failed

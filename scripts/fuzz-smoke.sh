#!/usr/bin/env bash
# A short libFuzzer run of every fuzz target (tests/fuzz/*_fuzz.cpp), each seeded with its
# fixed corpus, through scripts/fuzz.sh (clang, fuzz preset).
# Usage: scripts/fuzz-smoke.sh [RUNS]   (default 200000 inputs per target)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-200000}
failed=0
for source in tests/fuzz/*_fuzz.cpp; do
    target=$(basename "$source" .cpp)
    # The time limit only guards against a stuck run: RUNS ends it long before.
    if scripts/fuzz.sh "$target" 1800 -runs="$runs"; then
        echo "fuzz smoke: $target survived $runs inputs"
    else
        echo "fuzz smoke: $target FAILED"
        failed=1
    fi
done
exit $failed

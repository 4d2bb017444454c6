#!/usr/bin/env bash
# A short libFuzzer run of the frame parser, seeded with the fixed corpus (clang, fuzz preset).
# Usage: scripts/fuzz-smoke.sh [RUNS]   (default 200000 inputs)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-200000}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target parser_fuzz >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp tests/fuzz/corpus/* "$work/"
build/fuzz/tests/fuzz/parser_fuzz -runs="$runs" -max_len=2048 -print_final_stats=1 "$work" 2>"$work.log" \
  || { cat "$work.log"; rm -f "$work.log"; echo "fuzz smoke: FAILED"; exit 1; }
grep -E 'stat::number_of_executed_units|Done' "$work.log" || true
rm -f "$work.log"
echo "fuzz smoke: parser survived $runs inputs"

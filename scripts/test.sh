#!/usr/bin/env bash
# Every test: set up, then build and run the tests of the default, the address+undefined
# sanitizer and the thread sanitizer builds, the Windows build under Wine (after the default
# build, whose brenvik-sim its end-to-end test uses), a short fixed-corpus run of the fuzzer,
# and the package test (plain Release build, install, validators, Debian package).
# Ends with one line "N passed, N failed" over all runs.
set -uo pipefail
cd "$(dirname "$0")/.."
SECONDS=0
scripts/setup.sh || exit 1
jobs=$(nproc)
passed=0; failed=0; status=0
# Where the time goes: every stage's seconds, in the output and summed up at the end.
times=()
since=0
took() { times+=("$1 $((SECONDS - since)) s"); echo "=== $1 took $((SECONDS - since)) s"; since=$SECONDS; }
took setup
run_preset() {
  local preset=$1
  echo "=== $preset: configure and build"
  if ! cmake --preset "$preset" >/dev/null || ! cmake --build --preset "$preset" -j "$jobs"; then
    echo "=== $preset: build FAILED"; failed=$((failed + 1)); status=1; took "$preset build"; return
  fi
  took "$preset build"
  echo "=== $preset: tests"
  local log="build/$preset/ctest.log"
  # One test more than cores: most of the tests' time is a board's or a line's waiting.
  ctest --preset "$preset" -j "$((jobs + 1))" 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]}
  local line; line=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1)
  if [ -n "$line" ]; then
    local total f
    total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
    f=$(sed -E 's/.*passed, ([0-9]+) tests? failed.*/\1/' <<<"$line")
    passed=$((passed + total - f)); failed=$((failed + f))
  elif [ "$rc" -ne 0 ]; then
    failed=$((failed + 1))
  fi
  [ "$rc" -ne 0 ] && status=1
  took "$preset tests"
}
presets=(default asan tsan mingw)
[ $# -gt 0 ] && presets=("$@")
for p in "${presets[@]}"; do run_preset "$p"; done
if [ -x scripts/fuzz-smoke.sh ] && [ $# -eq 0 ]; then
  if scripts/fuzz-smoke.sh; then passed=$((passed + 1)); else failed=$((failed + 1)); status=1; fi
  took "fuzz smoke"
fi
if [ -x scripts/package-test.sh ] && [ $# -eq 0 ]; then
  if scripts/package-test.sh; then passed=$((passed + 1)); else failed=$((failed + 1)); status=1; fi
  took "package test"
fi
echo "=== time: ${times[*]/%/;} total $SECONDS s"
echo "$passed passed, $failed failed"
exit $status

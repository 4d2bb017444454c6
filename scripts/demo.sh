#!/usr/bin/env bash
# The main job: set up, build the three programs, and flash a sample image into the simulated
# flight controller. The sample stays at build/demo/sample.selk for the guide's examples (docs/guide).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default --target brenvik brenvik-flash brenvik-sim
mkdir -p build/demo
sample=build/demo/sample.selk
[ -s "$sample" ] || head -c 65536 /dev/urandom > "$sample"
status=0
build/default/cli/brenvik-flash --simulate "$sample" || status=$?
echo
echo "Sample image: $sample (64 KiB of random bytes)"
echo "The window, with a simulated flight controller: build/default/app/brenvik --simulate"
exit $status

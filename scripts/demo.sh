#!/usr/bin/env bash
# The main job: set up, build, and flash a sample image into the simulated flight controller.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default --target brenvik-flash brenvik-sim
mkdir -p build/demo
head -c 65536 /dev/urandom > build/demo/sample.selk
exec build/default/cli/brenvik-flash --simulate build/demo/sample.selk

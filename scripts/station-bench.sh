#!/usr/bin/env bash
# Long-run station benchmark: one `brenvik-flash --watch` flashes N simulated boards, one after
# another in small groups, and the flasher's memory, threads and descriptors are read from
# /proc every EVERY boards, at a moment when no board is running. Slow (about a second a board),
# so it is not part of the tests.
#
#   scripts/station-bench.sh [N] [EVERY]       N boards (500), a row every EVERY boards (50)
#
# Each board is a brenvik-sim --once linked as WORK/board-K (a new name each time, as a station
# that sees every board under its own /dev/serial/by-id name), with a 4 KiB image and the
# simulator's quickest settings (no boot delay, no programming time, no settling pauses).
# The table: boards done, VmSize and VmRSS (KiB), threads, open descriptors of the flasher.
# The row for 0 boards is taken before the first board is plugged in.
#
# Environment: BRENVIK_BUILD (build/default), STATION_FLASH (another brenvik-flash to measure,
# e.g. an older build), STATION_PARALLEL (boards plugged in at once, 4),
# STATION_IMAGE_BYTES (4096), STATION_KEEP=1 keeps the work directory.
set -euo pipefail
cd "$(dirname "$0")/.."

boards=${1:-500}
every=${2:-50}
if [[ ! $boards =~ ^[1-9][0-9]*$ || ! $every =~ ^[1-9][0-9]*$ ]]; then
    echo "usage: scripts/station-bench.sh [N] [EVERY]   (N boards, a row every EVERY boards)" >&2
    exit 2
fi
build=${BRENVIK_BUILD:-build/default}
flash=${STATION_FLASH:-$build/cli/brenvik-flash}
simulator=$build/sim/brenvik-sim
parallel=${STATION_PARALLEL:-4}
image_bytes=${STATION_IMAGE_BYTES:-4096}
for program in "$flash" "$simulator"; do
    if [[ ! -x $program ]]; then
        echo "station-bench: $program is missing; build it first:" >&2
        echo "  cmake --build --preset default --target brenvik-flash brenvik-sim" >&2
        exit 2
    fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/brenvik-station.XXXXXX")
flash_pid=
sim_pids=()
cleanup() {
    for pid in "${sim_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    if [[ -n $flash_pid ]]; then kill "$flash_pid" 2>/dev/null || true; fi
    if [[ ${STATION_KEEP:-0} == 1 ]]; then echo "station-bench: kept $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT

head -c "$image_bytes" /dev/urandom >"$work/image"

"$flash" --watch --watch-glob "$work/board-*" --quiet --no-log-file "$work/image" \
    >"$work/flash.out" 2>"$work/flash.err" &
flash_pid=$!

# Boards whose result line the flasher printed.
ended() { grep -c '^[^ ]' "$work/flash.out" 2>/dev/null || true; }
failed() { grep -c 'FAILED' "$work/flash.out" 2>/dev/null || true; }

sample() {
    local done=$1 vmsize vmrss threads fds
    vmsize=$(awk '/^VmSize:/ { print $2 }' "/proc/$flash_pid/status")
    vmrss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$flash_pid/status")
    threads=$(awk '/^Threads:/ { print $2 }' "/proc/$flash_pid/status")
    fds=$(find "/proc/$flash_pid/fd" -mindepth 1 -maxdepth 1 | wc -l)
    printf '%11d  %11d  %10d  %7d  %4d  %8d\n' "$done" "$vmsize" "$vmrss" "$threads" "$fds" "$SECONDS"
}

sleep 0.5  # the station has taken its first look
printf '%11s  %11s  %10s  %7s  %4s  %8s\n' "boards done" "VmSize KiB" "VmRSS KiB" threads fds "elapsed s"
sample 0
started=0
while ((started < boards)); do
    # One group of boards plugged in at once; the next group after every board of this one
    # has ended, so that the rows are taken between boards.
    sim_pids=()
    group=$((boards - started < parallel ? boards - started : parallel))
    to_row=$((every - started % every))  # a group ends where a row is due
    group=$((group < to_row ? group : to_row))
    for ((k = 0; k < group; k++)); do
        name=$work/board-$((started + k))
        "$simulator" --once --link "$name" --flash-ms 0 --boot-delay 0 --settle-ms 0 \
            >"$work/sim.out" 2>/dev/null &
        sim_pids+=($!)
    done
    for pid in "${sim_pids[@]}"; do wait "$pid" || true; done
    sim_pids=()
    started=$((started + group))
    for _ in $(seq 200); do
        (($(ended) >= started)) && break
        sleep 0.05
    done
    if (($(ended) < started)); then
        echo "station-bench: the flasher has not ended board $started after 10 s" >&2
        cat "$work/flash.err" >&2
        exit 1
    fi
    if ((started % every == 0 || started == boards)); then
        sleep 0.3  # the flasher's loop takes in the last ended board
        sample "$started"
    fi
done
kill -INT "$flash_pid"  # the station ends like one stopped with Ctrl-C between boards
set +e
wait "$flash_pid"
status=$?
set -e
flash_pid=
echo "flasher exit status $status; $(ended) boards, $(failed) failed"

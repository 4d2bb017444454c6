#!/usr/bin/env bash
# Fault soak: runs N upgrades of brenvik-flash against brenvik-sim with line faults and prints
# how each one ended. Slow (a run that retries for ever lasts until its time-out), so it is not
# part of the tests.
#
#   scripts/soak.sh N            N runs (e.g. 40)
#
# Run i (from 0) has a fault probability p per byte, both ways, spread evenly on a log scale over
# 0.001 .. 0.05 from the first run to the last; runs 0, 3, 6, ... flip a bit of a byte with
# probability p (--corrupt), runs 1, 4, 7, ... lose a byte (--drop), the others do both; the random seed
# is i + 1. The simulated boot loader asks again after 200 ms, so that retries are quick. Each run
# is classified by what the flasher reported and what the simulated device kept:
#
#   identical             success reported, the device holds the image byte for byte
#   undetected corruption success reported, the device holds other bytes (or no whole image)
#   false failure         failure reported, yet the device holds the whole image
#   genuine failure       failure reported, the device does not hold the image
#   never ended           no end within SOAK_TIMEOUT seconds;
#                         a run whose device already holds a whole image gets 110 s more
#
# A failure is listed with the flasher's exit status and the log line that says why (the device
# asking for one block again and again on a line that loses data ends with status 8).
#
# The column "sim saw" counts the runs in which brenvik-sim itself counted a host frame that it
# took although the line had changed it (its exit status 4).
#
# Environment: BRENVIK_BUILD (build/default), SOAK_TIMEOUT (seconds a run may take, 240: an
# upgrade stuck on one block ends after 40 requests in a row or 100 s without progress),
# SOAK_IMAGE_BYTES (size of the random image, 4096), SOAK_KEEP=1 keeps the work directory with
# every run's image and logs.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ $# -ne 1 || ! $1 =~ ^[1-9][0-9]*$ ]]; then
    echo "usage: scripts/soak.sh N   (N runs, N >= 1)" >&2
    exit 2
fi
runs=$1
build=${BRENVIK_BUILD:-build/default}
flash=$build/cli/brenvik-flash
simulator=$build/sim/brenvik-sim
run_timeout=${SOAK_TIMEOUT:-240}
image_bytes=${SOAK_IMAGE_BYTES:-4096}
for program in "$flash" "$simulator"; do
    if [[ ! -x $program ]]; then
        echo "soak: $program is missing; build it first:" >&2
        echo "  cmake --build --preset default --target brenvik-flash brenvik-sim" >&2
        exit 2
    fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/brenvik-soak.XXXXXX")
sim_pid=
flash_pid=
cleanup() {
    if [[ -n $flash_pid ]]; then kill "$flash_pid" 2>/dev/null || true; fi
    if [[ -n $sim_pid ]]; then kill "$sim_pid" 2>/dev/null || true; fi
    if [[ ${SOAK_KEEP:-0} == 1 ]]; then echo "soak: runs kept in $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT

head -c "$image_bytes" /dev/urandom >"$work/image"

# The i-th of n points spread evenly on a log scale over 0.001 .. 0.05.
spread() { awk -v i="$1" -v n="$2" 'BEGIN { f = (n > 1) ? i / (n - 1) : 0; printf "%.4f", 0.001 * exp(f * log(50)) }'; }

identical=0 undetected=0 false_failure=0 genuine=0 hang=0 sim_saw=0
declare -A reasons=()
printf '%4s  %7s  %7s  %5s  %5s  %6s  %-22s  %-9s  %s\n' run corrupt drop flash sim secs outcome "frames" \
    "why it failed" >&2
for ((i = 0; i < runs; i++)); do
    p=$(spread "$i" "$runs")
    case $((i % 3)) in
        0) corrupt=$p drop=0 ;;
        1) corrupt=0 drop=$p ;;
        *) corrupt=$p drop=$p ;;
    esac
    seed=$((i + 1))
    dir=$work/run$i
    mkdir "$dir"
    "$simulator" --flash-ms 0 --block-timeout 200 --info-timeout 200 --corrupt "$corrupt" --drop "$drop" --seed "$seed" \
        --save "$dir/saved" >"$dir/sim.out" 2>"$dir/sim.err" &
    sim_pid=$!
    port=
    for _ in $(seq 100); do
        port=$(head -n 1 "$dir/sim.out" 2>/dev/null || true)
        [[ -n $port ]] && break
        sleep 0.05
    done
    if [[ -z $port ]]; then
        echo "soak: brenvik-sim did not start (run $i)" >&2
        exit 1
    fi
    # The flasher gets SOAK_TIMEOUT seconds; once the device holds a whole image it gets up to
    # its own longest time-out (100 s without a block request) and a margin, so that a run whose
    # last request was lost ends as the flasher ends it, not as a hang.
    "$flash" --port "$port" "$work/image" >"$dir/flash.out" 2>"$dir/flash.err" &
    flash_pid=$!
    started=$SECONDS
    hung=no
    while kill -0 "$flash_pid" 2>/dev/null; do
        elapsed=$((SECONDS - started))
        if ((elapsed >= run_timeout)) && { [[ ! -f $dir/saved ]] || ((elapsed >= run_timeout + 110)); }; then
            hung=yes
            kill -TERM "$flash_pid" 2>/dev/null || true
            break
        fi
        sleep 0.2
    done
    set +e
    wait "$flash_pid"
    flash_status=$?
    flash_pid=
    kill -TERM "$sim_pid" 2>/dev/null
    wait "$sim_pid"
    sim_status=$?
    set -e
    sim_pid=

    whole=no
    if [[ -f $dir/saved ]] && cmp -s "$dir/saved" "$work/image"; then whole=yes; fi
    if [[ $hung == yes ]]; then
        outcome="never ended"
        hang=$((hang + 1))
    elif ((flash_status == 0)); then
        if [[ $whole == yes ]]; then
            outcome=identical
            identical=$((identical + 1))
        else
            outcome="undetected corruption"
            undetected=$((undetected + 1))
        fi
    elif [[ $whole == yes ]]; then
        outcome="false failure"
        false_failure=$((false_failure + 1))
    else
        outcome="genuine failure"
        genuine=$((genuine + 1))
    fi
    taken=$(sed -n 's/^undetected: *\([0-9]*\).*/\1/p' "$dir/sim.err")
    if ((sim_status == 4)); then sim_saw=$((sim_saw + 1)); fi
    why=
    if [[ $hung == no ]] && ((flash_status != 0)); then
        # The log line that ended the upgrade: the last one that says it failed or stopped.
        why=$(grep -E '失败|已停止' "$dir/flash.out" | tail -n 1 || true)
        key="status $flash_status: ${why:-(no log line)}"
        key=$(sed -E 's/第[0-9]+块/第N块/' <<<"$key")
        reasons[$key]=$((${reasons[$key]:-0} + 1))
    fi
    printf '%4d  %7s  %7s  %5d  %5d  %6d  %-22s  %-9s  %s\n' "$i" "$corrupt" "$drop" "$flash_status" "$sim_status" \
        "$((SECONDS - started))" "$outcome" "${taken:-?}" "$why" >&2
done

printf '\n%-24s %6s\n' "outcome" "runs"
printf '%-24s %6d\n' "runs" "$runs" "identical" "$identical" "undetected corruption" "$undetected" \
    "false failure" "$false_failure" "genuine failure" "$genuine" "never ended" "$hang"
printf '%-24s %6d\n' "sim saw a changed frame" "$sim_saw"
if ((${#reasons[@]} > 0)); then
    printf '\nfailures by what the flasher said\n'
    for key in "${!reasons[@]}"; do printf '%6d  %s\n' "${reasons[$key]}" "$key"; done | sort -rn
fi

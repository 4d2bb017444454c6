#!/usr/bin/env bash
# Fault soak: runs N upgrades of brenvik-flash against brenvik-sim with line faults, then a few
# on a clean line, some of them into boards that read blocks again by design, and prints how
# each one ended, what the flasher said of the line, and the longest run of repeated requests
# the board made. Slow (a run stuck on a bad line lasts until the flasher's limit for a run of
# repeats or its data time-out), so it is not part of the tests.
#
#   scripts/soak.sh N    N runs with faults (e.g. 60), then SOAK_CLEAN runs on a clean line and
#                        SOAK_REREAD on a clean line into re-reading boards
#
# Run i (from 0) has a fault probability p per byte, both ways, spread evenly on a log scale over
# SOAK_P_MIN .. SOAK_P_MAX from the first run to the last; runs 0, 1 flip a bit of a byte with
# probability p (--corrupt), runs 2, 3 lose a byte (--drop), runs 4, 5 do both, and so on; even
# runs answer as replies arrive, odd runs with --paced; the random seed is SOAK_SEED + i. The
# simulated boot loader asks again after SOAK_RETRY_MS.
#
# Re-reading boards ("board" column): "verify" (brenvik-sim --verify-pass: blocks 1 .. N once
# more after the last, then N + 1) and "restart@B" (--restart-at B with B half the image's blocks:
# once, after block B, it starts over from block 1). Every third run with faults uses one, those
# with (i + i / 6) mod 3 = 2, so that each kind of fault in each mode meets them: "verify" in runs
# 0 .. 17, 36 .. 53, ..., "restart@B" in 18 .. 35, 54 .. 71, ... Of the SOAK_REREAD clean runs
# into re-reading boards, the first two are "verify", the next two "restart@B", and so on. Their
# requests for old blocks are the board's business, not damage: on a clean line they must leave
# suspect false like the plain clean runs.
#
# Each run is classified by what the flasher reported and what the simulated device kept:
#
#   identical             success reported, the device holds the image byte for byte
#   corruption flagged    success reported, the device holds other bytes, and the flasher said
#                         the line damaged data (line_damage.suspect in its --json)
#   silent corruption     success reported, the device holds other bytes, and nothing said so
#   false failure         failure reported, yet the device holds the whole image
#   genuine failure       failure reported, the device does not hold the image
#   never ended           no end within SOAK_TIMEOUT seconds (also an upgrade still taking new
#                         blocks, slowly, when the time is up)
#
# A failure is listed with the flasher's exit status and the log line that says why. The columns
# R and D are the flasher's line_damage (block repeats, that is requests for the block asked for
# just before; damaged frames dropped), "sus" its suspect flag, "VM" the blocks of the verify
# pass that differed from those the board held (the simulator's "verify mismatch:"; "-" without
# a verify pass). "repeat" is the longest run of
# repeats in the simulator's trace: consecutive requests for the same thing (the same block, or
# the firmware information) form a run, and its length is the time from its first repeat (its
# second request) to its last request; "of" says what was asked for and how many times in a row.
# "info" is from the first request for the firmware information to the first block request. The
# summary gives the longest of both over the runs that succeeded (exit status 0 or 10), and over
# the runs with faults that took at most ten times as long as the slowest run on a clean line.
#
# Environment: BRENVIK_BUILD (build/default), SOAK_TIMEOUT (seconds a run may take, 240),
# SOAK_IMAGE_BYTES (size of the random image, 4096), SOAK_P_MIN and SOAK_P_MAX (0.0005 and
# 0.05), SOAK_RETRY_MS (1000, the simulator's own default), SOAK_CLEAN (clean runs, 4),
# SOAK_REREAD (how many clean runs go into re-reading boards, 4), SOAK_SEED (the first run's
# random seed, 1, each later run one more: another seed gives another soak over the same fault
# rates, e.g. a second one running beside the first), SOAK_KEEP=1 keeps the work directory with
# every run's image and logs.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ $# -ne 1 || ! $1 =~ ^[0-9]+$ ]]; then
    echo "usage: scripts/soak.sh N   (N runs with faults, N >= 0)" >&2
    exit 2
fi
faulty=$1
clean=${SOAK_CLEAN:-4}
reread=${SOAK_REREAD:-4}
runs=$((faulty + clean + reread))
build=${BRENVIK_BUILD:-build/default}
flash=$build/cli/brenvik-flash
simulator=$build/sim/brenvik-sim
run_timeout=${SOAK_TIMEOUT:-240}
image_bytes=${SOAK_IMAGE_BYTES:-4096}
p_min=${SOAK_P_MIN:-0.0005}
p_max=${SOAK_P_MAX:-0.05}
retry_ms=${SOAK_RETRY_MS:-1000}
seed_base=${SOAK_SEED:-1}
for value in "$clean" "$reread" "$seed_base"; do
    if [[ ! $value =~ ^[0-9]+$ ]]; then
        echo "soak: SOAK_CLEAN, SOAK_REREAD and SOAK_SEED take whole numbers" >&2
        exit 2
    fi
done
half=$((((image_bytes + 511) / 512) / 2))
((half >= 1)) || half=1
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

# The i-th of n points spread evenly on a log scale over p_min .. p_max.
spread() {
    awk -v i="$1" -v n="$2" -v lo="$p_min" -v hi="$p_max" \
        'BEGIN { f = (n > 1) ? i / (n - 1) : 0; printf "%.4f", lo * exp(f * log(hi / lo)) }'
}

# From the simulator's trace: the longest run of repeats (seconds from its second request to its
# last, what it asked for and how many times in a row), and the wait from the first information
# request to the first block request; tab-separated.
repeats() {
    awk '
        function stamp() { return substr($0, 2, index($0, "]") - 2) + 0 }
        function request(what, t) {
            if (what != prev) { prev = what; count = 1; return }
            if (++count == 2) from = t
            if (t - from > best || (t - from == best && count > best_count)) {
                best = t - from; best_what = what; best_count = count
            }
        }
        /dev>host .*IAP_RSP_INFO_REQUEST/ { t = stamp(); if (info == "") info = t; request("information", t) }
        /dev>host .*IAP_RSP_DATA_REQUEST block / {
            t = stamp()
            n = $0; sub(/.*IAP_RSP_DATA_REQUEST block /, "", n); sub(/[^0-9].*/, "", n)
            if (block1 == "") { block1 = t; if (info != "") first = t - info }
            request("block " n, t)
        }
        END {
            printf "%.2f\t%s\t%.2f\n", best + 0, best_count ? best_what " x" best_count : "-", first + 0
        }' "$1"
}

identical=0 flagged=0 silent=0 false_failure=0 genuine=0 hang=0
clean_suspect=0 clean_runs=0 reread_suspect=0 reread_runs=0 faulty_reread=0
max_rep=0 max_rep_of=- max_info=0 clean_secs=0
declare -a secs_of=() rep_of=() what_of=() info_of=() ok_of=()
declare -A reasons=()
printf '%4s  %7s  %7s  %-6s  %-10s  %6s  %5s  %-20s  %4s  %4s  %-3s  %3s  %6s  %-14s  %5s  %s\n' run corrupt drop \
    mode board status secs outcome R D sus VM repeat of info "why it failed" >&2
for ((i = 0; i < runs; i++)); do
    board=plain
    if ((i < faulty)); then
        p=$(spread "$i" "$faulty")
        case $(((i / 2) % 3)) in
            0) corrupt=$p drop=0 ;;
            1) corrupt=0 drop=$p ;;
            *) corrupt=$p drop=$p ;;
        esac
        if (((i + i / 6) % 3 == 2)); then
            if (((i / 18) % 2 == 0)); then board=verify; else board=restart@$half; fi
            faulty_reread=$((faulty_reread + 1))
        fi
    else
        corrupt=0 drop=0
        j=$((i - faulty - clean))
        if ((j >= 0)); then
            if (((j / 2) % 2 == 0)); then board=verify; else board=restart@$half; fi
        fi
    fi
    case $board in
        verify) board_args=(--verify-pass) ;;
        restart@*) board_args=(--restart-at "$half") ;;
        *) board_args=() ;;
    esac
    mode=reply
    mode_args=()
    if ((i % 2 == 1)); then mode=paced mode_args=(--paced); fi
    seed=$((seed_base + i))
    dir=$work/run$i
    mkdir "$dir"
    "$simulator" --flash-ms 0 --block-timeout "$retry_ms" --info-timeout "$retry_ms" --corrupt "$corrupt" \
        --drop "$drop" --seed "$seed" "${board_args[@]}" --trace --save "$dir/saved" \
        >"$dir/sim.out" 2>"$dir/sim.err" &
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
    "$flash" --no-log-file --json "${mode_args[@]}" --port "$port" "$work/image" >"$dir/flash.out" 2>"$dir/flash.err" &
    flash_pid=$!
    started=$SECONDS
    hung=no
    while kill -0 "$flash_pid" 2>/dev/null; do
        if ((SECONDS - started >= run_timeout)); then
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
    set -e
    sim_pid=
    taken=$((SECONDS - started))

    whole=no
    if [[ -f $dir/saved ]] && cmp -s "$dir/saved" "$work/image"; then whole=yes; fi
    ended=$(grep '"event":"ended"' "$dir/flash.out" | tail -n 1 || true)
    R=$(sed -n 's/.*"reasked_blocks":\([0-9]*\).*/\1/p' <<<"$ended")
    D=$(sed -n 's/.*"dropped_frames":\([0-9]*\).*/\1/p' <<<"$ended")
    suspect=$(sed -n 's/.*"suspect":\(true\|false\).*/\1/p' <<<"$ended")
    IFS=$'\t' read -r rep rep_what info < <(repeats "$dir/sim.err")
    VM=-
    if [[ $board == verify ]]; then
        VM=$(sed -n 's/^verify mismatch: *\([0-9]*\).*/\1/p' "$dir/sim.err" | tail -n 1)
        VM=${VM:-?}
    fi
    succeeded=no
    if [[ $hung == yes ]]; then
        outcome="never ended"
        hang=$((hang + 1))
    elif ((flash_status == 0 || flash_status == 10)); then
        succeeded=yes
        if [[ $whole == yes ]]; then
            outcome=identical
            identical=$((identical + 1))
        elif [[ $suspect == true ]]; then
            outcome="corruption flagged"
            flagged=$((flagged + 1))
        else
            outcome="silent corruption"
            silent=$((silent + 1))
        fi
    elif [[ $whole == yes ]]; then
        outcome="false failure"
        false_failure=$((false_failure + 1))
    else
        outcome="genuine failure"
        genuine=$((genuine + 1))
    fi
    if ((i >= faulty)); then
        if [[ $board == plain ]]; then
            clean_runs=$((clean_runs + 1))
            [[ $suspect == false ]] || clean_suspect=$((clean_suspect + 1))
        else
            reread_runs=$((reread_runs + 1))
            [[ $suspect == false ]] || reread_suspect=$((reread_suspect + 1))
        fi
        ((taken > clean_secs)) && clean_secs=$taken
    fi
    secs_of[i]=$taken rep_of[i]=$rep what_of[i]=$rep_what info_of[i]=$info ok_of[i]=$succeeded
    if [[ $succeeded == yes ]]; then
        if awk -v a="$max_rep" -v b="$rep" 'BEGIN { exit !(b > a) }'; then
            max_rep=$rep max_rep_of="run $i, $rep_what"
        fi
        max_info=$(awk -v a="$max_info" -v b="$info" 'BEGIN { print (b > a) ? b : a }')
    fi
    why=
    if [[ $hung == no && $succeeded == no ]]; then
        # The log line that ended the upgrade: the last one that says it failed or stopped.
        why=$(grep -oE '"text":"[^"]*(失败|已停止|未完成|未确认)[^"]*"' "$dir/flash.out" | tail -n 1 | sed 's/^"text":"//; s/"$//' || true)
        key="status $flash_status: ${why:-(no log line)}"
        key=$(sed -E 's/第[0-9]+块/第N块/g; s/[0-9]+次/K次/g; s/[0-9]+\/[0-9]+块/k\/N块/g; s/其中[0-9]+块/其中k块/g' \
            <<<"$key")
        reasons[$key]=$((${reasons[$key]:-0} + 1))
    fi
    printf '%4d  %7s  %7s  %-6s  %-10s  %6d  %5d  %-20s  %4s  %4s  %-3s  %3s  %6s  %-14s  %5s  %s\n' "$i" "$corrupt" \
        "$drop" "$mode" "$board" "$flash_status" "$taken" "$outcome" "${R:--}" "${D:--}" "${suspect:0:1}" "$VM" "$rep" \
        "$rep_what" "$info" "$why" >&2
done

# The runs with faults that took at most ten times as long as the slowest run on a clean line.
max_rep10=0 max_rep10_of=- max_info10=0 within10=0
for ((i = 0; i < faulty; i++)); do
    [[ ${ok_of[i]} == yes ]] || continue
    ((clean_secs > 0 && secs_of[i] <= 10 * clean_secs)) || continue
    within10=$((within10 + 1))
    if awk -v a="$max_rep10" -v b="${rep_of[i]}" 'BEGIN { exit !(b > a) }'; then
        max_rep10=${rep_of[i]} max_rep10_of="run $i, ${what_of[i]}"
    fi
    max_info10=$(awk -v a="$max_info10" -v b="${info_of[i]}" 'BEGIN { print (b > a) ? b : a }')
done

printf '\n%-44s %6s\n' "outcome" "runs"
printf '%-44s %6s\n' "runs with faults" "$faulty" "  of them into re-reading boards" "$faulty_reread" \
    "identical" "$identical" "corruption flagged (suspect)" "$flagged" "silent corruption" "$silent" \
    "false failure" "$false_failure" "genuine failure" "$genuine" "never ended" "$hang" \
    "clean runs" "$clean_runs" "clean runs with suspect: true" "$clean_suspect" \
    "re-reading boards (clean line)" "$reread_runs" "re-reading boards with suspect: true" "$reread_suspect"
printf '\nlongest run of repeats, runs that succeeded:               %s s (%s)\n' "$max_rep" "$max_rep_of"
printf 'longest wait from the information to block 1, same runs:   %s s\n' "$max_info"
printf 'the same over the %d with faults that took <= 10 x the clean time (%d s): %s s (%s), %s s\n' "$within10" \
    "$clean_secs" "$max_rep10" "$max_rep10_of" "$max_info10"
if ((${#reasons[@]} > 0)); then
    printf '\nfailures by what the flasher said\n'
    for key in "${!reasons[@]}"; do printf '%6d  %s\n' "${reasons[$key]}" "$key"; done | sort -rn
fi

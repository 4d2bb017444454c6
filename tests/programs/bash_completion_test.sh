#!/bin/bash
# The bash completion of a program as bash runs it: it loads, registers itself, offers every
# option of the program's --help and no hidden one, and completes each kind of value.
#   bash_completion_test.sh PROGRAM SCRIPT WORKDIR
set -u
program=$1 script=$2 work=$3
name=$(basename "$program")
fn=_${name//[^a-zA-Z0-9]/_}
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

dir=$(mktemp -d "$work/bash-XXXXXX")
trap 'rm -rf "$dir"' EXIT
: >"$dir/fw.bin"
: >"$dir/fw 2.bin"

# shellcheck source=/dev/null
source "$script" || fail "$script does not load"
[[ $(complete -p "$name" 2>&1) == "complete -F $fn $name" ]] || fail "not registered: $(complete -p "$name" 2>&1)"

# Completes the words (the last one is the word being completed), prints the offers one a line.
offers() {
    COMP_WORDS=("$name" "$@")
    COMP_CWORD=$#
    COMPREPLY=()
    "$fn"
    printf '%s\n' "${COMPREPLY[@]}" | sort
}
expect() {  # expect "offer|offer|..." word...
    local want got
    want=$(tr '|' '\n' <<<"$1" | sed '/^$/d' | sort)
    shift
    got=$(offers "$@")
    [[ $got == "$want" ]] || fail "completing [$*]: got [$(echo $got)], expected [$(echo $want)]"
}

# Every option in the help (its lines start with two spaces and a dash), and only those.
options=$("$program" --help | sed -nE 's/^  (-[^ ]+).*/\1/p' | tr ',' '\n' | sort)
[[ -n $options ]] || fail "no options in $name --help"
[[ $(offers -) == "$options" ]] || fail "options offered for '-' differ from --help: $(diff <(offers -) <(echo "$options") | tr '\n' ' ')"
expect "" --completio

case $name in
brenvik-flash)
    expect "--watch|--watch-glob|--watch-network" --wa
    expect "--log-file" --log-f
    expect "$dir/fw.bin" --log-file "$dir/fw."
    expect "$dir/fw.bin" --log-file = "$dir/fw."   # --log-file=...
    expect "$dir/fw.bin" --port /dev/null -q "$dir/fw."  # the firmware image
    expect "$dir/fw.bin|$dir/fw 2.bin" "$dir/fw"
    expect "$dir/fw.bin" -p "$dir/fw."                  # no serial port fits: file names
    expect "" --count ""
    expect "" --watch-glob ""
    ;;
brenvik-sim)
    expect "--save|--seed|--settle-ms|--silent" --s
    expect "$dir/fw.bin" --save "$dir/fw."
    expect "$dir/fw.bin" --link = "$dir/fw."
    expect "" --seed ""
    expect "" "$dir/fw"                                 # no positional arguments
    ;;
esac

exit $((failures > 0))

#!/usr/bin/env bash
# wine-prefix.sh create DIR: a fresh Wine prefix for the Windows tests (wineboot once), with a
#   wineserver that stays up for the run so each test's Wine start is quick.
# wine-prefix.sh remove DIR: stops that wineserver and removes the prefix.
set -euo pipefail
cmd=$1
export WINEPREFIX=$2
export WINEDEBUG=-all
case $cmd in
  create)
    if [ -d "$WINEPREFIX" ]; then wineserver -k 2>/dev/null || true; fi
    rm -rf "$WINEPREFIX"
    mkdir -p "$WINEPREFIX"
    # Detached from our output, so that whoever runs this does not wait for it.
    wineserver -p 60 </dev/null >/dev/null 2>&1
    wineboot -i </dev/null >/dev/null 2>&1 ;;
  remove)
    wineserver -k 2>/dev/null || true
    rm -rf "$WINEPREFIX" ;;
  *) echo "usage: $0 create|remove DIR" >&2; exit 2 ;;
esac

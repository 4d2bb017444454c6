#!/usr/bin/env bash
# Runs a Windows program of the mingw build under Wine: the emulator of that build's tests.
# WINEPREFIX defaults to build/mingw/wineprefix, made on first use (scripts/wine-prefix.sh).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export WINEPREFIX=${WINEPREFIX:-$here/../build/mingw/wineprefix}
export WINEDEBUG=${WINEDEBUG:--all}
[ -f "$WINEPREFIX/system.reg" ] || "$here/wine-prefix.sh" create "$WINEPREFIX" >&2
exec wine "$@"

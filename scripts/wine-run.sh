#!/usr/bin/env bash
# Runs a Windows program of the mingw build under Wine: the emulator of that build's tests.
# WINEPREFIX defaults to build/mingw/wineprefix, made on first use (scripts/wine-prefix.sh).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export WINEPREFIX=${WINEPREFIX:-$here/../build/mingw/wineprefix}
export WINEDEBUG=${WINEDEBUG:--all}
[ -d "$WINEPREFIX/dosdevices" ] || "$here/wine-prefix.sh" create "$WINEPREFIX" >&2
# wine64 itself: the `wine` launcher would also look for the 32-bit loader and warn.
wine64=$(command -v wine64 || echo /usr/lib/wine/wine64)
exec "$wine64" "$@"

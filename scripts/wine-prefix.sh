#!/usr/bin/env bash
# wine-prefix.sh create DIR: a fresh Wine prefix for the Windows tests (wineboot once), with a
#   wineserver that stays up for the run so each test's Wine start is quick.
#   Chinese texts are drawn with WenQuanYi Micro Hei (fonts-wqy-microhei): the fonts that the
#   window and its message boxes ask for, which a fresh prefix does not have or which lack
#   Chinese glyphs, are replaced by it.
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
    wineboot -i </dev/null >/dev/null 2>&1
    # The caption's buttons are drawn with Marlett (fonts-wine), which this Wine does not find
    # where the package puts it.
    if [ -f /usr/share/wine/fonts/marlett.ttf ]; then
      cp /usr/share/wine/fonts/marlett.ttf "$WINEPREFIX/drive_c/windows/Fonts/"
    fi
    cjk="WenQuanYi Micro Hei"
    # fc-list with the family as its pattern lists only that font: no pipe into a grep that
    # quits at the first match (fc-list would then die of SIGPIPE, and pipefail fail the test).
    if [ -n "$(fc-list "$cjk" family 2>/dev/null)" ]; then
      reg=$WINEPREFIX/cjk-fonts.reg
      { printf 'Windows Registry Editor Version 5.00\r\n\r\n'
        printf '[HKEY_CURRENT_USER\\Software\\Wine\\Fonts\\Replacements]\r\n'
        for face in "宋体" "SimSun" "新宋体" "NSimSun" "MS Shell Dlg" "MS Shell Dlg 2" "Tahoma" \
                    "Microsoft Sans Serif" "微软雅黑" "Microsoft YaHei"; do
          printf '"%s"="%s"\r\n' "$face" "$cjk"
        done; } | iconv -f UTF-8 -t UTF-16LE | { printf '\xff\xfe'; cat; } >"$reg"
      wine64 reg import "Z:${reg//\//\\}" </dev/null >/dev/null 2>&1
      rm -f "$reg"
    fi ;;
  remove)
    wineserver -k 2>/dev/null || true
    rm -rf "$WINEPREFIX" ;;
  *) echo "usage: $0 create|remove DIR" >&2; exit 2 ;;
esac

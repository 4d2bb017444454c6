#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, when they are missing.
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev googletest libbenchmark-dev libcli11-dev
  clang libclang-rt-14-dev
  qt6-base-dev qt6-translations-l10n libgl1-mesa-dev fonts-wqy-microhei
  dbus dbus-bin dbus-daemon libglib2.0-bin
  xvfb xauth imagemagick
  desktop-file-utils appstream help2man dpkg-dev libxml2-utils lintian
  ser2net python3-serial python3-pyte gettext locales libc-l10n
  libavahi-client-dev libsqlite3-dev nlohmann-json3-dev libpq-dev postgresql libboost-dev avahi-daemon avahi-utils iproute2 util-linux time
  zsh fish
  udev umockdev
  g++-mingw-w64-x86-64-posix wine wine64 fonts-wine python3 python3-jsonschema nsis
  chromium python3-websocket
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
# The Windows tests run `wine64`; Debian installs it only as /usr/lib/wine/wine64.
if ! command -v wine64 >/dev/null && [ -x /usr/lib/wine/wine64 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO ln -sf /usr/lib/wine/wine64 /usr/local/bin/wine64
fi
# Wine takes its UI language from a Unix locale that exists: the Windows tests of the Chinese
# texts need zh_CN.UTF-8 generated. (The Linux programs need no generated locale; their tests of
# zh_TW, zh_HK and zh_SG run without one.)
if ! locale -a 2>/dev/null | grep -qix 'zh_CN\.utf-\?8'; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO localedef -i zh_CN -f UTF-8 zh_CN.UTF-8 || echo "setup: zh_CN.UTF-8 could not be generated" >&2
fi

#!/usr/bin/env bash
# The distributors' build and the Debian package, checked end to end:
#   1. a plain Release build (no project presets, the distribution's compiler flags) that must
#      build without a single compiler warning;
#   2. `cmake --install` into a temporary prefix: the files are there, desktop-file-validate and
#      appstreamcli accept the desktop entry and the metainfo, update-mime-database the MIME
#      type, the entry's Exec line runs;
#   3. `cpack -G DEB`: the package installs (dpkg -i), its programs run, it removes cleanly.
# Step 3 needs root (as in CI); without root it is skipped and said so.
# Usage: scripts/package-test.sh [BUILD_DIR]   (default build/release)
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
jobs=${JOBS:-$(nproc)}
failures=0
ok() { echo "package test: ok: $*"; }
fail() { echo "package test: FAILED: $*"; failures=$((failures + 1)); }
check() { local what=$1; shift; if "$@"; then ok "$what"; else fail "$what"; fi; }

# --- 1. The distributors' build ------------------------------------------------------------
export CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
export LDFLAGS="$(dpkg-buildflags --get LDFLAGS)"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null || { fail "configure $build"; exit 1; }
fi
log="$build/package-build.log"
if ! cmake --build "$build" -j "$jobs" >"$log" 2>&1; then
  cat "$log"; fail "plain Release build in $build"; echo "package test: $failures failed"; exit 1
fi
if grep -q 'warning:' "$log"; then
  grep -B2 -A6 'warning:' "$log"; fail "plain Release build: compiler warnings (above)"
else
  ok "plain Release build in $build, no warnings"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export QT_QPA_PLATFORM=offscreen
version=$(sed -nE 's/^CMAKE_PROJECT_VERSION:STATIC=(.*)/\1/p' "$build/CMakeCache.txt")
app_id=example.brenvik.Brenvik

# Runs every installed program with --version and --help; $1 is the bin directory.
programs_run() {
  local bin=$1 p
  for p in brenvik brenvik-flash brenvik-sim; do
    "$bin/$p" --version 2>&1 | grep -qF "$version" || { echo "$bin/$p --version: no $version"; return 1; }
    "$bin/$p" --help >/dev/null 2>&1 || { echo "$bin/$p --help failed"; return 1; }
  done
}

# A small image flashed into the simulated board by an installed brenvik-flash.
flash_runs() {
  head -c 3000 /dev/urandom >"$work/sample.selk"
  "$1/brenvik-flash" --simulate "$work/sample.selk" >"$work/flash.log" 2>&1 || { cat "$work/flash.log"; return 1; }
}

# --- 2. cmake --install into a temporary prefix ---------------------------------------------
prefix="$work/prefix"
if cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1; then
  ok "cmake --install --prefix $prefix"
else
  cat "$work/install.log"; fail "cmake --install"
fi

expected=(
  bin/brenvik bin/brenvik-flash bin/brenvik-sim
  share/applications/$app_id.desktop
  share/metainfo/$app_id.metainfo.xml
  share/icons/hicolor/scalable/apps/brenvik.svg
  share/man/man1/brenvik.1 share/man/man1/brenvik-flash.1 share/man/man1/brenvik-sim.1
  lib/udev/rules.d/60-brenvik-serial.rules
)
sizes=(16 22 24 32 48 64 128 256)
for s in "${sizes[@]}"; do expected+=("share/icons/hicolor/${s}x${s}/apps/brenvik.png"); done
files_present() {
  local f missing=0
  for f in "${expected[@]}"; do [ -s "$prefix/$f" ] || { echo "missing: $f"; missing=1; }; done
  return $missing
}
check "installed tree has every file" files_present

icons_right() {
  local s geometry
  for s in "${sizes[@]}"; do
    geometry=$(identify -format '%wx%h' "$prefix/share/icons/hicolor/${s}x${s}/apps/brenvik.png") || return 1
    [ "$geometry" = "${s}x${s}" ] || { echo "${s}x${s} icon is $geometry"; return 1; }
  done
  xmllint --noout "$prefix/share/icons/hicolor/scalable/apps/brenvik.svg"
}
check "icons: PNGs of their nominal size, SVG well-formed" icons_right

check "desktop-file-validate" desktop-file-validate "$prefix/share/applications/$app_id.desktop"
check "appstreamcli validate --no-net" appstreamcli validate --no-net "$prefix/share/metainfo/$app_id.metainfo.xml"

# The firmware files' MIME type: well-formed, accepted by update-mime-database (into a scratch
# database), *.selk mapped to the type that the desktop entry opens.
mime_type_right() {
  local xml="$prefix/share/mime/packages/$app_id.xml" db type=application/x-brenvik-firmware rc
  xmllint --noout "$xml" || return 1
  db=$(mktemp -d) && mkdir "$db/packages" && cp "$xml" "$db/packages/" || return 1
  update-mime-database "$db" && grep -qxF "$type:*.selk" "$db/globs" &&
    grep -qxF "MimeType=$type;" "$prefix/share/applications/$app_id.desktop"
  rc=$?
  rm -rf "$db"
  return $rc
}
check "MIME type of .selk files (update-mime-database)" mime_type_right

exec_line_runs() {
  local exec
  exec=$(sed -n 's/^Exec=//p' "$prefix/share/applications/$app_id.desktop")
  exec=${exec// %[fFuU]/}  # the file the desktop passes
  [ -n "$exec" ] || { echo "no Exec line"; return 1; }
  # The entry names the program as installed on PATH; run it from the prefix.
  PATH="$prefix/bin:$PATH" $exec --version | grep -qF "brenvik $version"
}
check "the desktop entry's Exec line runs (--version)" exec_line_runs

man_pages_right() {
  local p
  for p in brenvik brenvik-flash brenvik-sim; do
    grep -q "^\.TH \"*${p^^}" "$prefix/share/man/man1/$p.1" || { echo "$p.1: no .TH"; return 1; }
    grep -qF -- '\-\-version' "$prefix/share/man/man1/$p.1" || { echo "$p.1: no options"; return 1; }
  done
}
check "manual pages from --help" man_pages_right

udev_rule_right() {
  local r="$prefix/lib/udev/rules.d/60-brenvik-serial.rules"
  grep -q 'ENV{ID_MM_DEVICE_IGNORE}="1"' "$r" && grep -q 'GROUP="dialout"' "$r"
}
check "udev rule: ModemManager ignore, dialout group" udev_rule_right
check "installed programs run (--version, --help)" programs_run "$prefix/bin"
check "installed brenvik-flash flashes the simulated board" flash_runs "$prefix/bin"

# --- 3. The Debian package ------------------------------------------------------------------
deb=""
if (cd "$build" && cpack -G DEB) >"$work/cpack.log" 2>&1; then
  deb=$(ls -t "$build"/brenvik_"$version"_*.deb 2>/dev/null | head -1)
fi
if [ -n "$deb" ]; then ok "cpack -G DEB: $deb"; else cat "$work/cpack.log"; fail "cpack -G DEB"; fi

depends_right() {
  local depends
  depends=$(dpkg-deb -f "$deb" Depends)
  echo "Depends: $depends"
  grep -q 'libqt6widgets6' <<<"$depends" && grep -q 'libc6' <<<"$depends" && grep -q 'libstdc++6' <<<"$depends"
}
[ -n "$deb" ] && check "package depends on Qt and the C/C++ runtime" depends_right

if [ -n "$deb" ] && [ "$(id -u)" -eq 0 ]; then
  # One package test at a time may own the system's brenvik package.
  exec 9>/tmp/brenvik-package-test.lock
  flock 9
  if dpkg-query -W -f='${Status}' brenvik 2>/dev/null | grep -q 'install ok installed'; then
    fail "a brenvik package is already installed on this machine; not replacing it"
  else
    if dpkg -i "$deb" >"$work/dpkg.log" 2>&1; then ok "dpkg -i"; else cat "$work/dpkg.log"; fail "dpkg -i"; fi
    dpkg -L brenvik >"$work/files" 2>/dev/null
    check "packaged programs run from /usr/bin (--version, --help)" programs_run /usr/bin
    check "packaged brenvik-flash flashes the simulated board" flash_runs /usr/bin
    if dpkg -r brenvik >"$work/dpkg.log" 2>&1; then ok "dpkg -r"; else cat "$work/dpkg.log"; fail "dpkg -r"; fi
    removed_cleanly() {
      local f left=0
      while read -r f; do [ -f "$f" ] && { echo "left behind: $f"; left=1; }; done <"$work/files"
      ! dpkg-query -W -f='${Status}' brenvik 2>/dev/null | grep -q 'install ok installed' && [ $left -eq 0 ]
    }
    check "package removed cleanly" removed_cleanly
  fi
  flock -u 9
elif [ -n "$deb" ]; then
  echo "package test: skipped dpkg -i / dpkg -r (needs root)"
fi

if [ $failures -eq 0 ]; then echo "package test: passed"; else echo "package test: $failures failed"; fi
[ $failures -eq 0 ]

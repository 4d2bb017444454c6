#!/usr/bin/env bash
# The Release build of docs/guide/installing.md and the Debian packages, checked end to end:
#   1. a plain Release build of the programs by the guide's recipe (no project presets, no
#      flags from the environment; no tests: the presets build and run those) that must build
#      without a single compiler warning; a tree configured with the distribution's flags
#      (dpkg-buildflags, every hardening feature) takes its fortification and stack protector
#      from them, not again from the project;
#   2. `cmake --install` into a temporary prefix: the files are there, desktop-file-validate and
#      appstreamcli accept the desktop entry and the metainfo, update-mime-database the MIME
#      type, the entry's Exec line runs, the manual pages are compressed and complete, udev
#      applies the udev rule to the adapters it lists and to no other (tests/udev/);
#   3. `cpack -G DEB`: two packages, brenvik-flash (no Qt) and brenvik (the window, depending on
#      brenvik-flash); lintian --pedantic finds no error and no warning, and no hardening tag
#      even among its information tags; their files, their Recommends and Suggests, and their
#      programs (hardened by the project's own flags: PIE, BIND_NOW, RELRO, stack protector,
#      fortified functions) are right;
#   4. both install (dpkg -i), run and remove cleanly; then brenvik-flash alone installs, runs,
#      links no Qt library and removes cleanly.
# Step 4 needs root (as in CI); without root it is skipped and said so.
# Usage: scripts/package-test.sh [BUILD_DIR]   (default build/release)
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
jobs=${JOBS:-$(nproc)}
failures=0
ok() { echo "package test: ok: $*"; }
fail() { echo "package test: FAILED: $*"; failures=$((failures + 1)); }
check() { local what=$1; shift; if "$@"; then ok "$what"; else fail "$what"; fi; }

# --- 1. The guide's build -------------------------------------------------------------------
# `cmake -B build/release -DCMAKE_BUILD_TYPE=Release`, nothing else: whatever hardens the
# programs comes from the project's CMake. A tree configured earlier with flags of its own
# (CMake keeps them in its cache) is configured anew.
unset CFLAGS CXXFLAGS CPPFLAGS LDFLAGS DEB_BUILD_MAINT_OPTIONS
if [ -f "$build/CMakeCache.txt" ] &&
   grep -qE '^CMAKE_(CXX_FLAGS|EXE_LINKER_FLAGS):STRING=.' "$build/CMakeCache.txt"; then
  echo "package test: $build was configured with compiler or linker flags of its own: configuring it anew"
  rm -f "$build/CMakeCache.txt"
fi
# The packages' programs only: the tests are built, warnings as errors, and run by the presets.
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRENVIK_BUILD_TESTS=OFF >/dev/null ||
    { fail "configure $build"; exit 1; }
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

# The compile command of one of the programs' sources in a configured tree ($1).
compile_command() {
  python3 -c 'import json, sys
print(next(e["command"] for e in json.load(open(sys.argv[1])) if e["file"].endswith("/cli/main.cpp")))' "$1/compile_commands.json"
}
# Where the distribution gives its own flags, its fortification and stack protector are the
# ones used: the project adds neither a second time (a second -D_FORTIFY_SOURCE of another
# level would even be an error with warnings as errors). Configured only, not built.
distributor_flags_win() {
  local tree="$work/distributor" command fortify protector
  DEB_BUILD_MAINT_OPTIONS=hardening=+all \
    CXXFLAGS="$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CXXFLAGS) $(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CPPFLAGS)" \
    LDFLAGS="$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get LDFLAGS)" \
    cmake -S . -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRENVIK_BUILD_TESTS=OFF -DBRENVIK_BUILD_APP=OFF \
    >"$work/distributor.log" 2>&1 || { cat "$work/distributor.log"; return 1; }
  command=$(compile_command "$tree") || return 1
  fortify=$(grep -oE -- '-D_FORTIFY_SOURCE=[0-9]' <<<"$command" | paste -sd' ')
  protector=$(grep -oE -- '-f(no-)?stack-protector[a-z-]*' <<<"$command" | paste -sd' ')
  echo "with dpkg-buildflags: $fortify $protector"
  [ "$fortify" = "-D_FORTIFY_SOURCE=2" ] && [ "$protector" = "-fstack-protector-strong" ]
}
check "distribution's flags: dpkg-buildflags choose the fortification and the stack protector, once" distributor_flags_win
# The guide's tree: the project's own hardening flags.
readme_flags() {
  local command
  command=$(compile_command "$build") || return 1
  grep -qE -- '-D_FORTIFY_SOURCE=[23]' <<<"$command" && grep -q -- '-fstack-protector-strong' <<<"$command" &&
    grep -q -- '-fPIE' <<<"$command" || { echo "$command"; return 1; }
}
check "the guide's build: compiled with _FORTIFY_SOURCE, -fstack-protector-strong, -fPIE" readme_flags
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
  share/man/man1/brenvik.1.gz share/man/man1/brenvik-flash.1.gz share/man/man1/brenvik-sim.1.gz
  lib/udev/rules.d/60-brenvik-serial.rules
  share/doc/brenvik/copyright share/doc/brenvik/changelog.Debian.gz
  share/doc/brenvik-flash/copyright share/doc/brenvik-flash/changelog.Debian.gz
  share/lintian/overrides/brenvik share/lintian/overrides/brenvik-flash
  share/doc/brenvik-flash/brenvik-flash-json.schema.json share/doc/brenvik-flash/brenvik-records.schema.json
)
for p in brenvik-flash brenvik-sim; do
  expected+=(share/bash-completion/completions/$p share/zsh/vendor-completions/_$p share/fish/vendor_completions.d/$p.fish)
done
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

# Compressed reproducibly (gzip -9n: no name, no time stamp), made from --help, with the
# sections --help lacks and no pointer to a document that is not installed; $1 is man1/.
man_pages_right() {
  local p page header section
  for p in brenvik brenvik-flash brenvik-sim; do
    page="$1/$p.1.gz"
    gzip -t "$page" || { echo "$page: not gzip"; return 1; }
    header=$(od -An -tu1 -N8 "$page" | tr -s ' ')
    [ "$header" = " 31 139 8 0 0 0 0 0" ] || { echo "$page: gzip header with a name or time stamp:$header"; return 1; }
    zcat "$page" >"$work/page"
    grep -q "^\.TH \"*${p^^}" "$work/page" || { echo "$p.1: no .TH"; return 1; }
    grep -qF -- '\-\-version' "$work/page" || { echo "$p.1: no options"; return 1; }
    for section in '.SH "EXIT STATUS"' '.SH FILES' '.SH "SEE ALSO"'; do
      grep -qxF "$section" "$work/page" || { echo "$p.1: no $section"; return 1; }
    done
    ! grep -q 'architecture' "$work/page" || { echo "$p.1: names docs/architecture.md, which is not installed"; return 1; }
    # An option and its description on one tag line: help2man found no column between them.
    ! grep -qE '^\\fB\\-.*\\fR [a-z]' "$work/page" || { echo "$p.1: an option runs into its description"; return 1; }
    MANWIDTH=80 man --warnings -l "$page" >/dev/null 2>"$work/man.err" && ! [ -s "$work/man.err" ] ||
      { cat "$work/man.err"; return 1; }
  done
}
check "manual pages: .1.gz (gzip -9n) from --help, EXIT STATUS, FILES, SEE ALSO" man_pages_right "$prefix/share/man/man1"

# The installed rule run by udev (udevadm test under umockdev, in a private mount namespace).
check "udev rule under udevadm test: listed adapters ModemManager-ignored, dialout and uaccess; others untouched" \
  tests/udev/udev_rule_test.sh "$prefix/lib/udev/rules.d/60-brenvik-serial.rules"
check "installed programs run (--version, --help)" programs_run "$prefix/bin"
check "installed brenvik-flash flashes the simulated board" flash_runs "$prefix/bin"


# --- 3. The Debian packages -----------------------------------------------------------------
rm -f "$build"/brenvik_*.deb "$build"/brenvik-flash_*.deb
flash_deb="" window_deb=""
if (cd "$build" && cpack -G DEB) >"$work/cpack.log" 2>&1; then
  flash_deb=$(ls "$build"/brenvik-flash_"$version"-*_*.deb 2>/dev/null | head -1)
  window_deb=$(ls "$build"/brenvik_"$version"-*_*.deb 2>/dev/null | head -1)
fi
if [ -n "$flash_deb" ] && [ -n "$window_deb" ]; then
  ok "cpack -G DEB: $flash_deb $window_deb"
else
  cat "$work/cpack.log"; fail "cpack -G DEB: brenvik-flash and brenvik"
fi

if [ -n "$flash_deb" ] && [ -n "$window_deb" ]; then
  # Every finding is shown; errors and warnings fail (overrides, each with its reason, are
  # installed with the packages).
  lintian_clean() {
    command -v lintian >/dev/null || { echo "lintian is not installed (scripts/setup.sh installs it)"; return 1; }
    local out rc
    out=$(lintian --pedantic --display-info --info --fail-on error,warning "$flash_deb" "$window_deb" 2>&1)
    rc=$?
    grep -v 'running with root privileges' <<<"$out"
    [ $rc -eq 0 ] || return 1
    ! grep -qE '^[EWIPX]: .*hardening' <<<"$out" || { echo "lintian reports a hardening tag (above)"; return 1; }
  }
  check "lintian --pedantic -I: no error, no warning, no hardening tag" lintian_clean

  control_right() {
    local flash_depends window_depends d
    flash_depends=$(dpkg-deb -f "$flash_deb" Depends)
    window_depends=$(dpkg-deb -f "$window_deb" Depends)
    echo "brenvik-flash Depends: $flash_depends"
    echo "brenvik Depends: $window_depends"
    echo "brenvik Recommends: $(dpkg-deb -f "$window_deb" Recommends)"
    echo "brenvik-flash Suggests: $(dpkg-deb -f "$flash_deb" Suggests)"
    for d in 'fonts-wqy-microhei | fonts-noto-cjk' qt6-translations-l10n 'default-dbus-session-bus | dbus-session-bus' xdg-utils; do
      grep -qF "$d" <<<"$(dpkg-deb -f "$window_deb" Recommends)" || { echo "brenvik: does not recommend $d"; return 1; }
    done
    grep -qw 'bash-completion' <<<"$(dpkg-deb -f "$flash_deb" Suggests)" || { echo "brenvik-flash: does not suggest bash-completion"; return 1; }
    grep -q 'libc6' <<<"$flash_depends" && grep -q 'libstdc++6' <<<"$flash_depends" ||
      { echo "brenvik-flash: no C/C++ runtime in Depends"; return 1; }
    ! grep -q 'libqt' <<<"$flash_depends" || { echo "brenvik-flash depends on Qt"; return 1; }
    grep -q 'libqt6widgets6' <<<"$window_depends" || { echo "brenvik: no Qt in Depends"; return 1; }
    grep -qF "brenvik-flash (= $(dpkg-deb -f "$window_deb" Version))" <<<"$window_depends" ||
      { echo "brenvik: does not depend on brenvik-flash of its own version"; return 1; }
    for d in "$flash_deb" "$window_deb"; do
      # One string: no line of a CMake list (";") in the long description.
      ! dpkg-deb -f "$d" Description | grep -q '^ *;' || { echo "$d: a line starts with ;"; return 1; }
    done
  }
  check "package Depends: brenvik-flash without Qt, brenvik on Qt and brenvik-flash (=); Recommends, Suggests" control_right

  # The packages' files, unpacked: programs in the right package, hardened, each package's
  # copyright and changelog, the manual pages compressed.
  root="$work/debroot"
  mkdir -p "$root" && dpkg-deb -x "$flash_deb" "$root/flash" && dpkg-deb -x "$window_deb" "$root/window"
  package_files_right() {
    local f
    for f in flash/usr/bin/brenvik-flash flash/usr/bin/brenvik-sim flash/usr/lib/udev/rules.d/60-brenvik-serial.rules \
             flash/usr/share/man/man1/brenvik-flash.1.gz flash/usr/share/man/man1/brenvik-sim.1.gz \
             flash/usr/share/doc/brenvik-flash/copyright flash/usr/share/doc/brenvik-flash/changelog.Debian.gz \
             flash/usr/share/doc/brenvik-flash/brenvik-flash-json.schema.json \
             flash/usr/share/bash-completion/completions/brenvik-flash flash/usr/share/fish/vendor_completions.d/brenvik-sim.fish \
             window/usr/bin/brenvik window/usr/share/man/man1/brenvik.1.gz \
             window/usr/share/applications/$app_id.desktop window/usr/share/metainfo/$app_id.metainfo.xml \
             flash/usr/share/locale/zh_CN/LC_MESSAGES/brenvik.mo \
             window/usr/share/doc/brenvik/copyright window/usr/share/doc/brenvik/changelog.Debian.gz; do
      [ -s "$root/$f" ] || { echo "missing in the package: $f"; return 1; }
    done
    [ ! -e "$root/flash/usr/bin/brenvik" ] && [ ! -e "$root/window/usr/bin/brenvik-flash" ] ||
      { echo "a program in the wrong package"; return 1; }
    zcat "$root/flash/usr/share/doc/brenvik-flash/changelog.Debian.gz" >"$work/changelog"
    head -1 "$work/changelog" | grep -qF "brenvik ($(dpkg-deb -f "$flash_deb" Version))" ||
      { echo "changelog: not this version"; return 1; }
    grep -q '^License: Apache-2.0' "$root/flash/usr/share/doc/brenvik-flash/copyright"
  }
  check "package files: programs, copyright, changelog.Debian.gz, manual pages" package_files_right

  # The packaged flasher finds its catalog in a Chinese locale (also one this machine lacks),
  # and speaks English elsewhere.
  catalog_found() {
    local zh en
    zh=$(LC_ALL= LANGUAGE= LANG=zh_CN.UTF-8 "$root/flash/usr/bin/brenvik-flash" --help) &&
      en=$(LC_ALL= LANGUAGE= LANG=C.UTF-8 "$root/flash/usr/bin/brenvik-flash" --help) || return 1
    grep -q '^用法: brenvik-flash' <<<"$zh" || { echo "not Chinese in zh_CN.UTF-8"; return 1; }
    grep -q '^Usage: brenvik-flash' <<<"$en" || { echo "not English in C.UTF-8"; return 1; }
  }
  check "the packaged catalog: brenvik-flash --help in Chinese under LANG=zh_CN.UTF-8" catalog_found

  # What hardening-check (devscripts) looks for, read with readelf.
  hardened() {
    local b dynamic header segments symbols fortified
    for b in "$root"/flash/usr/bin/* "$root"/window/usr/bin/*; do
      # Read whole first: grep -q ending a pipe early would fail it (pipefail).
      dynamic=$(readelf -d "$b") header=$(readelf -h "$b") segments=$(readelf -lW "$b") symbols=$(readelf -W --dyn-syms "$b")
      grep -q 'BIND_NOW' <<<"$dynamic" || { echo "$b: no BIND_NOW"; return 1; }
      grep -q 'Type: *DYN' <<<"$header" || { echo "$b: not PIE"; return 1; }
      grep -q 'GNU_RELRO' <<<"$segments" || { echo "$b: no RELRO"; return 1; }
      grep -q '__stack_chk_fail' <<<"$symbols" || { echo "$b: no stack protector"; return 1; }
      fortified=$(grep -oE '__[a-z0-9_]+_chk\b' <<<"$symbols" | sort -u | paste -sd' ')
      [ -n "$fortified" ] || { echo "$b: no fortified functions (__*_chk)"; return 1; }
      echo "${b#"$root"/*/}: ET_DYN (PIE), GNU_RELRO, BIND_NOW, __stack_chk_fail; fortified: $fortified"
    done
  }
  check "packaged programs of the guide's build: PIE, BIND_NOW, RELRO, stack protector, fortified functions" hardened
  mkdir -p "$root/man1" && cp "$root"/flash/usr/share/man/man1/* "$root"/window/usr/share/man/man1/* "$root/man1/"
  check "packaged manual pages: .1.gz, EXIT STATUS, FILES, SEE ALSO" man_pages_right "$root/man1"
fi

# --- 4. Installing the packages -------------------------------------------------------------
# dpkg with its output in $work/dpkg.log, waiting while another dpkg or apt holds the lock.
dpkg_run() {
  local i
  for i in $(seq 1 60); do
    dpkg "$@" >"$work/dpkg.log" 2>&1 && return 0
    grep -q 'lock' "$work/dpkg.log" || return 1
    sleep 2
  done
  return 1
}
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
# Every file a package installed is gone again; $1 is the list (dpkg -L) taken before removal.
removed_cleanly() {
  local f left=0
  while read -r f; do [ -f "$f" ] && { echo "left behind: $f"; left=1; }; done <"$1"
  ! installed brenvik && ! installed brenvik-flash && [ $left -eq 0 ]
}
flash_alone_installed() { installed brenvik-flash && ! installed brenvik; }
flash_programs_run() {
  local p
  for p in brenvik-flash brenvik-sim; do
    /usr/bin/$p --version 2>&1 | grep -qF "$version" || { echo "/usr/bin/$p --version: no $version"; return 1; }
  done
}
no_qt_linked() {
  local p
  for p in brenvik-flash brenvik-sim; do
    ! ldd /usr/bin/$p | grep -i 'libqt' || { echo "/usr/bin/$p links Qt (above)"; return 1; }
  done
  ! dpkg-query -W -f='${Depends}' brenvik-flash | grep -q 'libqt6' || { echo "brenvik-flash depends on Qt"; return 1; }
}
installed_tree_right() {
  local p f files
  for p in "$@"; do
    files=$(dpkg -L "$p")
    for f in copyright changelog.Debian.gz; do
      grep -qx "/usr/share/doc/$p/$f" <<<"$files" && [ -s "/usr/share/doc/$p/$f" ] ||
        { echo "$p: no /usr/share/doc/$p/$f"; return 1; }
    done
    ! grep -q '^/usr/share/man/man[0-9]/.*\.[0-9]$' <<<"$files" || { echo "$p: an uncompressed manual page"; return 1; }
  done
}

if [ -n "$flash_deb" ] && [ -n "$window_deb" ] && [ "$(id -u)" -eq 0 ]; then
  # One package test at a time may own the system's brenvik packages.
  exec 9>/tmp/brenvik-package-test.lock
  flock 9
  if installed brenvik || installed brenvik-flash; then
    fail "brenvik or brenvik-flash is already installed on this machine; not replacing it"
  else
    if dpkg_run -i "$flash_deb" "$window_deb"; then ok "dpkg -i brenvik-flash brenvik"; else cat "$work/dpkg.log"; fail "dpkg -i brenvik-flash brenvik"; fi
    dpkg -L brenvik brenvik-flash >"$work/files" 2>/dev/null
    check "installed tree: copyright, changelog.Debian.gz, manual pages compressed" installed_tree_right brenvik brenvik-flash
    check "packaged programs run from /usr/bin (--version, --help)" programs_run /usr/bin
    check "packaged brenvik-flash flashes the simulated board" flash_runs /usr/bin
    if dpkg_run -r brenvik brenvik-flash; then ok "dpkg -r brenvik brenvik-flash"; else cat "$work/dpkg.log"; fail "dpkg -r"; fi
    check "packages removed cleanly" removed_cleanly "$work/files"

    # brenvik-flash alone: installs without Qt, runs, links no Qt library.
    if dpkg_run -i "$flash_deb"; then ok "dpkg -i brenvik-flash alone"; else cat "$work/dpkg.log"; fail "dpkg -i brenvik-flash alone"; fi
    dpkg -L brenvik-flash >"$work/files" 2>/dev/null
    check "brenvik-flash alone: installed, brenvik not" flash_alone_installed
    check "brenvik-flash alone: its programs run" flash_programs_run
    check "brenvik-flash alone: no Qt linked (ldd), none in Depends" no_qt_linked
    check "brenvik-flash alone: flashes the simulated board" flash_runs /usr/bin
    check "brenvik-flash alone: installed tree" installed_tree_right brenvik-flash
    if dpkg_run -r brenvik-flash; then ok "dpkg -r brenvik-flash"; else cat "$work/dpkg.log"; fail "dpkg -r brenvik-flash"; fi
    check "brenvik-flash removed cleanly" removed_cleanly "$work/files"
  fi
  flock -u 9
elif [ -n "$flash_deb" ] && [ -n "$window_deb" ]; then
  echo "package test: skipped dpkg -i / dpkg -r of both packages and of brenvik-flash alone (needs root)"
fi

if [ $failures -eq 0 ]; then echo "package test: passed"; else echo "package test: $failures failed"; fi
[ $failures -eq 0 ]

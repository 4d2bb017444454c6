#!/usr/bin/env python3
"""The Windows packages under Wine: the installer and the portable zip that cpack made.

  zip      the programs, the licence and the readme, the .exe files the build's byte for byte
  machine  a silent install with no scope given (an administrator's, as Wine's user is: per
           machine) into a folder given with /D=: the zip's files and the
           uninstaller, the installed programs answer --version and --help, the Start-menu
           shortcut, the entry in the programs list (HKLM); Uninstall.exe /S removes every
           file, the folder, the shortcut and the entry
  user     a silent per-user install (/CurrentUser), then again into another folder: the first
           installation is removed, the entry (HKCU) names the second; its QuietUninstallString
           removes it all
  classes  the automation class's registration: the per-machine install writes it under
           HKLM\Software\Classes, the per-user one under HKCU, each naming the installed
           brenvik.exe; the installed program's ordinary start writes it in both hives (Wine lets
           it write HKLM); each uninstall leaves no class naming the removed program

The folders are made under drive_c of the test's Wine prefix. The installer, the uninstaller
and brenvik.exe are programs of the window subsystem: without a display Wine waits about ten
seconds for its desktop at each start, so the checks run on an Xvfb display of their own when
Xvfb is there. Prints one line per check and "N passed, N failed"; exit status 0 when all
passed.
"""
import argparse
import glob
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import automation_registry as registry  # noqa: E402

passed = 0
failed = 0

UNINST_KEY = r"Software\Microsoft\Windows\CurrentVersion\Uninstall\Brenvik"
PROGRAMS = ("bin/brenvik.exe", "bin/brenvik-flash.exe")
# The flasher's Chinese texts, read beside bin\ (share\locale\...).
CATALOG = "share/locale/zh_CN/LC_MESSAGES/brenvik.mo"


def check(ok, what, detail=""):
    global passed, failed
    if ok:
        passed += 1
        print(f"ok    {what}")
    else:
        failed += 1
        print(f"FAIL  {what} {detail}")
    sys.stdout.flush()


class Wine:
    def __init__(self, wine, prefix):
        self.wine = wine
        self.prefix = os.path.abspath(prefix)
        self.env = dict(os.environ, WINEPREFIX=self.prefix, WINEDEBUG="-all",
                        # No menu entries of the build machine's desktop for the shortcuts.
                        WINEDLLOVERRIDES="winemenubuilder.exe=d")

    def start_display(self):
        """An Xvfb display for the run (-displayfd: the server picks a free number)."""
        if not shutil.which("Xvfb"):
            return None
        read_end, write_end = os.pipe()
        server = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp",
                                   "-screen", "0", "1024x768x24"], pass_fds=(write_end,),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as f:
            number = f.readline().strip()
        if not number:
            server.kill()
            server.wait()
            return None
        self.env["DISPLAY"] = ":" + number
        return server

    def run(self, *args, timeout=120, env=None):
        # Output through files, not pipes: Wine's desktop process, started by the first program
        # of the window subsystem, inherits them and outlives the program by many seconds.
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            proc = subprocess.run([self.wine, *args], env=dict(self.env, **(env or {})), stdin=subprocess.DEVNULL,
                                  stdout=out, stderr=err, timeout=timeout)
            out.seek(0)
            err.seek(0)
            return subprocess.CompletedProcess(
                proc.args, proc.returncode, out.read().decode(errors="replace"),
                err.read().decode(errors="replace"))

    def classes(self, hive):
        """The automation class's registration under hive\\Software\\Classes."""
        return registry.read(lambda key: self.run("reg", "query", key, "/s").stdout, hive)

    def windows_path(self, path):
        drive_c = os.path.join(self.prefix, "drive_c")
        return "C:\\" + os.path.relpath(path, drive_c).replace("/", "\\")

    def unix_path(self, windows):
        assert windows[:3].upper() == "C:\\", windows
        return os.path.join(self.prefix, "drive_c", *windows[3:].split("\\"))

    def reg_values(self, hive):
        """The uninstall entry's values in HKLM or HKCU, or None when there is none."""
        got = self.run("reg", "query", f"{hive}\\{UNINST_KEY}")
        if got.returncode != 0:
            return None
        values = {}
        for line in got.stdout.splitlines():
            m = re.match(r"^\s+(\S+)\s+(REG_\w+)\s+(.*?)\s*$", line)
            if m:
                values[m.group(1)] = m.group(3)
        return values


def files_under(root):
    found = set()
    for dirpath, _, names in os.walk(root):
        for name in names:
            found.add(os.path.relpath(os.path.join(dirpath, name), root).replace(os.sep, "/"))
    return found


def read(path):
    with open(path, "rb") as f:
        return f.read()


def wait_gone(path, seconds=60.0):
    """The uninstaller copies itself away and returns at once: wait for it to finish."""
    end = time.monotonic() + seconds
    while os.path.exists(path) and time.monotonic() < end:
        time.sleep(0.2)
    return not os.path.exists(path)


def shortcut_names_window(link):
    data = read(link)
    return b"brenvik.exe" in data or "brenvik.exe".encode("utf-16-le") in data


def zip_case(args, builds):
    top = f"Brenvik-{args.version}-win64/"
    with zipfile.ZipFile(args.zip) as z:
        names = {n[len(top):] for n in z.namelist() if n.startswith(top) and not n.endswith("/")}
        outside = [n for n in z.namelist() if not n.startswith(top)]
        check(not outside, f"zip: everything under {top}", str(outside))
        for name in ("LICENSE.txt", "README.txt", CATALOG) + PROGRAMS:
            check(name in names, f"zip: holds {name}", str(sorted(names)))
        for name, build in builds.items():
            if name in names:
                check(z.read(top + name) == read(build), f"zip: {name} is the build's, byte for byte")
        licence = z.read(top + "LICENSE.txt") if "LICENSE.txt" in names else b""
        check(b"Apache License" in licence and b"\r\n" in licence, "zip: LICENSE.txt, CRLF lines")
    return names


def installed_checks(wine, label, root, zip_names, builds):
    got = files_under(root)
    check(got == zip_names | {"Uninstall.exe"}, f"{label}: the zip's files and Uninstall.exe",
          f"extra {sorted(got - zip_names)} missing {sorted(zip_names - got)}")
    for name, build in builds.items():
        path = os.path.join(root, name)
        check(os.path.exists(path) and read(path) == read(build),
              f"{label}: {name} is the build's, byte for byte")
    flash = os.path.join(root, "bin", "brenvik-flash.exe")
    window = os.path.join(root, "bin", "brenvik.exe")
    out = wine.run(flash, "--version")
    check(out.returncode == 0 and out.stdout.strip() == f"brenvik-flash {VERSION}",
          f"{label}: installed brenvik-flash.exe --version", repr(out.stdout + out.stderr))
    out = wine.run(flash, "--help")
    check(out.returncode == 0 and "COM" in out.stdout, f"{label}: installed brenvik-flash.exe --help",
          repr(out.stdout[:200] + out.stderr))
    # A Chinese UI language (Wine's, from LANG): the installed flasher finds its catalog.
    out = wine.run(flash, "--help", env={"LANG": "zh_CN.UTF-8", "LC_ALL": "", "LANGUAGE": ""})
    check(out.returncode == 0 and "用法: brenvik-flash" in out.stdout and "显示此帮助信息并退出" in out.stdout,
          f"{label}: installed brenvik-flash.exe --help in Chinese under LANG=zh_CN.UTF-8",
          repr(out.stdout[:200] + out.stderr))
    out = wine.run(window, "--version")
    check(out.returncode == 0 and out.stdout.strip() == f"brenvik {VERSION}",
          f"{label}: installed brenvik.exe --version", repr(out.stdout + out.stderr))


def entry_checks(wine, label, hive, values, root):
    check(values is not None, f"{label}: entry in {hive}\\{UNINST_KEY}")
    if values is None:
        return
    expect = {
        "DisplayName": "Brenvik",
        "DisplayVersion": VERSION,
        "Publisher": "the Brenvik authors",
        "InstallLocation": wine.windows_path(root),
        "DisplayIcon": wine.windows_path(root) + "\\bin\\brenvik.exe,0",
        "UninstallString": f'"{wine.windows_path(root)}\\Uninstall.exe" /{"AllUsers" if hive == "HKLM" else "CurrentUser"}',
    }
    for name, value in expect.items():
        check(values.get(name, "").lower() == value.lower(), f"{label}: {name} {value}",
              f"is {values.get(name)!r}")
    check("URLInfoAbout" not in values, f"{label}: no URLInfoAbout (the project names no web page)")


def program_registers(wine, program):
    """Starts the installed window as a user would, until it has registered the class in HKLM
    (which Wine lets it write), then closes it (taskkill without /f: WM_CLOSE)."""
    want = registry.expected(wine.windows_path(program))
    with tempfile.TemporaryFile() as out:
        proc = subprocess.Popen([wine.wine, program], env=wine.env, stdin=subprocess.DEVNULL,
                                stdout=out, stderr=out)
        # The program writes HKCU, then HKLM, before its window opens.
        end = time.monotonic() + 60
        machine = wine.classes("HKLM")
        while machine != want and proc.poll() is None and time.monotonic() < end:
            time.sleep(0.5)
            machine = wine.classes("HKLM")
        registered = machine == want and wine.classes("HKCU") == want
        wine.run("taskkill", "/im", "brenvik.exe")
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    return registered


def install(wine, installer, root, *options):
    # /D= must come last and unquoted: no blanks here, as Wine would quote the argument.
    return wine.run(installer, "/S", *options, "/D=" + wine.windows_path(root), timeout=180)


def machine_case(wine, args, zip_names, builds, work):
    label = "per-machine"
    root = os.path.join(work, "machine")
    got = install(wine, args.installer, root)
    check(got.returncode == 0, f"{label}: the installer ends with 0", f"status {got.returncode}")
    installed_checks(wine, label, root, zip_names, builds)
    links = os.path.join(wine.prefix, "drive_c", "ProgramData", "Microsoft", "Windows",
                         "Start Menu", "Programs", "Brenvik.lnk")
    check(os.path.exists(links) and shortcut_names_window(links),
          f"{label}: Start-menu shortcut Brenvik.lnk to brenvik.exe (all users)")
    entry_checks(wine, label, "HKLM", wine.reg_values("HKLM"), root)
    program = wine.windows_path(os.path.join(root, "bin", "brenvik.exe"))
    machine, user = wine.classes("HKLM"), wine.classes("HKCU")
    check(machine == registry.expected(program) and user == {},
          f"{label}: the automation class registered in HKLM, naming the installed brenvik.exe",
          f"HKLM {machine} HKCU {user}")

    got = wine.run(os.path.join(root, "Uninstall.exe"), "/S")
    check(got.returncode == 0 and wait_gone(root), f"{label}: Uninstall.exe /S removes every file and the folder",
          str(sorted(files_under(root))) if os.path.exists(root) else "")
    check(not os.path.exists(links), f"{label}: the shortcut is removed")
    check(wine.reg_values("HKLM") is None, f"{label}: the entry is removed")
    machine = wine.classes("HKLM")
    check(machine == {}, f"{label}: the class's registration is removed", str(machine))


def user_case(wine, args, zip_names, builds, work):
    label = "per-user"
    first = os.path.join(work, "user1")
    root = os.path.join(work, "user2")
    got = install(wine, args.installer, first, "/CurrentUser")
    check(got.returncode == 0 and os.path.exists(os.path.join(first, "bin", "brenvik.exe")),
          f"{label}: /CurrentUser installs", f"status {got.returncode}")
    got = install(wine, args.installer, root, "/CurrentUser")
    check(got.returncode == 0, f"{label}: installing again, into another folder", f"status {got.returncode}")
    check(not os.path.exists(first), f"{label}: installing again removes the first installation",
          str(sorted(files_under(first))) if os.path.exists(first) else "")
    installed_checks(wine, label, root, zip_names, builds)
    links = glob.glob(os.path.join(wine.prefix, "drive_c", "users", "*", "AppData", "Roaming", "Microsoft",
                                   "Windows", "Start Menu", "Programs", "Brenvik.lnk"))
    check(len(links) == 1 and shortcut_names_window(links[0]),
          f"{label}: Start-menu shortcut Brenvik.lnk to brenvik.exe (the user's)", str(links))
    values = wine.reg_values("HKCU")
    entry_checks(wine, label, "HKCU", values, root)
    check(wine.reg_values("HKLM") is None, f"{label}: no entry in HKLM")
    program = wine.windows_path(os.path.join(root, "bin", "brenvik.exe"))
    machine, user = wine.classes("HKLM"), wine.classes("HKCU")
    check(user == registry.expected(program) and machine == {},
          f"{label}: the automation class registered in HKCU only, naming the second installation",
          f"HKCU {user} HKLM {machine}")
    check(program_registers(wine, os.path.join(root, "bin", "brenvik.exe")),
          f"{label}: the installed window's ordinary start registers the class in HKLM too")

    quiet = shlex.split((values or {}).get("QuietUninstallString", "").replace("\\", "/"))
    check(len(quiet) == 3 and quiet[1:] == ["/S", "/CurrentUser"], f"{label}: QuietUninstallString", str(quiet))
    if quiet:
        got = wine.run(wine.unix_path(quiet[0].replace("/", "\\")), *quiet[1:])
        check(got.returncode == 0 and wait_gone(root),
              f"{label}: the QuietUninstallString removes every file and the folder",
              str(sorted(files_under(root))) if os.path.exists(root) else "")
    check(all(not os.path.exists(link) for link in links), f"{label}: the shortcut is removed")
    check(wine.reg_values("HKCU") is None, f"{label}: the entry is removed")
    machine, user = wine.classes("HKLM"), wine.classes("HKCU")
    check(user == {} and machine == {},
          f"{label}: no class is left naming the removed program, in HKCU or HKLM",
          f"HKCU {user} HKLM {machine}")


def main():
    global VERSION
    parser = argparse.ArgumentParser()
    parser.add_argument("--prefix", required=True)
    parser.add_argument("--wine", required=True)
    parser.add_argument("--installer", required=True)
    parser.add_argument("--zip", required=True)
    parser.add_argument("--flash", required=True)
    parser.add_argument("--window", required=True)
    parser.add_argument("--version", required=True)
    args = parser.parse_args()
    VERSION = args.version
    builds = {"bin/brenvik-flash.exe": args.flash, "bin/brenvik.exe": args.window}

    for path in (args.installer, args.zip):
        check(os.path.isfile(path), f"cpack made {os.path.basename(path)}")
    if failed:
        print(f"{passed} passed, {failed} failed")
        return 1
    zip_names = zip_case(args, builds)
    wine = Wine(args.wine, args.prefix)
    work = tempfile.mkdtemp(prefix="installer-", dir=os.path.join(wine.prefix, "drive_c"))
    display = wine.start_display()
    try:
        machine_case(wine, args, zip_names, builds, work)
        user_case(wine, args, zip_names, builds, work)
    finally:
        if display:
            display.terminate()
            display.wait()
    print(f"{passed} passed, {failed} failed")
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())

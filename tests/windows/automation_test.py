#!/usr/bin/env python3
"""brenvik.exe as the COM local server of "Brenvik.Application", under Wine on an Xvfb display.

One Wine prefix of its own, made once on the test's display, whose wineserver stays up for the
whole run (scripts/wine-prefix.sh) and is ended with it. Clients: automation_client.exe (C++:
CLSIDFromProgID, CoCreateInstance in a local server, GetIDsOfNames, Release) and
automation_client.js run by Wine's cscript (new ActiveXObject, a member call, the end of the
script). window_driver.exe watches the windows and boxes from another process; the registry is
read back with `reg query`.

  registration   an ordinary start writes the class anew under HKCU and HKLM\\Software\\Classes
                 (a registration left by a program elsewhere is replaced), and keeps running
  C++ client     the client's activation starts brenvik.exe -Embedding, which shows its window
                 and writes no registration; the object has no names (DISP_E_UNKNOWNNAME) and no
                 type information; closing the window while the client holds it only hides it;
                 the client's release then ends that program with status 0
  /AUTOMATION    a start by hand with the switch shows the window and writes nothing; a client
                 gets that program's object (no other program starts); the release ends it
  script client  cscript creates the object; a member call fails with "doesn't support this
                 property or method"; the end of the script's hold ends the program (status 0)
  two clients    two program instances, one a client; each client's release ends its own
  user's start   the program the user started keeps running after the clients' releases
  OLE fails      with ole32.dll disabled for that run (WINEDLLOVERRIDES), only the box with
                 string 100 (OK, the warning icon, the program's file name as title), then the
                 end with status 1 without the window

The times of the activations and from each last release to the program's end are printed as
measurements, never checked. Prints one line per check and "N passed, N failed"; exit status 0
when all passed, 77 (skipped) without Xvfb.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import automation_registry as registry  # noqa: E402
import window_test as wt  # noqa: E402  (Xvfb, window_driver.exe, the window, the counts)
from automation_registry import CLASS_ID, CLASS_KEYS, CLASSES, PROG_ID, VERSIONED_PROG_ID  # noqa: E402
from window_test import check  # noqa: E402

HIVES = {"HKCU": "HKEY_CURRENT_USER", "HKLM": "HKEY_LOCAL_MACHINE"}
DISP_E_UNKNOWNNAME = "0x80020006"
OLE_FAILED = "OLE 程序初始化失败。请确认 OLE 库程序是正确的版本。"
IDOK = 1


def classes(args, hive):
    """The class's registration under hive\\Software\\Classes (automation_registry.read)."""
    def query(key):
        run = subprocess.run([args.wine, "reg", "query", key, "/s"], capture_output=True, timeout=60)
        return run.stdout.decode("utf-8", "replace")
    return registry.read(query, hive)


def import_reg(args, work, lines):
    """Imports registry lines (the .reg file's syntax, [-KEY] deletes KEY) in one `reg` run."""
    path = os.path.join(work, "change.reg")
    with open(path, "w", newline="") as f:
        f.write("Windows Registry Editor Version 5.00\r\n\r\n" + "\r\n".join(lines) + "\r\n")
    return subprocess.run([args.wine, "reg", "import", wt.windows_path(path)], capture_output=True,
                          timeout=60).returncode


class Client:
    """automation_client.exe: one step a line, one answer a line."""

    def __init__(self, args):
        self.proc = subprocess.Popen([args.wine, args.client], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.reader = wt.Driver.__new__(wt.Driver)  # its line reader, on this process's output
        self.reader.proc, self.reader.pending = self.proc, b""

    def ask(self, step, timeout=60):
        self.proc.stdin.write((step + "\n").encode())
        self.proc.stdin.flush()
        answer = self.reader.line(timeout)
        ok = answer == "ok" or answer.startswith("ok ")
        return ok, answer[3:] if ok else answer

    def quit(self):
        try:
            self.ask("quit", 20)
        except (BrokenPipeError, OSError):
            pass
        wt.stop(self.proc)


def pids(driver):
    """The processes with a visible main window."""
    ok, result = driver.ask("main-windows")
    return result.split()[1:] if ok else []


def ended(driver, since, what):
    """Waits for the held program's end; checks status 0 and says how long it took since `since`."""
    ok, code = driver.ask("wait-exit 30000", 30)
    took = time.monotonic() - since
    check(ok and code == "0", f"{what}: the program ends with status 0", code)
    if ok:
        print(f"measured: {what}: the program ended {took:.2f} s after the last release")
    return took


def registration(args, work):
    """An ordinary start writes the registration anew, for the user and for the machine."""
    stale = []
    for hive in HIVES.values():
        key = f"[{hive}\\{CLASSES}\\CLSID\\{CLASS_ID}"
        stale += [f"{key}\\LocalServer32]", '@="\\"C:\\\\gone\\\\brenvik.exe\\""', "",
                  f"{key}\\InprocServer32]", '@="gone.dll"', ""]
    check(import_reg(args, work, stale) == 0, "a registration of a program that is gone is there")
    app = wt.App(args)
    ok, _ = app.driver.ask("wait-window 60000", 60)
    check(ok, "an ordinary start shows the window")
    program = wt.windows_path(args.exe)
    for hive in HIVES:
        got = classes(args, hive)
        want = registry.expected(program)
        check(got == want, f"an ordinary start registers the class in {hive}\\{CLASSES}, anew",
              f"\n  got  {got}\n  want {want}")
    return app


def cpp_client(args, work, user_pid):
    """The C++ client against a registration reduced to what Wine's COM reads; returns that
    registration as read back."""
    # A minimal registration, as another program might have left it: HKCU has none, HKLM no
    # versioned ProgID and no VersionIndependentProgID. The server must add nothing.
    clsid = f"{CLASSES}\\CLSID\\{CLASS_ID}"
    pruned = [f"[-HKEY_CURRENT_USER\\{CLASSES}\\{key}]" for key in CLASS_KEYS] + [
        f"[-HKEY_LOCAL_MACHINE\\{CLASSES}\\{VERSIONED_PROG_ID}]",
        f"[-HKEY_LOCAL_MACHINE\\{clsid}\\VersionIndependentProgID]",
        f"[-HKEY_LOCAL_MACHINE\\{CLASSES}\\{PROG_ID}\\CurVer]"]
    import_reg(args, work, pruned)
    before = {hive: classes(args, hive) for hive in HIVES}
    check(before["HKCU"] == {} and f"CLSID\\{CLASS_ID}\\LocalServer32" in before["HKLM"],
          "the registration is reduced to HKLM's ProgID, CLSID and LocalServer32", str(before))

    client = Client(args)
    server = wt.Driver(args)
    try:
        cpp_client_holds(args, client, server, user_pid, before)
    finally:
        client.quit()
        server.quit()
    return before


def cpp_client_holds(args, client, server, user_pid, before):
    """Creates the object, asks it for names, hides the window, releases: the program ends."""
    ok, clsid_text = client.ask("clsid")
    check(ok and clsid_text == CLASS_ID, f"CLSIDFromProgID(\"{PROG_ID}\") is {CLASS_ID}", clsid_text)
    ok, ms = client.ask("create")
    check(ok, "CoCreateInstance(CLSCTX_LOCAL_SERVER) by the ProgID's class", ms)
    if not ok:
        return
    print(f"measured: a fresh activation took {int(ms) / 1000:.2f} s")
    ok, pid = server.ask(f"wait-new-window 30000 {user_pid}", 30)
    check(ok, "the activation started a program of its own, which shows its window")
    check(client.ask("names Flash") == (True, f"{DISP_E_UNKNOWNNAME} -1"),
          "GetIDsOfNames: DISP_E_UNKNOWNNAME, DISPID_UNKNOWN", client.ask("names Flash")[1])
    check(client.ask("type-count") == (True, "0x00000000 0"), "no type information",
          client.ask("type-count")[1])
    after = {hive: classes(args, hive) for hive in HIVES}
    check(after == before, "the program started with -Embedding wrote no registration",
          f"\n  before {before}\n  after  {after}")

    # The window's close while the client holds the object only hides it.
    server.ask("close")
    check(server.ask("wait-gone 10000", 10)[0] and pid not in pids(server),
          "closing the held window hides it")
    check(client.ask("names Flash")[1].startswith(DISP_E_UNKNOWNNAME),
          "the hidden program still answers its client")
    released = time.monotonic()
    check(client.ask("release")[0], "the client releases the object")
    ended(server, released, "C++ client, window hidden")


def automation_switch(args, user_pid, before):
    """Started by hand with /AUTOMATION: no registration written, the class object registered
    (a client gets this program's object, no other program starts), the release ends it."""
    proc = subprocess.Popen([args.wine, args.exe, "/AUTOMATION"], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    client, server = Client(args), wt.Driver(args)
    try:
        ok, pid = server.ask(f"wait-new-window 60000 {user_pid}", 60)
        check(ok, "a start with /AUTOMATION shows the window")
        after = {hive: classes(args, hive) for hive in HIVES}
        check(after == before, "and writes no registration", f"\n  before {before}\n  after  {after}")
        ok, ms = client.ask("create")
        check(ok and sorted(pids(server)) == sorted([user_pid, pid]),
              "a client gets the object of that running program: no other program starts",
              f"{ms} {pids(server)}")
        if ok:
            print(f"measured: an activation served by a running program took {int(ms) / 1000:.2f} s")
        released = time.monotonic()
        client.ask("release")
        ended(server, released, "/AUTOMATION, window shown")
        check(wt.wait(proc, 30) == 0, "the program started by hand ends with the release")
    finally:
        client.quit()
        server.quit()
        wt.stop(proc)


def script_client(args, work, user_pid):
    """The JScript client through Wine's cscript."""
    script = subprocess.Popen([args.wine, "cscript", "//nologo", wt.windows_path(args.script)],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    output = wt.Driver.__new__(wt.Driver)
    output.proc, output.pending = script, b""
    server, hold = wt.Driver(args), wt.Driver(args)
    try:
        check(output.line(60).strip() == "created", "cscript: new ActiveXObject(\"Brenvik.Application\")")
        line = output.line(30).strip()
        check(line.startswith("member call: 800a01b6") and "doesn't support this property or method" in line,
              "cscript: a member call fails with \"doesn't support this property or method\"", line)
        ok, _ = server.ask(f"wait-new-window 30000 {user_pid}", 30)
        check(ok, "cscript: the program started for the script shows its window")
        # The script holds the object until its box is answered, then lets it go and ends.
        ok, _ = hold.ask("wait-any-box 30000 automation_client", 30)
        released = time.monotonic()
        check(ok and hold.ask(f"answer-box {IDOK}")[0], "cscript: the script's hold ends")
        check(output.line(30).strip() == "released" and wt.wait(script, 30) == 0,
              "cscript: the script lets the object go and ends")
        ended(server, released, "JScript client, window shown")
    finally:
        wt.stop(script)
        server.quit()
        hold.quit()


def two_clients(args, user_pid):
    """Two clients, two program instances; each release ends its own."""
    clients = [Client(args), Client(args)]
    servers = [wt.Driver(args), wt.Driver(args)]
    try:
        created = [client.ask("create") for client in clients]
        check(all(ok for ok, _ in created), "two clients create the object", str(created))
        for _, ms in created:
            if ms.isdigit():
                print(f"measured: a fresh activation took {int(ms) / 1000:.2f} s")
        first = servers[0].ask(f"wait-new-window 30000 {user_pid}", 30)
        second = servers[1].ask(f"wait-new-window 30000 {user_pid} {first[1]}", 30)
        check(first[0] and second[0] and first[1] != second[1],
              "two program instances, each with its window", f"{first} {second}")
        if not (first[0] and second[0]):
            return
        # Which program serves which client is COM's: the first release ends one of them.
        released = time.monotonic()
        clients[0].ask("release")
        gone = None
        while gone is None and time.monotonic() - released < 30:
            shown = pids(servers[0])
            gone = next((i for i, s in enumerate((first[1], second[1])) if s not in shown), None)
            time.sleep(0.1)
        check(gone is not None, "the first client's release ends one program")
        if gone is None:
            return
        ended(servers[gone], released, "two clients, the first")
        other = 1 - gone
        check((first[1], second[1])[other] in pids(servers[other]), "the other program runs on")
        released = time.monotonic()
        clients[1].ask("release")
        ended(servers[other], released, "two clients, the second")
    finally:
        for client in clients:
            client.quit()
        for server in servers:
            server.quit()


def ole_fails(args, work):
    """ole32.dll disabled for one start: only the box with string 100, then the end."""
    # Another file name: the box's title is the program's file name without its extension.
    program = os.path.join(work, "fc-upgrade.exe")
    shutil.copyfile(args.exe, program)
    env = dict(os.environ, WINEDLLOVERRIDES="ole32=")
    proc = subprocess.Popen([args.wine, program], env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    d = wt.Driver(args)
    try:
        ok, text = d.ask("wait-any-box 60000 fc-upgrade", 60)
        check(ok and text == OLE_FAILED, "OLE cannot be initialised: the box with string 100, "
              "titled with the program's file name", text)
        check(d.ask("box-buttons") == (True, str(IDOK)), "with OK only", d.ask("box-buttons")[1])
        check(d.ask("box-icon") == (True, "warning"), "and the warning icon", d.ask("box-icon")[1])
        check(pids(d) == [], "no window", str(pids(d)))
        d.ask(f"answer-box {IDOK}")
        ok, code = d.ask("wait-exit 30000", 30)
        check(ok and code == "1" and wt.wait(proc, 30) == 1,
              "OK ends the program with status 1, without its window", code)
    finally:
        d.quit()
        wt.stop(proc)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--prefix", required=True, help="a Wine prefix of the test's own")
    parser.add_argument("--prefix-script", required=True, help="scripts/wine-prefix.sh")
    parser.add_argument("--wine", required=True)
    parser.add_argument("--exe", required=True, help="brenvik.exe")
    parser.add_argument("--driver", required=True, help="window_driver.exe")
    parser.add_argument("--client", required=True, help="automation_client.exe")
    parser.add_argument("--script", required=True, help="automation_client.js")
    args = parser.parse_args()
    args.prefix = os.path.abspath(args.prefix)
    os.environ["WINEPREFIX"] = args.prefix
    os.environ.setdefault("WINEDEBUG", "-all")
    if shutil.which("Xvfb") is None:
        print("skipped: no Xvfb")
        return 77
    xvfb = wt.Xvfb()
    work = tempfile.mkdtemp(prefix="brenvik-automation-")
    made = subprocess.run([args.prefix_script, "create", args.prefix], capture_output=True, timeout=180)
    if made.returncode != 0:
        print("cannot make the Wine prefix: " + made.stderr.decode(errors="replace")[-500:])
        xvfb.stop()
        return 1
    # Once more from the start: in the Wine session that made the prefix the service database
    # stays locked, so that COM cannot start RpcSs and no activation gets through ("Failed to
    # start RpcSs service"). A new session of the prefix starts it as it should.
    subprocess.run(["wineserver", "-k"], capture_output=True, timeout=60)
    subprocess.Popen(["wineserver", "-p", "60"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                     stderr=subprocess.DEVNULL).wait(timeout=60)
    # Unmanaged windows: hiding one does not wait for a window manager (see window_test.py).
    # The first of them starts the session's services, which keep what it was given as output:
    # no pipes here.
    for value in ("Managed", "Decorated"):
        subprocess.run([args.wine, "reg", "add", "HKCU\\Software\\Wine\\X11 Driver", "/v", value,
                        "/t", "REG_SZ", "/d", "N", "/f"], stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
    app = None
    try:
        app = registration(args, work)
        shown = pids(app.driver)  # the user's window, the only one
        user_pid = shown[0] if len(shown) == 1 else "0"
        before = cpp_client(args, work, user_pid)
        automation_switch(args, user_pid, before)
        script_client(args, work, user_pid)
        two_clients(args, user_pid)
        check(app.proc.poll() is None and user_pid in pids(app.driver),
              "the program the user started runs on after the clients' releases")
        app.driver.ask("close")
        ok, code = app.driver.ask("wait-exit 10000", 10)
        check(ok and code == "0", "its close box ends it (status 0)", code)
        ole_fails(args, work)
    finally:
        if app is not None:
            app.end()
        subprocess.run([args.prefix_script, "remove", args.prefix], capture_output=True, timeout=60)
        xvfb.stop()
        shutil.rmtree(work, ignore_errors=True)
    print(f"{wt.passed} passed, {wt.failed} failed")
    return 0 if wt.failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())

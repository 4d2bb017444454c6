#!/usr/bin/env python3
"""brenvik-flash.exe's dashboard under Wine: a station (--watch on a COM port pattern that no
port matches) with --dashboard 127.0.0.1:0 and --json names its page's address in a record; on
loopback the page and the snapshot answer without the token, an action without it is refused
and with it is taken; Ctrl-C ends the station with status 0.

Usage: dashboard_wine_test.py --prefix PREFIX --wine WINE_RUN --flash brenvik-flash.exe
"""
import argparse
import http.client
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

passed = failed = 0


def check(ok, what, detail=""):
    global passed, failed
    if ok:
        passed += 1
        print(f"ok: {what}")
    else:
        failed += 1
        print(f"FAILED: {what} {detail}")


def request(port, method, path, body=None, headers=None):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    c.request(method, path, body=body, headers=headers or {})
    r = c.getresponse()
    data = r.read()
    c.close()
    return r.status, r.getheader("Content-Security-Policy") or "", data


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--prefix", required=True)
    parser.add_argument("--wine", required=True)
    parser.add_argument("--flash", required=True)
    args = parser.parse_args()
    os.environ["WINEPREFIX"] = args.prefix
    os.environ.setdefault("WINEDEBUG", "-all")
    work = tempfile.mkdtemp(prefix="brenvik-win-dashboard-")
    image = os.path.join(work, "fw.bin")
    with open(image, "wb") as f:
        f.write(b"\x5a" * 4096)
    station = subprocess.Popen([args.wine, args.flash, "--watch", "--watch-glob", "COM99", "--json",
                                "--no-log-file", "--dashboard", "127.0.0.1:0", image],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True, encoding="utf-8")
    out = err = ""
    try:
        address = None
        end = time.monotonic() + 120
        while address is None and time.monotonic() < end:
            line = station.stdout.readline()
            if not line:
                break
            record = json.loads(line)
            if record.get("event") == "dashboard":
                address = record["address"]
        m = re.fullmatch(r"http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{32})", address or "")
        check(m is not None, "the station's --json names the page's address with a token", address)
        if m:
            port, token = int(m.group(1)), m.group(2)
            status, _, data = request(port, "GET", "/api/state")
            state = json.loads(data) if status == 200 else {}
            check(status == 200 and state.get("schema") == "brenvik-dashboard/1"
                  and state.get("slots") == [] and state["station"]["mode"] == "watch",
                  "GET /api/state on loopback answers the snapshot", f"{status} {data[:300]}")
            status, policy, data = request(port, "GET", "/")
            check(status == 200 and b"<html" in data and policy.startswith("default-src 'self'"),
                  "GET / answers the page compiled in, with its security policy", f"{status} {policy}")
            action = json.dumps({"action": "all"})
            status, _, _ = request(port, "POST", "/api/action", action, {"Content-Type": "application/json"})
            check(status == 403, "an action without the token is refused", str(status))
            status, _, data = request(port, "POST", "/api/action", action,
                                      {"Content-Type": "application/json", "X-Brenvik-Token": token})
            check(status == 200 and json.loads(data).get("ok") is True, "an action with the token is taken",
                  f"{status} {data[:200]}")
        station.send_signal(signal.SIGINT)
        out, err = station.communicate(timeout=60)
        check(station.returncode == 0, "Ctrl-C ends the idle station with status 0",
              f"(status {station.returncode}) {err[-300:]}")
    finally:
        if station.poll() is None:
            station.kill()
            station.communicate()
    print(f"{passed} passed, {failed} failed")
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""The station's dashboard end to end: a real station (--watch with a jig's port) flashing a
simulated board on a pseudo-terminal, with --dashboard 127.0.0.1:0. Through plain HTTP on
loopback: the snapshot shows the slot flashing and then passed, the events stream it, the next
board is started by a POST with the token, and requests without it or from another origin are
refused.

Usage: dashboard_e2e_test.py BRENVIK_FLASH BRENVIK_SIM JSON_SCHEMA
"""
import http.client
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest

FLASH = SIM = SCHEMA = None


def wait_for(what, check, seconds=60.0):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        got = check()
        if got:
            return got
        time.sleep(0.02)
    raise AssertionError("timed out waiting for " + what)


class Dashboard(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="brenvik-dashboard-")
        d = self.dir.name
        self.image = os.path.join(d, "fw.bin")
        with open(self.image, "wb") as f:
            f.write(os.urandom(60 * 512))
        self.jig = os.path.join(d, "jig")
        # 60 blocks of 25 ms each: long enough to be seen flashing.
        self.sim = subprocess.Popen([SIM, "--link", self.jig, "--boot-delay", "100", "--flash-ms", "25",
                                     "--save", os.path.join(d, "saved.bin")],
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.sim.stdout.readline()
        env = dict(os.environ, XDG_STATE_HOME=os.path.join(d, "state"), LC_ALL="C.UTF-8", LANGUAGE="")
        self.err_path = os.path.join(d, "station.err")
        self.err = open(self.err_path, "w+")
        self.station = subprocess.Popen(
            [FLASH, "--watch", "--watch-glob", os.path.join(d, "none*"), "--port", self.jig,
             "--dashboard", "127.0.0.1:0", "--no-log-file", self.image],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=self.err, env=env)
        line = wait_for("the dashboard's address", lambda: re.search(
            r"dashboard: http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{32})\n", self.stderr()))
        self.port = int(line.group(1))
        self.token = line.group(2)

    def tearDown(self):
        if self.station.poll() is None:
            self.station.send_signal(signal.SIGINT)
            try:
                self.station.wait(30)
            except subprocess.TimeoutExpired:
                self.station.kill()
                self.station.wait()
        self.station.stdin.close()
        self.sim.terminate()
        self.sim.wait()
        self.sim.stdout.close()
        self.err.close()
        self.dir.cleanup()

    def stderr(self):
        with open(self.err_path) as f:
            return f.read()

    def request(self, method, path, body=None, headers=None):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        c.request(method, path, body=body, headers=headers or {})
        r = c.getresponse()
        data = r.read()
        c.close()
        return r.status, data

    def state(self):
        status, data = self.request("GET", "/api/state")
        self.assertEqual(status, 200)
        return json.loads(data)

    def slot(self):
        slots = self.state()["slots"]
        return slots[0] if slots else None

    def act(self, action, token=None, origin=None):
        headers = {"Content-Type": "application/json"}
        if token:
            headers["X-Brenvik-Token"] = token
        if origin:
            headers["Origin"] = origin
        status, data = self.request("POST", "/api/action", json.dumps(action), headers)
        return status, (json.loads(data) if data else None)

    def test_slot_flashes_passes_and_the_next_board_starts_from_the_page(self):
        flashing = wait_for("slot 1 flashing with progress", lambda: (
            lambda s: s if s and s["state"] == "flashing" and 0 < s["percent"] < 100 else None)(self.slot()))
        self.assertEqual(flashing["label"], "1")
        self.assertEqual(flashing["port"], self.jig)
        self.assertEqual(flashing["word"], "flashing")
        self.assertEqual(flashing["blocks"], 60)
        passed = wait_for("slot 1 passed", lambda: (
            lambda s: s if s and s["state"] == "passed" else None)(self.slot()))
        self.assertEqual((passed["percent"], passed["outcome"], passed["exit_status"]), (100, "flashed", 0))
        snapshot = self.state()
        self.assertEqual(snapshot["schema"], "brenvik-dashboard/1")
        self.assertEqual(snapshot["station"]["mode"], "watch")
        self.assertTrue(snapshot["station"]["can_act"])
        self.assertEqual(snapshot["counters"]["passed"], 1)

        # Without the token, with a wrong one, from another site's page: refused, nothing starts.
        time.sleep(0.3)  # the board's new firmware starts
        self.assertEqual(self.act({"action": "next", "slot": "1"})[0], 403)
        self.assertEqual(self.act({"action": "next", "slot": "1"}, token="0" * 32)[0], 403)
        self.assertEqual(self.act({"action": "next", "slot": "1"}, token=self.token,
                                  origin="http://evil.example")[0], 403)
        self.assertEqual(self.act({"action": "next"}, token=self.token)[0], 400)
        time.sleep(0.3)
        self.assertEqual(self.slot()["state"], "passed")

        # With it, from the page's own origin: the next board on the jig.
        status, answer = self.act({"action": "next", "slot": "1"}, token=self.token,
                                  origin="http://127.0.0.1:%d" % self.port)
        self.assertEqual(status, 200)
        self.assertTrue(answer["ok"], answer)
        wait_for("the next board flashing", lambda: self.slot()["state"] == "flashing")
        # While it flashes, the station's own rule refuses another.
        status, answer = self.act({"action": "next", "slot": "1"}, token=self.token)
        self.assertEqual(status, 200)
        self.assertFalse(answer["ok"])
        self.assertIn("slot 1 is flashing", answer["message"])
        wait_for("the second board passed", lambda: self.state()["counters"]["passed"] == 2)
        self.assertIn("slot 1 is flashing", self.stderr())

    def test_events_stream_the_snapshot_as_it_changes(self):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        c.request("GET", "/events")
        r = c.getresponse()
        self.assertEqual(r.status, 200)
        self.assertTrue(r.getheader("Content-Type").startswith("text/event-stream"))
        states = []
        end = time.monotonic() + 60
        while time.monotonic() < end:
            line = r.fp.readline().decode()
            if line.startswith("data: "):
                state = json.loads(line[len("data: "):])
                states.append(state["slots"][0]["state"] if state["slots"] else "")
                if states[-1] == "passed":
                    break
        c.close()
        self.assertEqual(states[-1], "passed")
        self.assertIn("flashing", states)

    def test_another_host_name_cannot_look_on_loopback(self):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        c.putrequest("GET", "/api/state", skip_host=True)
        c.putheader("Host", "rebound.example:%d" % self.port)
        c.endheaders()
        self.assertEqual(c.getresponse().status, 403)
        c.close()


class Arguments(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="brenvik-dashboard-")
        self.image = os.path.join(self.dir.name, "fw.bin")
        with open(self.image, "wb") as f:
            f.write(b"\x01" * 1000)
        self.env = dict(os.environ, XDG_STATE_HOME=os.path.join(self.dir.name, "state"), LC_ALL="C.UTF-8",
                        LANGUAGE="")

    def tearDown(self):
        self.dir.cleanup()

    def run_flash(self, *args):
        return subprocess.run([FLASH, "--no-log-file", *args, self.image], capture_output=True, text=True,
                              env=self.env, timeout=60, stdin=subprocess.DEVNULL)

    def test_refused_without_a_station_or_with_a_bad_address_or_token(self):
        none = os.path.join(self.dir.name, "none*")
        bad_token = os.path.join(self.dir.name, "token")
        with open(bad_token, "w") as f:
            f.write("short\n")
        for args, said in [
            (["--dashboard", "0", "--port", "/dev/null"], "--dashboard shows a station"),
            (["--dashboard", "0"], "--dashboard shows a station"),
            (["--dashboard", "bench.local:80", "--watch", "--watch-glob", none], "not an IP address"),
            (["--dashboard", "70000", "--watch", "--watch-glob", none], "not a port number"),
            (["--dashboard-token-file", bad_token, "--watch", "--watch-glob", none], "goes with --dashboard"),
            (["--dashboard", "0", "--dashboard-token-file", bad_token, "--watch", "--watch-glob", none],
             "must be a token"),
            (["--dashboard", "0", "--dashboard-token-file", bad_token + ".none", "--watch", "--watch-glob", none],
             "cannot be read"),
        ]:
            r = self.run_flash(*args)
            self.assertEqual(r.returncode, 2, (args, r.stderr))
            self.assertIn(said, r.stderr, args)

    def test_json_gives_the_address_as_a_record_and_the_token_file_is_used(self):
        import jsonschema
        with open(SCHEMA) as f:
            schema = json.load(f)
        token_file = os.path.join(self.dir.name, "token")
        with open(token_file, "w") as f:
            f.write("line-7.station_token~ABC\n")
        station = subprocess.Popen(
            [FLASH, "--no-log-file", "--watch", "--watch-glob", os.path.join(self.dir.name, "none*"), "--json",
             "--dashboard", "127.0.0.1:0", "--dashboard-token-file", token_file, self.image],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=self.env)
        try:
            first = json.loads(station.stdout.readline())
            record = json.loads(station.stdout.readline())
            jsonschema.validate(first, schema)
            jsonschema.validate(record, schema)
            self.assertEqual(record["event"], "dashboard")
            m = re.fullmatch(r"http://127\.0\.0\.1:(\d+)/\?token=line-7\.station_token~ABC", record["address"])
            self.assertTrue(m, record)
            c = http.client.HTTPConnection("127.0.0.1", int(m.group(1)), timeout=10)
            c.request("POST", "/api/action", body='{"action":"all"}',
                      headers={"X-Brenvik-Token": "line-7.station_token~ABC"})
            r = c.getresponse()
            self.assertEqual(r.status, 200)
            self.assertTrue(json.loads(r.read())["ok"])
            c.close()
        finally:
            station.send_signal(signal.SIGINT)
            out, err = station.communicate(timeout=30)
        self.assertEqual(station.returncode, 0, err)
        self.assertIn("dashboard: http://127.0.0.1:", err)
        for line in out.splitlines():
            jsonschema.validate(json.loads(line), schema)


if __name__ == "__main__":
    FLASH, SIM, SCHEMA = sys.argv[1], sys.argv[2], sys.argv[3]
    unittest.main(argv=[sys.argv[0]], verbosity=2)

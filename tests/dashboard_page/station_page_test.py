#!/usr/bin/python3
"""The dashboard page of a real station (brenvik-flash --watch --dashboard) in headless Chromium.

  station_page_test.py FLASHER SIM [unittest arguments]

Three simulated boards plugged into a station, one good, one that reports a verification
failure, one on a line that damages a reply: the page's tiles, words, counters and records are
the station's own /api/state. A jig's port that stays plugged in: "next" clicked on the page
flashes its next board. With BRENVIK_SCREENSHOTS=DIR a screenshot of each state goes there.
"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from browser import Browser  # noqa: E402
import read_page  # noqa: E402

FLASHER = SIM = None
SHOTS = os.environ.get("BRENVIK_SCREENSHOTS")
# Generous bounds for runs of a few seconds (20 blocks at 40 ms, a 1 s boot delay, re-asks at
# 300 ms) on a loaded machine, with the sanitizers.
RUN_LIMIT_S = 90
START_LIMIT_S = 30
ADDRESS = re.compile(r"http://127\.0\.0\.1:(\d+)/\?token=([A-Za-z0-9._~-]+)")
# A reply damaged on the line (the 41st byte the board sends, no telemetry before it): the board
# asks again after 300 ms, and the upgrade passes on a line that damaged data.
DAMAGE = ["--telemetry-ms", "0", "--flip", "dev:40:0x01", "--block-timeout", "300"]
FAILURE_WORDS = "flash烧写校验失败"
WORDS = {"waiting": "waiting", "flashing": "flashing", "passed": "passed", "failed": "failed",
         "held": "held by another station"}


def setUpModule():
    global BROWSER
    BROWSER = Browser("en-US")


def tearDownModule():
    BROWSER.close()


class Output:
    """What a process writes, collected by a thread as it comes."""

    def __init__(self, stream):
        self.text = ""
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.thread.start()

    def _read(self, stream):
        for chunk in iter(lambda: stream.read1(4096), b""):
            with self.lock:
                self.text += chunk.decode("utf-8", "replace")

    def get(self):
        with self.lock:
            return self.text


class StationCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="brenvik-dash-")
        self.env = dict(os.environ, XDG_STATE_HOME=os.path.join(self.dir, "state"), LC_ALL="C.UTF-8", LANGUAGE="")
        self.env.pop("BRENVIK_RECORDS", None)
        self.image = os.path.join(self.dir, "fc-test.selk")
        with open(self.image, "wb") as f:
            f.write(bytes((i * 7 + 3) % 256 for i in range(20 * 512 - 100)))
        self.sims = []
        self.tabs = []
        self.station = None

    def tearDown(self):
        for tab in self.tabs:
            tab.close()
        for p in self.sims + ([self.station] if self.station else []):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
            for stream in (p.stdin, p.stdout):
                if stream:
                    stream.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def start_station(self, *args):
        self.station = subprocess.Popen(
            [FLASHER, "--watch", "--watch-glob", os.path.join(self.dir, "sim-*"), "--dashboard", "127.0.0.1:0"]
            + list(args) + [self.image],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=self.env, cwd=self.dir)
        self.out = Output(self.station.stdout)
        deadline = time.monotonic() + START_LIMIT_S
        while not ADDRESS.search(self.out.get()) or "waiting for boards" not in self.out.get():
            if self.station.poll() is not None or time.monotonic() > deadline:
                self.fail("the station did not start its dashboard:\n" + self.out.get())
            time.sleep(0.05)
        port, self.token = ADDRESS.search(self.out.get()).groups()
        self.origin = "http://127.0.0.1:" + port

    def plug(self, name, *extra, once=True):
        """A simulated board plugged in: its link appears in the watched folder."""
        link = os.path.join(self.dir, name)
        args = [SIM, "--link", link] + (["--once"] if once else []) + list(extra)
        if "--flash-ms" not in extra:
            args += ["--flash-ms", "40"]
        p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=self.env)
        self.sims.append(p)
        deadline = time.monotonic() + START_LIMIT_S
        while not os.path.islink(link):
            if p.poll() is not None or time.monotonic() > deadline:
                self.fail("the simulator did not start")
            time.sleep(0.02)
        return link

    def state(self):
        with urllib.request.urlopen(self.origin + "/api/state?token=" + self.token, timeout=10) as r:
            return json.load(r)

    def open(self, **size):
        tab = BROWSER.open(self.origin + "/?token=" + self.token, **size)
        self.tabs.append(tab)
        read_page.wait_rendered(tab)
        return tab

    def wait_tiles(self, tab, want, timeout=RUN_LIMIT_S):
        """Waits until the page's tiles' states are `want` (a function of the list of states)."""
        deadline = time.monotonic() + timeout
        while True:
            states = [t["state"] for t in read_page.tiles(tab)]
            if want(states):
                return states
            if time.monotonic() > deadline:
                self.fail("the page's tiles stayed %s\n%s" % (states, self.out.get()))
            time.sleep(0.1)

    def assertPageIsState(self, tab):
        """The page shows what the station's /api/state says, once both have settled."""
        deadline = time.monotonic() + 10
        while True:
            state = self.state()
            time.sleep(0.6)  # one event interval (at most 4 a second) and then some
            tiles = read_page.tiles(tab)
            if state == self.state() or time.monotonic() > deadline:
                break
        self.assertEqual([t["slot"] for t in tiles], [s["label"] for s in state["slots"]])
        for t, s in zip(tiles, state["slots"]):
            with self.subTest(slot=s["label"]):
                self.assertEqual(t["state"], s["state"])
                self.assertEqual(t["word"], WORDS[s["state"]])
                self.assertEqual(t["port"], s["port"] if not s["service"] else s["service"] + " on " + s["host"])
                self.assertEqual(t["reason"], s["reason"] if s["state"] in ("failed", "held") and s["reason"] else None)
        c = state["counters"]
        self.assertEqual(read_page.counters(tab), {
            "passed": str(c["passed"]), "failed": str(c["failed"]), "suspect": str(c["suspect"]),
            "rate": "%.1f" % c["boards_per_hour"], "records-waiting": str(c["records_waiting"])})
        rows = read_page.records(tab)
        self.assertEqual(len(rows), len(state["records"]))
        for row, r in zip(rows, state["records"]):
            self.assertEqual(row[2:], [r["board_serial"], r["image_name"], r["outcome"]])
            self.assertTrue(row[1].endswith(r["port"]), row)
        self.assertEqual(len(read_page.chart(tab)), len(state["day"]))
        return state


class ThreeBoardsTest(StationCase):
    def test_the_page_shows_the_stations_slots_counters_and_records(self):
        self.start_station()
        tab = self.open()
        self.assertEqual(read_page.tiles(tab), [], "no slot before a board")
        self.plug("sim-1", "--flash-ms", "150")  # slower: under way long enough to be seen
        self.plug("sim-2", "--fail", "2@5")
        self.plug("sim-3", *DAMAGE)
        self.wait_tiles(tab, lambda s: len(s) == 3 and "flashing" in s, timeout=START_LIMIT_S)
        # A board under way: its bar and block as the station counts them.
        tab.wait("[...document.querySelectorAll('.tile .bar')].some(b => !b.hidden && b.value >= 25)", RUN_LIMIT_S,
                 "a bar that moved")
        if SHOTS:
            tab.screenshot(os.path.join(SHOTS, "dashboard-flashing.png"))
        progress = [t["progress"] for t in read_page.tiles(tab) if t["state"] == "flashing"]
        self.assertTrue(any(re.fullmatch(r"block \d+/20( \u00b7 .* left)?", p or "") for p in progress), progress)
        self.wait_tiles(tab, lambda s: len(s) == 3 and "flashing" not in s)
        state = self.assertPageIsState(tab)
        ends = {os.path.basename(s["port"]): s for s in state["slots"]}
        self.assertEqual({k: (v["state"], v["outcome"]) for k, v in ends.items()}, {
            "sim-1": ("passed", "flashed"), "sim-2": ("failed", "device failure"), "sim-3": ("passed", "flashed")})
        self.assertIn(FAILURE_WORDS, ends["sim-2"]["reason"])
        self.assertTrue(ends["sim-3"]["suspect"])
        tiles = {os.path.basename(t["port"]): t for t in read_page.tiles(tab)}
        self.assertIn(FAILURE_WORDS, tiles["sim-2"]["reason"])
        self.assertEqual(tiles["sim-2"]["buttons"], ["reflash"])
        self.assertEqual(tiles["sim-1"]["buttons"], ["next"])
        self.assertIn("damaged data", tiles["sim-3"]["note"] or "")
        self.assertEqual(state["counters"], dict(state["counters"], passed=2, failed=1, suspect=1))
        self.assertEqual(tab.problems(), [])
        if SHOTS:
            tab.screenshot(os.path.join(SHOTS, "dashboard-ended.png"))


class JigTest(StationCase):
    def test_next_clicked_on_the_page_flashes_the_next_board_on_a_jig(self):
        jig = self.plug("jig", "--boot-delay", "100", once=False)
        self.start_station("--port", jig)
        tab = self.open()
        self.wait_tiles(tab, lambda s: s == ["passed"])
        self.assertEqual(self.state()["counters"]["passed"], 1)
        time.sleep(0.3)  # the board's new firmware starts after 100 ms
        tab.click(".tile[data-slot='1'] .next")
        tab.wait("document.getElementById('action-message').textContent !== ''", 10, "the station's answer")
        self.assertTrue(tab.js("document.getElementById('action-message').classList.contains('ok')"),
                        tab.js("document.getElementById('action-message').textContent"))
        self.wait_tiles(tab, lambda s: s == ["flashing"], timeout=START_LIMIT_S)
        self.wait_tiles(tab, lambda s: s == ["passed"])
        state = self.assertPageIsState(tab)
        self.assertEqual(state["counters"]["passed"], 2, "a second board flashed on the jig")


if __name__ == "__main__":
    FLASHER, SIM = (os.path.abspath(a) for a in sys.argv[1:3])
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)

#!/usr/bin/python3
"""The dashboard page in a real headless Chromium, against a station's server on 127.0.0.1.

  page_test.py PAGE_DIR [unittest arguments]          a stand-in server in Python
  page_test.py --server PROGRAM [unittest arguments]  the dashboard's own server
                                                      (dashboard_page_server), its station scripted

Tiles, words, counters, records and the chart against the snapshot; texts from outside stay
text; the token's way from the address to the requests; the operator's clicks and scans as
actions; the banner while the station is away; the page in Chinese; a bench screen and a phone.
With BRENVIK_SCREENSHOTS=DIR it leaves a screenshot of each layout there.
"""
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from browser import Browser  # noqa: E402
from fake_station import FakeStation, ScriptedServer  # noqa: E402
import read_page  # noqa: E402
import snapshots  # noqa: E402

PAGE_DIR = None
SERVER = None
SHOTS = os.environ.get("BRENVIK_SCREENSHOTS")


def setUpModule():
    global BROWSER
    BROWSER = Browser("en-US")


def tearDownModule():
    BROWSER.close()


class PageCase(unittest.TestCase):
    snapshot = staticmethod(snapshots.five_states)
    looking_needs_token = False

    def setUp(self):
        if SERVER:
            self.station = ScriptedServer(SERVER, self.snapshot())
        else:
            self.station = FakeStation(PAGE_DIR, self.snapshot(), looking_needs_token=self.looking_needs_token)
        self.tabs = []

    def tearDown(self):
        for tab in self.tabs:
            tab.close()
        if self.station.running:
            self.station.stop()

    def needs_stand_in(self):
        """For a test that looks at the requests themselves, which only the stand-in keeps."""
        if not self.station.inspectable:
            self.skipTest("the stand-in server keeps the requests")

    def open(self, token=True, browser=None, **size):
        tab = (browser or BROWSER).open(self.station.url("/", token), **size)
        self.tabs.append(tab)
        read_page.wait_rendered(tab)
        return tab

    def assertNoProblems(self, tab):
        self.assertEqual(tab.problems(), [], "the page's policy refused something, or a script threw")


class TilesTest(PageCase):
    def test_each_state_has_its_word_colour_and_details(self):
        tab = self.open()
        # slot, state, word, port, progress line, bar, outcome, reason, serial, note, buttons
        expected = [
            ("1", "waiting", "waiting", "/dev/ttyUSB1", "waiting for a board", None, None, None, None, None, ["next"]),
            ("2", "flashing", "flashing", "/dev/ttyUSB2", "block 17/40 \u00b7 13 s left", 42, None, None,
             "board SN-2", None, []),
            ("3", "passed", "passed", "/dev/ttyUSB3", None, None, None, None, "board SN-3", None, ["next"]),
            ("4", "failed", "failed", "/dev/ttyUSB4", None, None, "device failure", snapshots.DEVICE_REASON,
             "board SN-4", "attempt 2", ["reflash"]),
            ("5", "held", "held by another station", "bench-b port 2 on bench-b.local", None, None,
             "communication fault",
             "the port is held by another client of the server at bench-b.local:3001 (another station?)",
             None, None, ["reflash"]),
        ]
        got = read_page.tiles(tab)
        self.assertEqual([t["slot"] for t in got], [e[0] for e in expected], "one tile per slot, in order")
        for t, e in zip(got, expected):
            with self.subTest(slot=e[0]):
                self.assertEqual((t["state"], t["word"], t["port"], t["progress"], t["bar"], t["outcome"],
                                  t["reason"], t["serial"], t["note"], t["buttons"]), e[1:])
                self.assertEqual(t["label"], e[0])
                self.assertIn("state-" + e[1], t["classes"])
                self.assertGreaterEqual(t["wordSize"], 24, "the state word is big")
        colours = [t["colour"] for t in got]
        self.assertEqual(len(set(colours)), 5, "each state has its own colour: %s" % colours)
        self.assertNoProblems(tab)

    def test_counters_records_and_chart_follow_the_snapshot(self):
        tab = self.open()
        self.assertEqual(read_page.counters(tab),
                         {"passed": "3", "failed": "1", "suspect": "1", "rate": "42.0", "records-waiting": "2"})
        rows = read_page.records(tab)
        self.assertEqual([r[1:] for r in rows], [
            ["3 \u00b7 /dev/ttyUSB3", "SN-3", "fc-2.1.selk", "flashed"],
            ["4 \u00b7 /dev/ttyUSB4", "SN-4", "fc-2.1.selk", "device failure"],
            ["3 \u00b7 /dev/ttyUSB3", "SN-1", "fc-2.1.selk", "flashed"],
            ["1 \u00b7 /dev/ttyUSB1", "", "fc-2.1.selk", "line loses data"],
        ])
        for row in rows:
            self.assertRegex(row[0], r"^\d\d:\d\d:\d\d$")
        points = read_page.chart(tab)
        day = snapshots.five_states()["day"]
        self.assertEqual([(p["passed"], p["circle"], p["failed"], p["cross"]) for p in points],
                         [(b["passed"], b["passed"], not b["passed"], not b["passed"]) for b in day],
                         "a dot for each passed board, a cross for each failed one")
        xs = [p["x"] for p in points]
        self.assertEqual(xs, sorted(xs), "later boards further right")
        self.assertGreater(points[0]["x"] + 5, points[0]["x"])
        # 30.5 s is drawn higher (smaller y) than 4.0 s.
        self.assertLess(points[0]["y"], points[2]["y"])
        self.assertIn("31 s", points[0]["title"])
        self.assertEqual(tab.js("document.getElementById('day-summary').textContent"),
                         "5 boards today: 3 passed, 2 failed")

    def test_a_change_is_drawn_live_and_the_buttons_stay_the_same_elements(self):
        tab = self.open()
        tab.js("window.__next = document.querySelector('.tile[data-slot=\"1\"] .next')")
        before = read_page.rendered(tab)
        s = snapshots.five_states()
        s["slots"][1].update(state="passed", word="passed", percent=100, block=40, seconds_left=None, outcome="flashed")
        s["slots"][0].update(state="flashing", word="flashing", percent=5, block=2, blocks=40, seconds_left=75)
        s["counters"]["passed"] = 4
        self.station.set_snapshot(s)
        read_page.wait_rendered(tab, before)
        self.assertEqual(read_page.tile(tab, "2")["word"], "passed")
        self.assertEqual(read_page.tile(tab, "2")["buttons"], ["next"])
        self.assertEqual(read_page.tile(tab, "1")["progress"], "block 2/40 \u00b7 1 min 15 s left")
        self.assertEqual(read_page.counters(tab)["passed"], "4")
        self.assertTrue(tab.js("window.__next === document.querySelector('.tile[data-slot=\"1\"] .next')"))
        # A slot that is gone loses its tile.
        s["slots"].pop(0)
        before = read_page.rendered(tab)
        self.station.set_snapshot(s)
        read_page.wait_rendered(tab, before)
        self.assertEqual([t["slot"] for t in read_page.tiles(tab)], ["2", "3", "4", "5"])
        # A state the page does not know shows the station's word and offers nothing.
        s["slots"][0].update(state="paused", word="paused by the line")
        before = read_page.rendered(tab)
        self.station.set_snapshot(s)
        read_page.wait_rendered(tab, before)
        self.assertEqual((read_page.tile(tab, "2")["word"], read_page.tile(tab, "2")["buttons"]),
                         ("paused by the line", []))


class EmptyStationTest(PageCase):
    @staticmethod
    def snapshot():
        s = snapshots.five_states()
        s.update(slots=[], records=[], day=[],
                 counters={"passed": 0, "failed": 0, "suspect": 0, "boards_per_hour": 0.0, "records_waiting": 0})
        return s

    def test_a_station_without_boards_says_there_is_nothing_yet(self):
        tab = self.open()
        self.assertEqual(read_page.tiles(tab), [])
        self.assertEqual(read_page.records(tab), [])
        self.assertEqual(tab.js("document.getElementById('records-body').textContent"), "no records yet")
        self.assertEqual(tab.js("document.getElementById('day-summary').textContent"), "no boards today yet")
        self.assertEqual(read_page.chart(tab), [])
        self.assertEqual(read_page.counters(tab),
                         {"passed": "0", "failed": "0", "suspect": "0", "rate": "0.0", "records-waiting": "0"})
        self.assertNoProblems(tab)


class CannotActTest(PageCase):
    @staticmethod
    def snapshot():
        s = snapshots.five_states()
        s["station"].update(can_act=False, mode="ports")
        return s

    def test_a_station_that_takes_no_actions_offers_none(self):
        tab = self.open()
        self.assertEqual([t["buttons"] for t in read_page.tiles(tab)], [[]] * 5)
        self.assertTrue(tab.js("document.getElementById('actions').hidden"))
        self.assertEqual(tab.js("document.getElementById('no-token').textContent"),
                         "this station takes no actions from the page")
        self.assertEqual(tab.js("document.getElementById('mode').textContent"), "several ports")


class HostileTextTest(PageCase):
    snapshot = staticmethod(snapshots.hostile)

    def test_texts_from_outside_show_as_text(self):
        tab = self.open()
        held = read_page.tile(tab, "5")
        self.assertEqual(held["port"], snapshots.HOSTILE + " on " + snapshots.HOSTILE_IMG)
        self.assertEqual(read_page.tile(tab, "4")["reason"], snapshots.HOSTILE_IMG + " & <i>more</i>")
        self.assertEqual(read_page.tile(tab, "3")["serial"], 'board <a href="x">SN</a>')
        self.assertEqual(read_page.tile(tab, "1")["port"], "/dev/<u>ttyUSB0</u>")
        self.assertEqual(tab.js("document.getElementById('machine').textContent"), "<b>bench</b>")
        row = read_page.records(tab)[0]
        self.assertEqual(row[1:], ["<s>9</s> \u00b7 " + snapshots.HOSTILE + " on <h1>x</h1>", snapshots.HOSTILE,
                                   snapshots.HOSTILE_IMG, "<em>flashed</em>"])
        self.assertEqual(read_page.elements_inside(tab, "#tiles, #records, #machine, #mode, #station-line",
                                                   ["script", "img", "i", "a", "u", "b", "s", "h1", "em"]), 0)
        self.assertIsNone(tab.js("window.__pwned"))
        dialogs = [e for e in BROWSER.events if e.get("method") == "Page.javascriptDialogOpening"]
        self.assertEqual(dialogs, [])
        self.assertNoProblems(tab)


class TokenTest(PageCase):
    def test_the_token_leaves_the_address_and_stays_with_the_tab(self):
        tab = self.open()
        self.assertEqual(tab.js("location.search"), "")
        self.assertEqual(tab.js("location.href"), self.station.origin + "/")
        self.assertEqual(tab.js("sessionStorage.getItem('brenvik-token')"), self.station.token)
        tab.click(".tile[data-slot='3'] .next")
        self.assertEqual(self.station.wait_actions(1), ["3"])
        # The same tab reloaded from the bare address keeps its token and can still act.
        tab.navigate(self.station.url("/", token=False))
        read_page.wait_rendered(tab)
        tab.click(".tile[data-slot='1'] .next")
        self.assertEqual(self.station.wait_actions(2), ["3", "1"])

    def test_the_token_goes_in_the_header_and_the_streams_query(self):
        self.needs_stand_in()
        tab = self.open()
        self.assertEqual(self.station.event_queries[-1], "token=" + self.station.token)
        tab.click(".tile[data-slot='3'] .next")
        self.station.wait_actions(1)
        body, headers = self.station.actions[0]
        self.assertEqual(body, {"action": "next", "slot": "3"})
        self.assertEqual(headers.get("X-Brenvik-Token"), self.station.token)
        self.assertEqual(headers.get("Origin"), self.station.origin)
        self.assertEqual(headers.get("Content-Type"), "application/json")

    def test_without_the_token_the_page_only_looks(self):
        tab = self.open(token=False)
        self.assertEqual(read_page.tile(tab, "4")["word"], "failed")
        for t in read_page.tiles(tab):
            self.assertEqual(t["enabled"], [], "slot %s offers no action without a token" % t["slot"])
        self.assertTrue(tab.js("document.getElementById('all').disabled && document.getElementById('scan').disabled"))
        self.assertIn("open the address the station printed",
                      tab.js("document.getElementById('no-token').textContent"))
        self.assertFalse(tab.js("document.getElementById('no-token').hidden"))

    def test_a_refused_action_says_why(self):
        tab = self.open()
        # The station started again, with another token.
        self.station.stop()
        self.station.token = "another-token-0123456789"
        self.station.start()
        tab.wait("document.getElementById('banner').textContent.includes('needs its token')", 15,
                 "the banner asking for the station's address")
        tab.click(".tile[data-slot='4'] .reflash")
        tab.wait("document.getElementById('action-message').textContent !== ''")
        self.assertIn("no valid token", tab.js("document.getElementById('action-message').textContent"))
        self.assertEqual(self.station.wait_actions(1, timeout=0.5), [])


class LookingNeedsTokenTest(PageCase):
    looking_needs_token = True

    def test_a_station_that_wants_its_token_for_looking_says_so(self):
        self.needs_stand_in()  # the dashboard's own server is on loopback here, where looking is free
        tab = BROWSER.open(self.station.url("/", token=False))
        self.tabs.append(tab)
        tab.wait("document.getElementById('banner').textContent.includes('needs its token')", 15)
        self.assertEqual(read_page.tiles(tab), [])


class ActionsTest(PageCase):
    def test_clicks_and_scans_are_the_stations_actions(self):
        tab = self.open()
        tab.wait("document.activeElement && document.activeElement.id === 'scan'", what="the scan box has the focus")
        # What the operator does, and the station's input line it must be.
        cases = [
            (lambda: tab.click(".tile[data-slot='3'] .next"), "3"),
            (lambda: tab.click(".tile[data-slot='1'] .next"), "1"),
            (lambda: tab.click(".tile[data-slot='4'] .reflash"), "4"),
            (lambda: tab.click(".tile[data-slot='5'] .reflash"), "5"),
            (lambda: tab.click("#all"), "all"),
            (lambda: tab.type("SN-0077"), "SN-0077"),
            (lambda: tab.type("4 SN-0078"), "4 SN-0078"),
        ]
        for n, (do, want) in enumerate(cases, 1):
            with self.subTest(want=want):
                do()
                got = self.station.wait_actions(n)
                self.assertEqual(len(got), n, "one action for %s" % want)
                self.assertEqual(got[-1], want)
                # A scanner types on after a click: the scan box has the focus again.
                tab.wait("document.activeElement && document.activeElement.id === 'scan'", 5,
                         "the focus back in the scan box")
        self.assertEqual(tab.js("document.getElementById('scan').value"), "", "the scan box is empty for the next")
        tab.wait("document.getElementById('action-message').textContent === 'done'")

    def test_the_stations_answer_is_shown_as_text(self):
        tab = self.open()
        self.station.set_answer(False, "slot 2 is flashing: <b>its next board</b> waits")
        tab.click(".tile[data-slot='3'] .next")
        tab.wait("document.getElementById('action-message').textContent.includes('waits')")
        self.assertEqual(tab.js("document.getElementById('action-message').textContent"),
                         "slot 2 is flashing: <b>its next board</b> waits")
        self.assertTrue(tab.js("document.getElementById('action-message').classList.contains('refused')"))


class ReconnectTest(PageCase):
    def test_a_lost_station_is_said_and_the_page_comes_back_by_itself(self):
        tab = self.open()
        self.assertIsNone(read_page.banner(tab))
        self.station.stop()
        tab.wait("!document.getElementById('banner').hidden", 10, "the banner")
        self.assertEqual(read_page.banner(tab), "reconnecting")
        s = snapshots.five_states()
        s["slots"][0].update(state="passed", word="passed")
        self.station.snapshot = s
        self.station.start()
        tab.wait("document.getElementById('banner').hidden", 15, "the banner cleared")
        tab.wait("document.querySelector('.tile[data-slot=\"1\"]').dataset.state === 'passed'", 5)
        self.assertNoProblems(tab)


class LayoutTest(PageCase):
    def test_a_bench_screen_shows_the_tiles_side_by_side_on_the_first_screen(self):
        tab = self.open(width=1280, height=800)
        boxes = tab.js("[...document.querySelectorAll('.tile')].map(t => t.getBoundingClientRect().toJSON())")
        self.assertGreaterEqual(len({round(b["top"]) for b in boxes[:3]}), 1)
        self.assertEqual(len({round(b["top"]) for b in boxes[:3]}), 1, "the first three tiles in one row")
        self.assertLess(max(b["bottom"] for b in boxes), 800, "every tile on the first screen")
        self.assertLessEqual(tab.js("document.documentElement.scrollWidth"), 1280)
        if SHOTS:
            tab.screenshot(os.path.join(SHOTS, "dashboard-states.png"))

    def test_a_phone_shows_one_tile_a_row_without_sideways_scrolling(self):
        tab = self.open(width=390, height=844, mobile=True)
        boxes = tab.js("[...document.querySelectorAll('.tile')].map(t => t.getBoundingClientRect().toJSON())")
        self.assertEqual({round(b["left"]) for b in boxes}.__len__(), 1, "one column")
        self.assertLessEqual(tab.js("document.documentElement.scrollWidth"), 390, "nothing wider than the phone")
        self.assertTrue(all(b["right"] <= 390 for b in boxes))
        for t in read_page.tiles(tab):
            self.assertGreaterEqual(t["wordSize"], 22)
        if SHOTS:
            tab.screenshot(os.path.join(SHOTS, "dashboard-phone.png"))


class ChineseTest(PageCase):
    def test_a_chinese_browser_gets_chinese_words_and_the_reasons_as_they_came(self):
        browser = Browser("zh-CN")
        try:
            tab = self.open(browser=browser)
            got = {t["slot"]: t for t in read_page.tiles(tab)}
            self.assertEqual([got[k]["word"] for k in "12345"], ["等待", "烧写中", "通过", "失败", "被另一工位占用"])
            self.assertEqual(got["2"]["progress"], "第 17/40 块 \u00b7 剩余 13 秒")
            self.assertEqual(got["4"]["outcome"], "飞控报告失败")
            self.assertEqual(got["4"]["reason"], snapshots.DEVICE_REASON)
            self.assertEqual(got["5"]["port"], "bench-b.local 上的 bench-b port 2")
            self.assertEqual(got["3"]["buttons"], ["下一个"])
            self.assertEqual(got["4"]["buttons"], ["重新烧写"])
            self.assertEqual(tab.js("document.documentElement.lang"), "zh-CN")
            self.assertEqual(tab.js("document.getElementById('all').textContent"), "全部")
            if SHOTS:
                tab.screenshot(os.path.join(SHOTS, "dashboard-zh.png"))
            self.station.stop()
            tab.wait("!document.getElementById('banner').hidden", 10, "the banner")
            self.assertEqual(read_page.banner(tab), "已断开，正在重新连接")
        finally:
            for tab in self.tabs:
                tab.close()
            self.tabs = []
            browser.close()


if __name__ == "__main__":
    if sys.argv[1] == "--server":
        SERVER = os.path.abspath(sys.argv[2])
        rest = sys.argv[3:]
    else:
        PAGE_DIR = os.path.abspath(sys.argv[1])
        rest = sys.argv[2:]
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)

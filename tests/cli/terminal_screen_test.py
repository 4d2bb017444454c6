#!/usr/bin/python3
"""brenvik-flash on a pseudo-terminal, its output rendered by a terminal emulator (pyte).

Three simulated boards (one reports a verification failure at block 5, one sits on a line that
damages a reply, one is good) or one board, at a given width; the terminal is made narrower
once while the live lines are shown (TIOCSWINSZ on the pty and SIGWINCH to the flasher). At the
end the screen and the lines scrolled off it must hold every board's result and reason whole,
no live line left behind, and no row that reaches the last column (a row that does was wrapped
by the terminal, cutting a word).

A port that another program holds (this test, through a lock) is refused with that program named,
for one board and for two.

In English (the C locale), or with zh in Chinese (zh_CN.UTF-8): the program's own texts in
Chinese, whose characters take two columns each, the device's and the outcomes' codes as they are.

Usage: terminal_screen_test.py FLASHER SIM {three|one-failing|one-good|held-one|held-two} WIDTH [zh]
"""
import fcntl
import os
import pty
import re
import select
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import time
import unicodedata

import pyte

ROWS = 30
# Generous bounds on how long a run of a few seconds may take on a loaded machine: the runs
# below take 2 to 4 s (20 blocks at 40 ms each, a 1 s boot delay, two re-asks at 300 ms).
RUN_LIMIT_S = 60
SIM_START_LIMIT_S = 20
# No output for this long: no redraw is under way. A redraw takes well under a millisecond (a
# few with the sanitizers); while the board has not answered, the flasher prints a line every
# 150 to 200 ms (the upgrade requests, the queries).
QUIET_S = 0.1

FAILURE_WORDS = "flash烧写校验失败"

# The flasher's own texts that the checks look for, in each language; the device's words and the
# ports are the same in both.
TEXTS = {
    "C": {
        "locale": "C.UTF-8",
        "live": r"\d%|KiB/s| left\b|waiting",
        "failed": ": FAILED: device failure",
        "code": "(device failure code 2)",
        "flashed": ": flashed 20 blocks",
        "damaged": "on a line that damaged data",
        "warning": ("warning: the line damaged data during this upgrade", ". The link's 8-bit checksum can let a "
                    "damaged block through unnoticed, so the board may hold a different image: if the board "
                    "matters, flash it again on a better line (a shorter cable, good connectors, away from "
                    "motors and power wires)"),
        "heading": ("port", "repeats"),
        "failed bar": r"(^|  )FAILED: device failure$",
        "flashed bar": r"(^|  )flashed$",
        "end line": r"flashed20blocks\(10240bytes\)in\d+\.\ds",
        "held": "held by python3 (pid %d)",
        "outcomes": ("devicefailure", "flashed"),
    },
    "zh": {
        "locale": "zh_CN.UTF-8",
        "live": r"\d%|KiB/s|剩余|等待",
        "failed": ": 失败:飞控报告失败",
        "code": "(设备失败代码 2)",
        "flashed": ": 已烧写 20 块",
        "damaged": ",线路损坏了数据",
        "warning": ("警告:本次升级中线路损坏了数据", "。链路的 8 位校验和可能让损坏的块不被发现地通过,因此飞控上的固件"
                    "可能与文件不同:如果这块飞控很重要,请在更好的线路上重新烧写(更短的线缆、良好的接头、远离电机和"
                    "电源线)"),
        "heading": ("串口", "重复请求"),
        "failed bar": r"(^|  )失败:飞控报告失败$",
        "flashed bar": r"(^|  )已烧写$",
        "end line": r"已烧写20块\(10240字节\),用时\d+\.\d秒",
        "held": "被 python3 (pid %d) 占用",
        "outcomes": ("飞控报告失败", "已烧写"),
    },
}
# The device's reply for block 3 loses a bit on the way: the flasher drops the frame, the
# board asks again after its block time-out, and the upgrade succeeds on a damaged line.
DAMAGE = ["--flip", "dev:40:0x01", "--block-timeout", "300"]


def start_sim(sim, extra):
    p = subprocess.Popen([sim, "--once", "--flash-ms", "40", "--telemetry-ms", "0"] + extra,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    ready, _, _ = select.select([p.stdout], [], [], SIM_START_LIMIT_S)
    if not ready:
        p.kill()
        raise SystemExit("the simulator did not start")
    path = p.stdout.readline().strip()
    if not path.startswith("/dev/"):
        raise SystemExit("the simulator said " + repr(path))
    return p, path


def set_size(fd, rows, cols):
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))


def row_text(line, columns):
    return "".join(line[x].data for x in range(columns) if x in line).rstrip()


def char_columns(char):
    return 2 if unicodedata.east_asian_width(char) in "WF" else 1


def row_columns(line, columns):
    """The columns a row's text takes: to its last character, a Chinese one taking two."""
    used = [x for x in range(columns) if x in line and line[x].data.strip()]
    return used[-1] + char_columns(line[used[-1]].data[0]) if used else 0


def run(flasher, sim, case, width, texts):
    start_width = width if case.startswith("held") else width + 30
    sims = []
    if case == "three":
        sims = [start_sim(sim, ["--fail", "2@5"]), start_sim(sim, DAMAGE), start_sim(sim, [])]
    elif case == "one-failing":
        sims = [start_sim(sim, ["--fail", "2@5"])]
    elif case != "held-one":
        sims = [start_sim(sim, [])]
    ports = [path for _, path in sims]
    held = None
    if case.startswith("held"):
        # A port this process holds: open, and locked as a program that uses a port locks it.
        held_master, held = pty.openpty()
        fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
        ports.insert(0, os.ttyname(held))
    firmware = tempfile.NamedTemporaryFile(prefix="screen-test-", suffix=".selk", delete=False)
    firmware.write(bytes((i * 7 + 3) % 251 for i in range(20 * 512)))
    firmware.close()

    master, slave = pty.openpty()
    set_size(slave, ROWS, start_width)
    argv = [flasher, "--no-log-file"]
    for p in ports:
        argv += ["--port", p]
    argv.append(firmware.name)
    env = dict(os.environ, TERM="xterm", LC_ALL=texts["locale"])
    proc = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=slave, env=env, close_fds=True,
                            start_new_session=True)
    os.close(slave)

    screen = pyte.HistoryScreen(start_width, ROWS, history=5000)
    stream = pyte.ByteStream(screen)
    # A port that will not open ends the run at once: no live line to resize under.
    resized = case.startswith("held")
    # Rows that went to the history before the resize are as wide as the terminal was then.
    history_before_resize = None
    before_resize = []
    deadline = time.monotonic() + RUN_LIMIT_S
    last_output = time.monotonic()
    while time.monotonic() < deadline:
        ready, _, _ = select.select([master], [], [], 0.05)
        if ready:
            try:
                data = os.read(master, 65536)
            except OSError:
                data = b""
            if not data:
                break
            stream.feed(data)
            last_output = time.monotonic()
        # The resize comes at a quiet moment, the live lines drawn and nothing drawn for QUIET_S
        # (the boards wait a second for their boot loaders): a redraw that had asked for the
        # width before the resize and writes after it would be drawn for the old width on the
        # new screen, which no program can know of (a terminal's race, not what is tested).
        quiet = time.monotonic() - last_output >= QUIET_S
        if not resized and quiet and proc.poll() is None and any("%" in row_text(screen.buffer[y], screen.columns) for y in range(ROWS)):
            # A terminal resizes its screen and the pty together, and draws what comes after
            # on the new screen. The flasher is held meanwhile, so that what it drew for the
            # old width is all on the screen before the resize and nothing it draws for the
            # new one comes before it (lines that arrive in between are the terminal's race
            # and not what is tested here).
            os.kill(proc.pid, signal.SIGSTOP)
            while select.select([master], [], [], 0.1)[0]:
                stream.feed(os.read(master, 65536))
            history_before_resize = len(screen.history.top)
            # Each row as the narrower screen keeps it, and whether it reached past its width.
            before_resize = [(row_text(screen.buffer[y], width), row_columns(screen.buffer[y], screen.columns) >= width)
                             for y in range(ROWS)]
            screen.resize(ROWS, width)
            set_size(master, ROWS, width)
            os.kill(proc.pid, signal.SIGWINCH)
            os.kill(proc.pid, signal.SIGCONT)
            resized = True
        if proc.poll() is not None and not ready:
            break
    status = proc.wait(timeout=RUN_LIMIT_S)
    os.close(master)
    for p, _ in sims:
        p.kill()
        p.wait()
    os.unlink(firmware.name)
    if held is not None:
        os.close(held)
        os.close(held_master)

    # Each row: its text, the columns it takes, and the terminal's width when it was drawn.
    history = []
    for i, line in enumerate(screen.history.top):
        columns = start_width if i < (history_before_resize or 0) else width
        history.append((row_text(line, columns), row_columns(line, columns), columns))
    shown = [(row_text(screen.buffer[y], width), row_columns(screen.buffer[y], width), width) for y in range(ROWS)]
    rows = history + shown
    # Rows on the screen when it was made narrower are cut there by this terminal (it does not
    # rewrap): they were whole when drawn.
    cut = {r for r, reached in before_resize if reached}
    rows = [(r, used, columns + 1 if r in cut else columns) for r, used, columns in rows]
    return status, resized, rows, ports


def squeezed(text):
    return re.sub(r"\s+", "", text)


def main():
    flasher, sim, case, width = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    texts = TEXTS[sys.argv[5] if len(sys.argv) > 5 else "C"]
    status, resized, rows, ports = run(flasher, sim, case, width, texts)
    text = "\n".join(r for r, _, _ in rows)
    all_text = squeezed(text)
    failures = []

    def check(ok, what):
        if not ok:
            failures.append(what)

    check(resized, "the live lines never showed, so the terminal was never resized")
    # A row that reaches the terminal's last column was wrapped by the terminal: a word cut.
    for r, used, columns in rows:
        check(used < columns, "a row reaches the last column (%d): %r" % (columns, r))
    # No live line left at the end: their marks are the percent and the rate. One board's bar
    # stays as a line saying how it ended, once.
    live = [r for r, _, _ in rows if re.search(texts["live"], r)]
    if case == "three" or case.startswith("held"):
        check(not live, "live lines are left on the screen: %r" % live)
    else:
        check(len(live) <= 1, "the bar is there %d times, not once as the last line: %r" % (len(live), live))

    if case == "three":
        failing, damaged, good = ports
        check(status == 6, "exit status %s, not 6 (a device failure)" % status)
        check(squeezed(failing + texts["failed"]) in all_text, "the failing board's result")
        check(FAILURE_WORDS in all_text, "the device's own words for its failure")
        check(squeezed(texts["code"]) in all_text, "the device's failure code")
        check(squeezed(damaged + texts["flashed"]) in all_text, "the damaged line's board's result")
        check(squeezed(texts["damaged"]) in all_text, "the damaged line in the result")
        # The counts in the warning's parenthesis depend on the run; the rest is checked whole.
        head, tail = texts["warning"]
        check(squeezed(head) in all_text, "the damage warning's start")
        check(squeezed(tail) in all_text, "the damage warning whole")
        check(squeezed(good + texts["flashed"]) in all_text, "the good board's result")
        # The end table, or a line per board when it does not fit: every board's outcome.
        written = [(r, used) for r, used, _ in rows if r]
        last = squeezed("\n".join(r for r, _ in written[-8:]))
        failure, flashed = texts["outcomes"]
        for port, outcome in ((failing, failure), (damaged, flashed), (good, flashed)):
            check(re.search(re.escape(squeezed(port)) + r":?" + outcome, last) is not None,
                  "the end table's line for " + port)
        if width >= 80:
            # The table fits (about 60 columns): its columns are the terminal's, the heading's
            # last word ending where the counts under it do (a Chinese heading padded by its
            # bytes would end before them).
            first, end = texts["heading"]
            headings = [i for i, (r, _) in enumerate(written) if r.startswith(first) and r.endswith(end)]
            check(len(headings) == 1 and headings[0] + 3 < len(written) and
                  all(used == written[headings[0]][1] for _, used in written[headings[0]:headings[0] + 4]),
                  "the end table's heading over its three rows, its columns aligned: %r" % written[-5:])
    elif case == "one-failing":
        check(status == 6, "exit status %s, not 6" % status)
        check(FAILURE_WORDS in all_text, "the device's own words for its failure")
        bars = [r for r, _, _ in rows if re.search(texts["failed bar"], r)]
        check(len(bars) == 1 and (not live or live == bars), "the last bar shows the failure, once: %r" % bars)
    elif case.startswith("held"):
        check(status == 3, "exit status %s, not 3 (a port that cannot be opened)" % status)
        check(squeezed(texts["held"] % os.getpid()) in all_text, "the program that holds the port")
    else:
        check(status == 0, "exit status %s, not 0" % status)
        bars = [r for r, _, _ in rows if re.search(texts["flashed bar"], r)]
        check(len(bars) == 1 and (not live or live == bars) and "100%" in bars[0],
              "the last bar says the board was flashed, once: %r" % bars)
        check(re.search(texts["end line"], all_text) is not None, "the end line in plain words")
        check("tick" not in text, "timer ticks in the end line without --trace")
    if failures or os.environ.get("SCREEN_TEST_SHOW"):
        print("the screen at %d columns:" % width)
        for r, _, _ in rows:
            print("|" + r)
        for f in failures:
            print("FAIL: " + f)
        return 1
    print("ok: %s at %d columns" % (case, width))
    return 0


if __name__ == "__main__":
    sys.exit(main())

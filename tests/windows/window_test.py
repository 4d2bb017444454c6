#!/usr/bin/env python3
"""brenvik.exe, the Windows window, worked as a user would under Wine.

The test starts an X server of its own (Xvfb) for the window and makes a Wine prefix of its own
on it (scripts/wine-prefix.sh), runs brenvik-sim (the Linux build's) as the board on a pseudo-terminal linked into the Wine prefix as COM21 and listed in
the registry's SERIALCOMM key, starts brenvik.exe with a firmware file, and drives it with
window_driver.exe (button presses, the port list, texts, the progress bar, message boxes, the
close box).

  first run, a 6-block image:
    the window as it opens (texts, the file chosen, the progress range, the port list); a whole
    upgrade (the log pane's lines, "升级成功!", the image saved byte for byte, one line in
    records.jsonl with its fields), after which the board's end of the line goes (the port is
    closed with a log line); a failure report of the device (its text in the log pane, no box,
    one more record with the failure); ports that appear in and leave the registry's
    list while the window is open
  second run, a 40-block image on a slow board, with --port COM23:
    the port named on the command line; the board's side of the line goes away during the upgrade (the upgrade ends with its log
    line and the window stays usable); closing during an upgrade: "否" keeps it running, "是"
    ends the program at once, with the port released and the interruption in the log file;
    each of the two upgrades leaves one record of how it ended
  a 400-block image on a board that loses a byte now and then, with a long --port:
    the dropped-down port list holds the long entry, the tooltip over the field has it whole;
    with a block asked for again, the bar's words (as it shows them, its WM_GETTEXT) are
    measured on the screen: one line, inside the bar, as wide as the text
  the close question left open while the upgrade ends: after a success the question goes, the
    box "升级成功!" shows and the window closes once it is closed; after a device failure the
    window closes at once; nothing is written down as cut short
  a machine without serial ports, whose registry has no SERIALCOMM key:
    brenvik-flash.exe finds no port (not an error); the window says "搜索串口失败，原因是注册表无法读!"
    at its start, then opens with an empty list and nothing selected; the polls and a device
    change that find no key say nothing more; the first port (the system makes the key with it)
    is listed and selected; a value that cannot be read keeps the ports before it, the last of
    them selected, without a box
  a command line it does not understand (--Embedding, /x):
    no window; a box with what is wrong and the usage; status 2 once the box is closed

Wine's mount manager makes the SERIALCOMM key, volatile, when the prefix's Wine starts; deleted,
it stays away while that Wine runs (the prefix's wineserver stays up for the whole test).

With --screenshot FILE it only runs an upgrade and writes a picture of the window in the middle
of it, or with --failed after the board reported a failure (run by hand; needs ImageMagick's
`import`).

--only PART runs one part (first_run, second_run, bar_words, close_as_it_ends, refused_start,
without_serialcomm, wrong_switch); repeatable. With $BRENVIK_SCREENSHOT_LONG_BAR,
$BRENVIK_SCREENSHOT_PORT_TIP or $BRENVIK_SCREENSHOT_CLOSE_SUCCESS set, those parts also write a
picture there.

Prints one line per check and "N passed, N failed"; exit status 0 when all passed, 77 (skipped)
when the Linux simulator has not been built.
"""
import argparse
import glob
import hashlib
import json
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time

from stalled_line import StalledLine

passed = 0
failed = 0

CAPTION = "SELK固件升级软件"
BOX_TITLE = "brenvik"
NOTICE_HEAD = "注意："
PORT_HINT = "    请将数据线分别连接到计算机和飞控，然后选择对应的端口并打开！"
UPGRADE_HINT = "    点击<升级>键，就可以进行固件升级。请注意辅助窗口的信息！"
OPEN, CLOSE = "打开串口", "关闭串口"
SUCCEEDED = "升级成功!"
DEVICE_FAILED = "flash烧写失败,固件升级已停止!"
DEVICE_FAILED_ADVICE = "请重新升级；如果再次失败，请检查固件文件是否适用于该飞控!"
PORT_LOST = "串口已断开，升级失败，请检查端口连接情况!"
PORT_GONE = "串口已断开，请检查端口连接情况!"
PORT_STALLED = "串口不接收数据(发送超时)，升级失败，请检查端口连接情况，给飞控重新上电后重新升级!"
CLOSE_QUESTION = "升级正在进行。现在关闭会中断升级"
PORT_SEARCH_FAILED = "搜索串口失败，原因是注册表无法读!"
INTERRUPTED = "升级被中断(窗口关闭)"
PORT_REFUSED = "串口被占用或者不存在!"
DIALOG_FONT = "宋体"
FONT_REPLACEMENTS = "HKCU\\Software\\Wine\\Fonts\\Replacements"
SETTINGS = "HKCU\\Software\\Brenvik\\brenvik"
LEGIBLE = 4.5  # WCAG 2's contrast for normal text

BROWSE, PORT_BUTTON, UPGRADE = 1, 2, 5
PORT_LIST, UPGRADE_HINT_BOX, PORT_HINT_BOX, PATH_BOX, LOG_PANE = 1001, 1004, 1005, 1007, 1008
PROGRESS_BAR = 1020
IDOK, IDYES, IDNO = 1, 6, 7

SERIALCOMM = "HKLM\\HARDWARE\\DEVICEMAP\\SERIALCOMM"
PORT, PORT_DEVICE = "COM21", "\\Device\\BrenvikWindowTest21"
PLUGGED, PLUGGED_DEVICE = "COM22", "\\Device\\BrenvikWindowTest22"
EARLY, EARLY_DEVICE = "COM9", "\\Device\\BrenvikWindowTest9"
EXTRA_PORT = "COM23"
STALLED_PORT = "COM24"
LONG_PORT = "rfc2217://127.0.0.1:22170"  # listed, never opened
# Wine gives a key's values in the order of their names: \Device\A... first, \Device\Z... last.
FIRST, FIRST_DEVICE = "COM31", "\\Device\\ABrenvikWindowTest31"
UNREADABLE_DEVICE = "\\Device\\MBrenvikWindowTestLong"  # its data is longer than a port's name
LAST, LAST_DEVICE = "COM32", "\\Device\\ZBrenvikWindowTest32"


def check(ok, what, detail=""):
    global passed, failed
    if ok:
        passed += 1
        print(f"ok    {what}")
    else:
        failed += 1
        print(f"FAIL  {what} {detail}")
    sys.stdout.flush()


def unescape(text):
    out, i = [], 0
    while i < len(text):
        if text[i] == "\\" and i + 1 < len(text):
            out.append({"r": "\r", "n": "\n"}.get(text[i + 1], text[i + 1]))
            i += 2
        else:
            out.append(text[i])
            i += 1
    return "".join(out)


class Xvfb:
    """An X server of our own on a free display; DISPLAY is set for Wine."""

    def __init__(self):
        read, write = os.pipe()
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0",
                                      "1024x768x24", "-nolisten", "tcp"], pass_fds=(write,),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        number = b""
        end = time.monotonic() + 20
        while not number.endswith(b"\n") and time.monotonic() < end:
            ready, _, _ = select.select([read], [], [], 0.5)
            if ready:
                chunk = os.read(read, 16)
                if not chunk:
                    break
                number += chunk
        os.close(read)
        self.display = ":" + number.decode().strip()
        os.environ["DISPLAY"] = self.display

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)


class Driver:
    """window_driver.exe: one step a line, one answer a line."""

    def __init__(self, args):
        self.proc = subprocess.Popen([args.wine, args.driver], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.pending = b""

    def line(self, timeout):
        end = time.monotonic() + timeout
        fd = self.proc.stdout.fileno()
        while b"\n" not in self.pending:
            left = end - time.monotonic()
            if left <= 0:
                return "fail the driver does not answer"
            ready, _, _ = select.select([fd], [], [], left)
            if ready:
                chunk = os.read(fd, 65536)
                if not chunk:
                    return "fail the driver ended"
                self.pending += chunk
        line, self.pending = self.pending.split(b"\n", 1)
        return line.decode("utf-8", "replace")

    def ask(self, step, timeout=0.0):
        """Runs a step; its time limit (ms, if any) is `timeout` seconds. Returns (ok, result)."""
        self.proc.stdin.write((step + "\n").encode())
        self.proc.stdin.flush()
        answer = self.line(timeout + 20)
        ok = answer == "ok" or answer.startswith("ok ")
        return ok, unescape(answer[3:] if ok else answer)

    def text(self, control):
        return self.ask(f"text {control}")[1]

    def wait_text(self, control, text, seconds):
        return self.ask(f"wait-text {control} {int(seconds * 1000)} {text}", seconds)

    def boxes(self):
        ok, count = self.ask("boxes")
        if not ok:
            return []
        return [tuple(unescape(self.line(10)).split("\t", 1)) for _ in range(int(count))]

    def progress(self):
        ok, result = self.ask("progress")
        return [int(v) for v in result.split()] if ok else []

    def quit(self):
        try:
            self.ask("quit")
        except (BrokenPipeError, OSError):
            pass
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()


def registry_port(args, device, port):
    """Adds the port to the registry's port list, or with port None takes it out."""
    command = ["reg", "add", SERIALCOMM, "/v", device, "/t", "REG_SZ", "/d", port, "/f"] if port \
        else ["reg", "delete", SERIALCOMM, "/v", device, "/f"]
    return subprocess.run([args.wine, *command], capture_output=True, timeout=60).returncode


def start_sim(args, save, *extra, once=True):
    """The board on COM21; with `once` it ends (and its end of the line goes) after one upgrade."""
    link = os.path.join(args.prefix, "dosdevices", PORT.lower())
    if os.path.lexists(link):
        os.unlink(link)
    sim = subprocess.Popen([args.sim, *(["--once"] if once else []), "--save", save, "--link", link,
                            "--boot-delay", "200", *extra],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    sim.pty = sim.stdout.readline().strip()  # printed once the link is there
    return sim


def stop(proc):
    if proc is not None and proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def wait(proc, seconds):
    """The process's exit status, or None when it is still running after `seconds`."""
    try:
        return proc.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        return None


def holders(path):
    """Processes that hold `path` open."""
    found = []
    for fd in glob.glob("/proc/[0-9]*/fd/*"):
        try:
            if os.readlink(fd) == path:
                found.append(fd.split("/")[2])
        except OSError:
            pass
    return found


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def write_image(path, size):
    data = os.urandom(size)
    with open(path, "wb") as f:
        f.write(data)
    return data


def log_file(args):
    found = glob.glob(os.path.join(args.prefix, "drive_c", "users", "*", "AppData", "Local",
                                   "brenvik", "brenvik.log"))
    if not found:
        return ""
    with open(found[0], "rb") as f:
        return f.read().decode("utf-8", "replace")


def records(args):
    """The records file's lines (next to the log file), each as a dict."""
    found = glob.glob(os.path.join(args.prefix, "drive_c", "users", "*", "AppData", "Local",
                                   "brenvik", "records.jsonl"))
    if not found:
        return []
    with open(found[0], "rb") as f:
        return [json.loads(line) for line in f.read().decode("utf-8").splitlines() if line.strip()]


def wait_records(args, count, seconds=10):
    """The records once there are `count` of them (they are written on a thread of their own),
    or those there are after `seconds`; a moment more, so that one too many would show too."""
    end = time.monotonic() + seconds
    while len(records(args)) < count and time.monotonic() < end:
        time.sleep(0.1)
    time.sleep(0.5)
    return records(args)


def check_record(record, what, **expected):
    """The fields of `record` that `expected` names, and those every window record has."""
    wrong = {k: (record.get(k), v) for k, v in expected.items() if record.get(k) != v}
    for key, value in (("front_end", "window"), ("front_end_version", "1.0.0.2"),
                       ("schema", "brenvik-records/1")):
        if record.get(key) != value:
            wrong[key] = (record.get(key), value)
    if not record.get("machine"):
        wrong["machine"] = (record.get("machine"), "the host's name")
    if not (record.get("started_utc", "") <= record.get("ended_utc", "") and
            record.get("started_utc", "").endswith("Z") and len(record.get("id", "")) == 36):
        wrong["times or id"] = (record.get("started_utc"), record.get("ended_utc"), record.get("id"))
    check(not wrong, what, str(wrong))


def registry_value(args, key, name):
    """The data of a registry value as `reg query` prints it, or None."""
    run = subprocess.run([args.wine, "reg", "query", key, "/v", name], capture_output=True,
                         timeout=60)
    if run.returncode != 0:
        return None
    # "    NAME    REG_SZ    DATA": the name may have spaces, and is printed in the console's
    # code page; /v asked for this one value.
    for line in run.stdout.decode("utf-8", "replace").splitlines():
        _, reg_type, data = line.partition("    REG_")
        if reg_type:
            return data.partition("    ")[2].strip()
    return None


def bar_contrast(d):
    """The words' contrast on the bar's fill and beside it (None where a part has no words)."""
    ok, result = d.ask("bar-contrast", 5)
    if not ok:
        return None
    return [None if v == "-" else float(v) for v in result.split()]


def legible(parts):
    """Every part with words on it at LEGIBLE or more, and at least one such part."""
    return parts is not None and any(v is not None for v in parts) and \
        all(v is None or v >= LEGIBLE for v in parts)


class App:
    def __init__(self, args, *app_args):
        self.proc = subprocess.Popen([args.wine, args.exe, *app_args],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.driver = Driver(args)

    def end(self):
        if self.proc.poll() is None:
            self.driver.ask("close")
            for box in self.driver.boxes():
                self.driver.ask(f"wait-box 1000 {box[0]}")
                self.driver.ask(f"answer-box {IDYES}")
                self.driver.ask(f"answer-box {IDOK}")
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.driver.quit()


def buttons(d, enabled, seconds=5):
    """Waits until "…", the port button and 升级 are all enabled (or all disabled)."""
    return all(d.ask(f"wait-enabled {c} {int(enabled)} {int(seconds * 1000)}", seconds)[0]
               for c in (UPGRADE, PORT_BUTTON, BROWSE))


def open_port(d):
    d.ask(f"select-port {PORT}")
    d.ask(f"click {PORT_BUTTON}")
    return d.wait_text(PORT_BUTTON, CLOSE, 5)[0]


def first_run(args, work):
    """A 6-block image: the opening state, a whole upgrade, a device failure, plugging."""
    image = os.path.join(work, "flight.selk")
    firmware = write_image(image, 5 * 512 + 300)
    saved = os.path.join(work, "saved.bin")
    # A board that asks for block 1 as soon as the first copy of the information has come, at
    # the line's own pace: the request comes before the second copy.
    sim = start_sim(args, saved, "--settle-ms", "0", "--line-rate")
    app = App(args, windows_path(image))
    d = app.driver
    try:
        # The first window of a fresh prefix takes a while (fonts are looked up).
        ok, _ = d.ask("wait-window 60000", 60)
        check(ok, f"the window \"{CAPTION}\" opens")
        if not ok:
            return
        # Without a Chinese font behind the dialog's font every text below would be boxes on the
        # screen while the texts compared here are right.
        replacement = registry_value(args, FONT_REPLACEMENTS, DIALOG_FONT)
        missing = d.ask(f"missing-glyphs {DIALOG_FONT} {CAPTION}")
        check(replacement is not None and missing == (True, "0"),
              f"the prefix draws Chinese: {DIALOG_FONT} is replaced ({replacement}) and has a "
              f"glyph for every character of the caption", f"missing: {missing[1]}")
        check(d.text(PORT_BUTTON) == OPEN, "the port button offers to open the port",
              d.text(PORT_BUTTON))
        check(d.text(PORT_HINT_BOX) == PORT_HINT and d.text(UPGRADE_HINT_BOX) == UPGRADE_HINT,
              "the two hint boxes", d.text(PORT_HINT_BOX) + " | " + d.text(UPGRADE_HINT_BOX))
        check(d.text(LOG_PANE).startswith(NOTICE_HEAD + "\r\n"), "the log pane starts with the notice",
              repr(d.text(LOG_PANE)[:40]))
        check(d.text(PATH_BOX) == windows_path(image), "the file of the command line is chosen",
              d.text(PATH_BOX))
        # The log pane lies under its box's title: the title is a line of the dialog's font at
        # the box's top edge, with the frame drawn through its middle.
        ok_box, box = d.ask("rect 辅助窗口")
        ok_pane, pane = d.ask(f"rect {LOG_PANE}")
        ok_line, line = d.ask("font-line")
        if ok_box and ok_pane and ok_line:
            box_top, pane_top, line = int(box.split()[1]), int(pane.split()[1]), int(line)
            check(pane_top >= box_top + line + 2,
                  f"the log pane ({pane_top}) starts below the title \"辅助窗口\" ({box_top} .. {box_top + line - 1})")
        else:
            check(False, "the log pane and its box are measured", f"{box} / {pane} / {line}")
        check(d.progress() == [0, 0, 6 + 2], "the progress bar: 0 of 0 .. blocks + 2",
              str(d.progress()))
        ok, ports = d.ask("ports")
        items = ports.split()
        check(ok and PORT in items[1:] and int(items[0]) == len(items) - 2,
              f"{PORT} of the registry is listed, the last port is selected", ports)

        # A whole upgrade.
        check(open_port(d), "the port button opens the port")
        check(d.ask(f"click {UPGRADE}")[0], "升级 is pressed")
        check(buttons(d, False, 3) and not d.boxes(),
              "the three buttons are disabled while the upgrade runs")
        ok, text = d.ask(f"wait-box 60000 {BOX_TITLE}", 60)
        check(ok and text == SUCCEEDED, f"the box \"{SUCCEEDED}\"", text)
        check(d.progress()[:1] == [8], "the progress bar is full when the box opens",
              str(d.progress()))
        check(d.ask("box-buttons") == (True, str(IDOK)), "the box has an OK button only",
              d.ask("box-buttons")[1])
        check(d.ask(f"answer-box {IDOK}")[0], "the box is answered")
        contrast = bar_contrast(d)
        check(legible(contrast), f"the words on the green bar are legible (contrast {contrast}, "
              f"at least {LEGIBLE} : 1)")
        check(buttons(d, True), "the buttons are enabled again")
        log = d.text(LOG_PANE)
        for line in ("请求升级!", "串口通信转换!", "查询升级!", "接收升级请求！", "SEND_FIRMWARE_INFO!",
                     "IAP_ONUPDATE:1", "IAP_ONUPDATE:6"):
            check(f"\r\n{line}\r\n" in log, f"the log pane has the line {line}", repr(log[-300:]))
        # After the notice's four lines up to the last block; the board's end of the line may
        # already have gone after it (below).
        upgrade, _, after = log.partition("IAP_ONUPDATE:6\r\n")
        check(after in ("", PORT_GONE + "\r\n") and
              not any("失败" in line for line in upgrade.split("\r\n")[4:]),
              "the last block is the last line of the upgrade, no failure", repr(log[-200:]))
        kept = wait_records(args, 1)
        check(len(kept) == 1, "the upgrade left one line in records.jsonl", str(kept))
        if kept:
            check_record(kept[0], "its fields: the port, the image, the outcome", port=PORT,
                         image_name="flight.selk", image_size=len(firmware), image_blocks=6,
                         image_sha256=hashlib.sha256(firmware).hexdigest(), outcome="flashed",
                         exit_status=0, blocks_sent=6, reason="", suspect=False)
        sim_status = wait(sim, 30)
        same = os.path.exists(saved) and open(saved, "rb").read() == firmware
        check(sim_status == 0 and same, "the board received the image byte for byte")
        summary = sim.stderr.read() if sim_status is not None else ""
        check("duplicate info:   1" in summary and "repeats:          0" in summary,
              "its request between the two copies of the information was answered, not asked again",
              summary)
        # The board ended with the upgrade and its end of the line went with it.
        ok, log = d.wait_text(LOG_PANE, PORT_GONE + "\r\n", 5)
        check(ok and d.text(PORT_BUTTON) == OPEN and d.boxes() == [],
              f"then the line goes: \"{PORT_GONE}\", the port closed, no box", repr(log[-100:]))

        # The board reports a failure in the middle (and stays).
        sim = start_sim(args, saved, "--fail", "1@3", once=False)
        check(open_port(d), "the port opens again")
        d.ask(f"click {UPGRADE}")
        ok, log = d.wait_text(LOG_PANE, DEVICE_FAILED + "\r\n", 60)
        check(ok, f"a device failure is logged: {DEVICE_FAILED}", repr(log[-200:]))
        # (A step is one line: the text waited for holds no line break.)
        ok, log = d.wait_text(LOG_PANE, DEVICE_FAILED_ADVICE, 5)
        check(ok and log.endswith(DEVICE_FAILED + "\r\n" + DEVICE_FAILED_ADVICE + "\r\n"),
              f"with the advice under it: {DEVICE_FAILED_ADVICE}", repr(log[-200:]))
        check(buttons(d, True), "the upgrade has ended: the buttons are enabled")
        time.sleep(0.5)
        boxes = d.boxes()
        check(boxes == [], "without a message box", str(boxes))
        kept = wait_records(args, 2)
        check(len(kept) == 2 and kept[0].get("id") != kept[1].get("id"),
              "the failed upgrade left one more line in records.jsonl, a record of its own", str(kept))
        if len(kept) >= 2:
            check_record(kept[1], "with the device's failure and its words", port=PORT,
                         outcome="device failure", exit_status=6, reason=DEVICE_FAILED,
                         image_blocks=6)
        check(d.text(PORT_BUTTON) == CLOSE, "the port stays open")
        # The failure at block 3 of 6: the words lie across the red fill and the rest.
        contrast = bar_contrast(d)
        check(legible(contrast) and None not in contrast,
              f"the failed bar's words are legible on its fill and beside it (contrast "
              f"{contrast}, at least {LEGIBLE} : 1)")

        # Enter in the path box goes to the default button, "…": the chooser, not an upgrade.
        before = d.text(LOG_PANE)
        check(d.ask(f"enter-in {PATH_BOX}")[0], "Enter is pressed in the path box")
        time.sleep(2)
        chooser = d.boxes()
        after = d.text(LOG_PANE)
        check(len(chooser) == 1 and after == before,
              "Enter in the path box opens the file chooser and starts no upgrade",
              f"{chooser} {repr(after[len(before):][:100])}")
        d.ask("cancel-boxes")
        check(buttons(d, True), "the chooser cancelled, the window is usable")
        d.ask(f"click {PORT_BUTTON}")
        check(d.wait_text(PORT_BUTTON, OPEN, 5)[0], "the port button closes the port")
        time.sleep(0.3)
        check(set(holders(sim.pty)) <= {str(sim.pid)},
              "the port is released (only the board holds the pty)", str(holders(sim.pty)))
        stop(sim)

        # The port list follows the registry.
        registry_port(args, PLUGGED_DEVICE, PLUGGED)
        registry_port(args, EARLY_DEVICE, EARLY)
        ok, _ = d.ask(f"wait-port {PLUGGED} 1 8000", 8)
        d.ask(f"wait-port {EARLY} 1 3000", 3)
        items = d.ask("ports")[1].split()[1:]
        ours = [p for p in items if p in (EARLY, PORT, PLUGGED)]
        check(ok and ours == [EARLY, PORT, PLUGGED],
              "ports added to the registry are listed, in natural order", " ".join(items))
        # Listed, but nothing behind it: the refusal says which port and why.
        d.ask(f"select-port {EARLY}")
        d.ask(f"click {PORT_BUTTON}")
        ok, text = d.ask(f"wait-box 5000 {BOX_TITLE}", 5)
        check(ok and text.startswith(PORT_REFUSED + "\n") and f"串口: {EARLY}" in text and
              "\n原因: " in text and "该串口不存在" in text,
              f"a port that will not open: \"{PORT_REFUSED}\", the port, the system's reason and "
              f"what to do", repr(text))
        d.ask(f"answer-box {IDOK}")
        check("原因: " in log_file(args).split(PORT_REFUSED)[-1],
              "the log file has the reason too", log_file(args)[-300:])
        d.ask(f"select-port {PORT}")
        registry_port(args, PLUGGED_DEVICE, None)
        registry_port(args, EARLY_DEVICE, None)
        ok, _ = d.ask(f"wait-port {PLUGGED} 0 8000", 8)
        check(ok and PORT in d.ask("ports")[1].split(), "a port taken out of the registry goes",
              d.ask("ports")[1])

        d.ask("close")
        ok, code = d.ask("wait-exit 10000", 10)
        check(ok and code == "0", "the close box ends the program (status 0)", code)
    finally:
        registry_port(args, PLUGGED_DEVICE, None)
        registry_port(args, EARLY_DEVICE, None)
        app.end()
        stop(sim)


def slow_upgrade(args, d, saved):
    """Starts an upgrade of the 40-block image on a board that takes 200 ms a block."""
    sim = start_sim(args, saved, "--flash-ms", "200")
    opened = open_port(d)
    d.ask(f"click {UPGRADE}")
    ok, _ = d.ask("wait-progress 6 30000", 30)
    return sim, opened and ok


def second_run(args, work):
    """A 40-block image on a slow board: a lost port, then a close during the upgrade."""
    image = os.path.join(work, "long.selk")
    write_image(image, 40 * 512)
    saved = os.path.join(work, "saved-long.bin")
    app = App(args, "--port", EXTRA_PORT, windows_path(image))
    d = app.driver
    sim = None
    try:
        ok, _ = d.ask("wait-window 30000", 30)
        if not ok:
            check(False, "the window opens a second time")
            return
        ok, ports = d.ask("ports")
        items = ports.split()
        check(ok and items[-1] == EXTRA_PORT and PORT in items and int(items[0]) == len(items) - 2,
              f"--port {EXTRA_PORT}: listed after the registry's ports and selected", ports)
        records_before = len(records(args))
        sim, ok = slow_upgrade(args, d, saved)
        check(ok, "an upgrade of 40 blocks is under way")

        # The cable is pulled: the board's side of the pty goes away.
        stop(sim)
        ok, log = d.wait_text(LOG_PANE, PORT_LOST + "\r\n", 10)
        check(ok, f"a lost port ends the upgrade: {PORT_LOST}", repr(log[-200:]))
        check(buttons(d, True) and d.text(PORT_BUTTON) == OPEN,
              "the buttons are enabled, the port closed", d.text(PORT_BUTTON))
        boxes = d.boxes()
        check(boxes == [], "without a message box", str(boxes))
        kept = wait_records(args, records_before + 1)[records_before:]
        check(len(kept) == 1 and kept[0].get("outcome") == "port disappeared" and
              kept[0].get("exit_status") == 7 and kept[0].get("reason") == PORT_LOST and
              0 < kept[0].get("blocks_sent", 0) < 40,
              "the lost port left one record: \"port disappeared\", how far it got", str(kept))

        # The window stays usable: the board is back, the next upgrade runs; the user closes
        # the window during it.
        sim, ok = slow_upgrade(args, d, saved)
        check(ok, "after the lost port the port opens again and an upgrade runs")
        d.ask("close")
        ok, text = d.ask(f"wait-box 5000 {BOX_TITLE}", 5)
        check(ok and text.startswith(CLOSE_QUESTION), "closing asks first", text)
        check(sorted(d.ask("box-buttons")[1].split()) == [str(IDYES), str(IDNO)],
              "with 是 and 否", d.ask("box-buttons")[1])
        before = d.progress()[:1]
        check(d.ask(f"answer-box {IDNO}")[0], "否 is answered")
        ok, after = d.ask(f"wait-progress {before[0] + 3 if before else 99} 10000", 10)
        check(ok and app.proc.poll() is None, "否: the window stays and the upgrade goes on",
              f"{before} -> {after}")
        d.ask("close")
        ok, _ = d.ask(f"wait-box 5000 {BOX_TITLE}", 5)
        pressed = time.monotonic()
        check(ok and d.ask(f"answer-box {IDYES}")[0], "the question again, answered 是")
        ok = d.ask("wait-gone 5000", 5)[0]
        gone = time.monotonic() - pressed
        check(ok and gone < 1.0, "是: the window goes at once (within 1 s)", f"({gone:.1f} s)")
        ok, code = d.ask("wait-exit 10000", 10)
        took = time.monotonic() - pressed
        check(ok and code == "0" and took < 2, "and the program ends within 2 s (status 0)",
              f"({code}, {took:.1f} s)")
        check(set(holders(sim.pty)) <= {str(sim.pid)},
              "the port is released (only the board holds the pty)", str(holders(sim.pty)))
        check(INTERRUPTED in log_file(args), f"the log file says \"{INTERRUPTED}\"",
              log_file(args)[-300:])
        kept = records(args)[records_before + 1:]
        check(len(kept) == 1 and kept[0].get("outcome") == "interrupted" and
              kept[0].get("exit_status") == 130 and
              kept[0].get("reason", "").startswith(INTERRUPTED) and kept[0].get("image_blocks") == 40,
              "the close left one record: \"interrupted\"", str(kept))
    finally:
        app.end()
        stop(sim)


def picture(d, variable, grow=0):
    """With $VARIABLE set (run by hand; needs ImageMagick's `import`): a picture of the window,
    `grow` pixels more on every side, into that file; with `grow` None the whole screen as it is
    (the window not brought to the front: a box or a tooltip stays on top)."""
    path = os.environ.get(variable)
    if not path:
        return
    if grow is None:
        subprocess.run(["import", "-display", os.environ["DISPLAY"], "-window", "root", path], check=True,
                       timeout=60)
        print(f"wrote {path}")
        return
    ok, rect = d.ask("screenshot-ready")
    if not ok:
        print(f"no picture for {variable}: {rect}")
        return
    x, y, w, h = (int(v) for v in rect.split())
    x, y = max(0, x - grow), max(0, y - grow)
    subprocess.run(["import", "-display", os.environ["DISPLAY"], "-window", "root", "-crop",
                    f"{w + 2 * grow}x{h + 2 * grow}+{x}+{y}", "+repage", path], check=True, timeout=60)
    print(f"wrote {path}")


def bar_words(args, work):
    """The bar's longest words (a block asked for again, a slow board, a long time left) on one
    line inside the bar, at the window's own size."""
    image = os.path.join(work, "large.selk")
    write_image(image, 400 * 512)
    saved = os.path.join(work, "saved-large.bin")
    app = App(args, "--port", LONG_PORT, windows_path(image))
    d = app.driver
    sim = None
    try:
        ok, _ = d.ask("wait-window 30000", 30)
        if not ok:
            check(False, "the window opens for the bar's words")
            return
        # A long entry, selected (the command line's): the dropped-down list is wide enough for
        # it, and the tooltip over the field has it whole.
        ok, widths = d.ask("port-widths")
        dropped, widest, box = (int(v) for v in widths.split()) if ok else (0, 0, 0)
        check(ok and widest > box and dropped >= widest + 4,
              f"the dropped-down list ({dropped} px) holds the longest entry ({widest} px), wider than the "
              f"box ({box} px)", widths)
        ok, tip = d.ask("hover-port 5000", 5)
        check(ok and tip == LONG_PORT, f"the tooltip over the port field has the entry whole: {LONG_PORT}", tip)
        picture(d, "BRENVIK_SCREENSHOT_PORT_TIP", None)
        # Bytes lost now and then: a block is asked for again after 200 ms, while the rate and
        # the time left still show.
        sim = start_sim(args, saved, "--flash-ms", "300", "--drop", "0.002", "--block-timeout", "200",
                        "--seed", "5")
        open_port(d)
        d.ask(f"click {UPGRADE}")
        # Waits for the words shortened for want of room, with the block asked for again in them.
        deadline = time.monotonic() + 90
        text = ""
        while time.monotonic() < deadline:
            text = d.text(PROGRESS_BAR)
            if "正在发送" in text and "重复" in text and "重复请求" not in text:
                break
            time.sleep(0.05)
        check("正在发送" in text and "重复" in text and "重复请求" not in text,
              "a block asked for again: the bar's words shortened to fit (its text is what it shows)", text)
        check(text.startswith(tuple(f"{p}%" for p in range(101))), "the percentage stays first", text)
        ok, ink = d.ask("bar-ink", 10)
        values = [int(v) for v in ink.split()] if ok else []
        if len(values) != 8:
            check(False, "the bar's words are measured on the screen", ink)
            return
        width, height, left, right, top, bottom, line, shown = values
        frame = 2
        check(shown <= width - 2 * frame, f"the words ({shown} px in the dialog's font) fit the bar ({width} px)",
              text)
        # The ink of what the text says, whole: as wide as the text measures, give or take the
        # bearings of its first and last glyph (2 px each side).
        check(left >= frame and right <= width - 1 - frame and abs((right - left + 1) - shown) <= 4,
              f"the words' ink ({left} .. {right}) is the text's {shown} px, inside the bar's frame", text)
        check(top >= frame and bottom <= height - 1 - frame and bottom - top + 1 <= line,
              f"one line: ink rows {top} .. {bottom} of {height}, the font's line {line} px", text)
        picture(d, "BRENVIK_SCREENSHOT_LONG_BAR")
    finally:
        app.end()
        stop(sim)


def close_as_it_ends(args, work):
    """The close question open when the upgrade ends: it goes away by itself; a success still
    shows its box, and the window closes once that box is closed; after a failure it closes at
    once. Nothing was cut short: the log file has no interruption."""
    image = os.path.join(work, "short.selk")
    write_image(image, 8 * 512)
    saved = os.path.join(work, "saved-short.bin")
    for name, extra, result_box in (("success", (), SUCCEEDED), ("device failure", ("--fail", "1@6"), None)):
        interruptions = log_file(args).count(INTERRUPTED)
        app = App(args, windows_path(image))
        d = app.driver
        sim = None
        try:
            ok, _ = d.ask("wait-window 30000", 30)
            if not ok:
                check(False, f"{name}: the window opens")
                continue
            sim = start_sim(args, saved, "--flash-ms", "300", *extra)
            open_port(d)
            d.ask(f"click {UPGRADE}")
            d.ask("wait-progress 3 30000", 30)
            d.ask("close")
            ok, text = d.ask(f"wait-box 5000 {BOX_TITLE}", 5)
            check(ok and text.startswith(CLOSE_QUESTION), f"{name}: closing during the upgrade asks", text)
            # Left unanswered: the upgrade ends meanwhile.
            deadline = time.monotonic() + 30
            boxes = d.boxes()
            while time.monotonic() < deadline and app.proc.poll() is None and \
                    any(text.startswith(CLOSE_QUESTION) for _, text in boxes):
                time.sleep(0.1)
                boxes = d.boxes()
            if result_box:
                check([text for _, text in boxes] == [result_box],
                      f"{name}: the question has gone by itself, \"{result_box}\" shows", str(boxes))
                time.sleep(1)
                check(app.proc.poll() is None and d.text(PORT_BUTTON) == CLOSE,
                      f"{name}: the window waits for the box, the port still open")
                picture(d, "BRENVIK_SCREENSHOT_CLOSE_SUCCESS", None)
                ok, _ = d.ask(f"wait-box 1000 {BOX_TITLE}", 1)
                pressed = time.monotonic()
                d.ask(f"answer-box {IDOK}")
            else:
                pressed = time.monotonic()
            ok, code = d.ask("wait-exit 10000", 10)
            took = time.monotonic() - pressed
            check(ok and code == "0" and took < 3,
                  f"{name}: the window closes {'once the box is closed' if result_box else 'without a box'} "
                  f"(status 0 within 3 s)", f"({code}, {took:.1f} s, boxes {boxes})")
            check(log_file(args).count(INTERRUPTED) == interruptions,
                  f"{name}: nothing was cut short (no \"{INTERRUPTED}\" in the log file)")
        finally:
            app.end()
            stop(sim)


def refused_start(args, work):
    """A folder as the command line's firmware: refused, and the chooser's folder stays."""
    # The runs before chose files, so the value is there; `reg query` on a busy prefix can
    # fail for a moment (seen once under load): asked again for up to 10 s.
    remembered = registry_value(args, SETTINGS, "FirmwareDirectory")
    deadline = time.monotonic() + 10
    while remembered is None and time.monotonic() < deadline:
        time.sleep(0.2)
        remembered = registry_value(args, SETTINGS, "FirmwareDirectory")
    folder = os.path.join(work, "elsewhere", "not-a-file.selk")
    os.makedirs(folder, exist_ok=True)
    app = App(args, windows_path(folder))
    d = app.driver
    try:
        ok, _ = d.ask("wait-window 30000", 30)
        check(ok, "the window opens with a folder as its firmware")
        if not ok:
            return
        ok, text = d.ask(f"wait-box 10000 {BOX_TITLE}", 10)
        check(ok and f"文件: {windows_path(folder)}\n原因: " in text, "the folder is refused with a box",
              repr(text))
        d.ask(f"answer-box {IDOK}")
        now = registry_value(args, SETTINGS, "FirmwareDirectory")
        check(remembered is not None and now == remembered,
              "the chooser's remembered folder is still the last good file's",
              f"{remembered} -> {now}")
    finally:
        app.end()


def stalled_port(args, work):
    """A port whose line stops taking data: its terminal side kept full by a writer beside it,
    its master never read. The upgrade ends saying so when a write's time-out is up, without a
    box, and the window closes at once afterwards."""
    image = os.path.join(work, "stalled.selk")
    write_image(image, 2048)
    stalled = StalledLine(args.prefix, int(STALLED_PORT[3:]))
    app = App(args, "--port", STALLED_PORT, windows_path(image))
    d = app.driver
    try:
        ok, _ = d.ask("wait-window 30000", 30)
        check(ok, "the window opens on a port that takes nothing")
        if not ok:
            return
        d.ask(f"click {PORT_BUTTON}")
        check(d.wait_text(PORT_BUTTON, CLOSE, 5)[0], "the port opens")
        d.ask(f"click {UPGRADE}")
        ok, log = d.wait_text(LOG_PANE, PORT_STALLED + "\r\n", 30)
        check(ok, f"the upgrade ends: {PORT_STALLED}", repr(log[-200:]))
        check(buttons(d, True) and d.text(PORT_BUTTON) == OPEN and d.boxes() == [],
              "the buttons are enabled, the port closed, no box", str(d.boxes()))
        d.ask("close")
        pressed = time.monotonic()
        ok, code = d.ask("wait-exit 10000", 10)
        took = time.monotonic() - pressed
        check(ok and code == "0" and took < 3, "then the window closes at once (status 0)",
              f"({code}, {took:.1f} s)")
    finally:
        app.end()
        stalled.close()


def without_serialcomm(args, work):
    """A machine without serial ports: no SERIALCOMM key at the start."""
    subprocess.run([args.wine, "reg", "delete", SERIALCOMM, "/f"], capture_output=True, timeout=60)
    query = subprocess.run([args.wine, "reg", "query", SERIALCOMM], capture_output=True, timeout=60)
    check(query.returncode != 0, "the SERIALCOMM key is gone from the registry")
    if query.returncode == 0:
        return

    # The flasher: no port, as on a machine that never had one.
    run = subprocess.run([args.wine, args.flash, "--list-ports"], capture_output=True, text=True,
                         timeout=60)
    check(run.returncode == 0 and run.stdout == "" and
          run.stderr == "brenvik-flash: no serial port found\n",
          "--list-ports: no serial port found, status 0", f"({run.returncode}) {run.stderr}")
    image = os.path.join(work, "any.selk")
    write_image(image, 512)
    run = subprocess.run([args.wine, args.flash, windows_path(image)], capture_output=True,
                         text=True, timeout=60)
    check(run.returncode == 2 and "no USB serial port found" in run.stderr and
          "incomplete" not in run.stderr,
          "without --port: no USB serial port found, status 2", f"({run.returncode}) {run.stderr}")

    logged = log_file(args).count(PORT_SEARCH_FAILED)
    app = App(args)
    d = app.driver
    try:
        ok, text = d.ask(f"wait-start-box 60000 {BOX_TITLE}", 60)
        check(ok and text == PORT_SEARCH_FAILED,
              f"at its start the window says \"{PORT_SEARCH_FAILED}\"", text)
        check(ok and d.ask("box-buttons") == (True, str(IDOK)) and d.ask(f"answer-box {IDOK}")[0],
              "the box has an OK button, which is pressed")
        ok, _ = d.ask("wait-window 30000", 30)
        check(ok, "then the window opens")
        if not ok:
            return
        check(d.ask("ports") == (True, "-1") and d.text(PORT_LIST) == "",
              "with an empty port list, nothing selected", d.ask("ports")[1])
        check(buttons(d, True) and d.text(PORT_BUTTON) == OPEN, "the buttons are enabled")

        # The polls every 2 s and a device change read the list again and find no key either.
        check(d.ask("device-change")[0], "a device change is posted to the window")
        d.ask("sleep 5000")
        boxes = d.boxes()
        check(boxes == [] and log_file(args).count(PORT_SEARCH_FAILED) == logged + 1,
              "the box came once: the later reads say nothing", str(boxes))
        check(d.ask("ports") == (True, "-1"), "and change nothing", d.ask("ports")[1])

        # A board is plugged in: the system makes the key with its port.
        check(d.ask(f"add-port {FIRST_DEVICE} {FIRST}")[0], f"the key comes back with {FIRST}")
        ok, _ = d.ask(f"wait-port {FIRST} 1 8000", 8)
        check(ok and d.ask("ports") == (True, f"0 {FIRST}"), f"{FIRST} is listed and selected",
              d.ask("ports")[1])
        d.ask("close")
        ok, code = d.ask("wait-exit 10000", 10)
        check(ok and code == "0", "the window closes (status 0)", code)
    finally:
        app.end()

    # The key holds a value that cannot be read between two ports.
    registry = Driver(args)
    check(registry.ask(f"add-port {UNREADABLE_DEVICE} {'X' * 300}")[0] and
          registry.ask(f"add-port {LAST_DEVICE} {LAST}")[0],
          f"a value too long for a port, then {LAST}")
    registry.quit()
    app = App(args)
    d = app.driver
    try:
        ok, _ = d.ask("wait-window 30000", 30)
        check(ok and d.ask("ports") == (True, f"0 {FIRST}") and d.boxes() == [],
              f"the window opens with {FIRST}, read before it, selected and no box",
              d.ask("ports")[1] + " " + str(d.boxes()))
    finally:
        app.end()


def wrong_switch(args):
    """Command lines that the window does not understand: the usage in a box, status 2 after it."""
    # "--Embedding": the automation switch takes one '-' or '/'; "/x": a switch in the system's
    # form, not a file.
    for switch in ("--Embedding", "/x"):
        proc = subprocess.Popen([args.wine, args.exe, switch], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        d = Driver(args)
        try:
            ok, text = d.ask(f"wait-any-box 30000 {BOX_TITLE}", 30)
            options = ("FIRMWARE", "--port PORT", "--paced", "--no-log-file", "--version", "--help")
            check(ok and text.startswith(f"brenvik: unknown argument: {switch}\nUsage: brenvik ") and
                  all(o in text for o in options),
                  f"{switch}: a box says what is wrong, with the usage", repr(text[:200]))
            if not ok:
                continue
            check(d.ask("box-buttons") == (True, str(IDOK)) and d.ask("box-icon") == (True, "error"),
                  "an OK button and the error icon", d.ask("box-buttons")[1])
            check(d.ask("main-windows") == (True, "0") and proc.poll() is None,
                  "no window; the program waits for the box to be closed", str(proc.poll()))
            d.ask(f"answer-box {IDOK}")
            code = wait(proc, 10)
            check(code == 2, "closed, the program ends with status 2", str(code))
        finally:
            stop(proc)
            d.quit()


def screenshot(args, work, path):
    """A picture of the window in the middle of an upgrade."""
    # The image where a Windows user would keep one: C:\firmware\flight.selk.
    folder = os.path.join(args.prefix, "drive_c", "firmware")
    os.makedirs(folder, exist_ok=True)
    image = os.path.join(folder, "flight.selk")
    write_image(image, 64 * 1024)
    app = App(args, "C:\\firmware\\flight.selk")
    d = app.driver
    sim = None
    try:
        ok, why = d.ask("wait-window 30000", 30)
        if not ok:
            print("the window did not open: " + why)
            return 1
        # With --failed the board reports a failure at block 80 of 128: the picture after it.
        extra = ["--fail", "1@80"] if args.failed else []
        sim = start_sim(args, os.path.join(work, "saved.bin"), "--flash-ms", "100", *extra)
        open_port(d)
        d.ask(f"click {UPGRADE}")
        high = (d.progress() or [0, 0, 3])[2]
        if args.failed:
            if not d.wait_text(LOG_PANE, DEVICE_FAILED, 120)[0]:
                print("the board's failure did not come: " + d.text(LOG_PANE))
                return 1
        elif not d.ask(f"wait-progress {high // 3} 60000", 60)[0]:
            print("the upgrade did not get under way: " + d.text(LOG_PANE))
            return 1
        ok, rect = d.ask("screenshot-ready")
        x, y, w, h = (int(v) for v in rect.split())
        subprocess.run(["import", "-display", os.environ["DISPLAY"], "-window", "root", "-crop",
                        f"{w}x{h}+{x}+{y}", "+repage", path], check=True, timeout=60)
        print(f"wrote {path} ({w}x{h})")
        return 0
    finally:
        app.end()
        stop(sim)
        shutil.rmtree(folder, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--prefix", required=True,
                        help="the Wine prefix this test makes for itself and removes at the end")
    parser.add_argument("--prefix-script", required=True, help="scripts/wine-prefix.sh")
    parser.add_argument("--wine", required=True)
    parser.add_argument("--exe", required=True, help="brenvik.exe")
    parser.add_argument("--driver", required=True, help="window_driver.exe")
    parser.add_argument("--flash", help="brenvik-flash.exe (not needed with --screenshot)")
    parser.add_argument("--sim", required=True, help="brenvik-sim of the Linux build")
    parser.add_argument("--only", metavar="PART", action="append",
                        help="run only this part (first_run, second_run, bar_words, ...); repeatable")
    parser.add_argument("--screenshot", metavar="FILE")
    parser.add_argument("--failed", action="store_true",
                        help="with --screenshot: the picture after the board reported a failure")
    args = parser.parse_args()
    if not args.screenshot and not args.flash:
        parser.error("--flash is needed for the tests")
    args.prefix = os.path.abspath(args.prefix)  # Wine takes no other
    os.environ["WINEPREFIX"] = args.prefix
    os.environ.setdefault("WINEDEBUG", "-all")
    if not os.access(args.sim, os.X_OK):
        print(f"skipped: no Linux simulator at {args.sim} (build the default preset first)")
        return 77
    if shutil.which("Xvfb") is None:
        print("skipped: no Xvfb")
        return 77
    xvfb = Xvfb()
    work = tempfile.mkdtemp(prefix="brenvik-window-")
    # A prefix of its own, made with DISPLAY set: the desktop of a prefix is bound to the display
    # of the Wine program that started it, and one started by a console program (another test in
    # a shared prefix) has none, so that no window could be made there.
    made = subprocess.run([args.prefix_script, "create", args.prefix], capture_output=True,
                          timeout=180)
    if made.returncode != 0:
        print("cannot make the Wine prefix: " + made.stderr.decode(errors="replace")[-500:])
        subprocess.run([args.prefix_script, "remove", args.prefix], capture_output=True, timeout=60)
        xvfb.stop()
        return 1
    # No window manager runs on Xvfb: Wine's windows are its own (not managed), so that it does
    # not wait for one when a window is hidden (two seconds each time), and it draws their
    # captions and frames.
    for value in ("Managed", "Decorated"):
        subprocess.run([args.wine, "reg", "add", "HKCU\\Software\\Wine\\X11 Driver", "/v", value,
                        "/t", "REG_SZ", "/d", "N", "/f"], capture_output=True, timeout=60)
    registry_port(args, PORT_DEVICE, PORT)
    try:
        if args.screenshot:
            return screenshot(args, work, args.screenshot)
        parts = [(first_run, (args, work)), (second_run, (args, work)), (bar_words, (args, work)),
                 (close_as_it_ends, (args, work)), (refused_start, (args, work)),
                 (stalled_port, (args, work)), (without_serialcomm, (args, work)),
                 (wrong_switch, (args,))]
        for part, part_args in parts:
            if not args.only or part.__name__ in args.only:
                part(*part_args)
    finally:
        subprocess.run([args.prefix_script, "remove", args.prefix], capture_output=True, timeout=60)
        xvfb.stop()
        shutil.rmtree(work, ignore_errors=True)
    print(f"{passed} passed, {failed} failed")
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""The Windows build's serial tests, driven from the Linux side.

A pseudo-terminal can only be made here: the test makes one, links it into the Wine prefix as a
COM port ($WINEPREFIX/dosdevices/comN -> /dev/pts/M), runs the Windows program under Wine, and
plays the other end of the line on the master.

  serial   serial_probe.exe drives CSerialPort: bytes in order, writes whole, the rates set as
           seen on the pty, reopening at the other rate, COM12 by both of its names, a port in
           use, a port that is absent, a port that vanishes (reported once, no spinning).
  flash    brenvik-flash.exe: its help speaks of COM ports and says network ports are not built,
           and such a port ends with status 3; against brenvik-sim (the Linux build's): a 100 KiB
           image arrives byte for byte; a failure report of the device gives its text and
           status 6; Ctrl-C ends the run with status 130 and the port can be opened again;
           --watch flashes a COM port that appears in the registry's port list.

Prints one line per check and "N passed, N failed"; exit status 0 when all passed, 77 (skipped)
when the Linux simulator has not been built.
"""
import argparse
import os
import select
import signal
import subprocess
import sys
import tempfile
import termios
import time
import tty

passed = 0
failed = 0


def check(ok, what, detail=""):
    global passed, failed
    if ok:
        passed += 1
        print(f"ok    {what}")
    else:
        failed += 1
        print(f"FAIL  {what} {detail}")
    sys.stdout.flush()


class Pty:
    """A pseudo-terminal linked as COM<number> in the Wine prefix."""

    def __init__(self, prefix, number):
        self.master, slave = os.openpty()
        self.path = os.ttyname(slave)
        os.close(slave)
        tty.setraw(self.master)
        self.link = os.path.join(prefix, "dosdevices", f"com{number}")
        if os.path.lexists(self.link):
            os.unlink(self.link)
        os.symlink(self.path, self.link)

    def rate(self):
        return termios.tcgetattr(self.master)[5]

    def write(self, data):
        os.write(self.master, data)

    def read(self, count, timeout=10.0):
        data = b""
        end = time.monotonic() + timeout
        while len(data) < count and time.monotonic() < end:
            ready, _, _ = select.select([self.master], [], [], 0.05)
            if ready:
                data += os.read(self.master, 65536)
        return data

    def hang_up(self):
        if self.master >= 0:
            os.close(self.master)
            self.master = -1

    def close(self):
        self.hang_up()
        if os.path.lexists(self.link):
            os.unlink(self.link)


class Probe:
    def __init__(self, wine, exe):
        self.proc = subprocess.Popen([wine, exe], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True)

    def ask(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().strip()

    def rx(self, count, timeout=10.0):
        got = b""
        end = time.monotonic() + timeout
        while len(got) < count and time.monotonic() < end:
            got += bytes.fromhex(self.ask("rx")[3:])
            if len(got) < count:
                time.sleep(0.05)
        return got

    def errors(self):
        n = int(self.ask("errors").split()[1])
        return [self.proc.stdout.readline().strip() for _ in range(n)]

    def quit(self):
        try:
            self.proc.stdin.write("quit\n")
            self.proc.stdin.flush()
        except BrokenPipeError:
            pass
        return self.proc.wait(timeout=30)


def frames(count, size):
    return b"".join(bytes((k * 37 + i) & 0xFF for i in range(size)) for k in range(count))


def serial_case(args):
    a = Pty(args.prefix, 5)
    b = Pty(args.prefix, 12)
    probe = Probe(args.wine, args.probe)
    try:
        check(probe.ask("open COM5 19200") == "open 1", "COM5 opens")
        check(a.rate() == termios.B19200, "the rate set is the pty's rate (19200)")
        check(probe.ask("start") == "start 1", "the monitor starts")

        sent = bytes(range(256)) * 2
        a.write(sent)
        check(probe.rx(len(sent)) == sent, "512 received bytes are delivered one by one, in order")

        expected = frames(6, 1036)
        check(probe.ask("frames 6 1036") == "frames 1", "six largest frames queued back to back")
        got = a.read(len(expected))
        check(got == expected, "the frames leave whole and in order",
              f"({len(got)} of {len(expected)} bytes)")

        # A write while bytes keep coming in is not held up by them. (The purge before the
        # write throws away what was received and not yet read.)
        a.write(bytes(range(256)) * 8)
        check(probe.ask("send AA55040F13FF") == "send 1", "a write queued during input")
        check(a.read(6) == bytes.fromhex("AA55040F13FF"), "the write goes out during input")
        time.sleep(0.5)
        probe.ask("rx")
        a.write(b"after")
        check(probe.rx(5) == b"after", "bytes received after the write are delivered")

        answer = probe.ask("open2 COM5 19200")
        check(answer.split()[:3] in (["open", "0", "in-use"], ["open", "0", "access-denied"]),
              "a second open of a port in use is refused", answer)
        answer = probe.ask("open2 COM9 19200")
        check(answer.split()[:3] == ["open", "0", "absent"], "an absent port is refused as absent",
              answer)
        answer = probe.ask("open2 /dev/ttyS0 19200")
        check(answer.split()[:3] == ["open", "0", "not-serial"],
              "a name that is not COMn is not a serial port", answer)

        check(probe.ask("shutdown") == "shutdown", "shutdown")
        check(probe.ask("open COM5 115200") == "open 1", "reopened at 115200")
        check(a.rate() == termios.B115200, "the pty sees 115200 after the reopen")
        check(probe.ask("start") == "start 1", "the monitor starts again")
        a.write(b"\x01\x02\x03")
        check(probe.rx(3) == b"\x01\x02\x03", "bytes at the new rate are delivered")

        for name in ("COM12", r"\\.\COM12"):
            check(probe.ask(f"open2 {name} 19200") == "open 1", f"{name} opens")
            check(b.rate() == termios.B19200, f"{name} is the pty linked as com12")
            probe.ask("shutdown")  # closes both ports; COM5 is opened again below
        check(probe.ask("open COM5 19200") == "open 1" and probe.ask("start") == "start 1",
              "COM5 opened and monitored again")

        # Unplugged: the master goes away. The owner is told once, with the system's code and no
        # error box, and the monitor does not spin on it.
        a.hang_up()
        time.sleep(1.0)
        lost = probe.ask("lost").split()
        check(lost[1] == "1" and lost[2] != "0", "a vanished port is told once, with its code", " ".join(lost))
        check(probe.errors() == [], "without an error box", str(probe.errors()))
        cpu0 = int(probe.ask("cpu").split()[1])
        time.sleep(1.0)
        lost = probe.ask("lost").split()
        cpu1 = int(probe.ask("cpu").split()[1])
        check(lost[1] == "1" and probe.errors() == [], "and not again", " ".join(lost))
        check(cpu1 - cpu0 < 300, "the monitor does not spin on a vanished port",
              f"({cpu1 - cpu0} ms of CPU in 1 s)")
        check(probe.ask("shutdown") == "shutdown", "shutdown after the port vanished")

        # The port list: the registry's SERIALCOMM values, in natural order; ports of a PC's
        # own UART driver (\Device\Serial<N>) are not USB ports.
        for name, port in (("\\Device\\VCP0", "COM10"), ("\\Device\\USBSER000", "COM2"),
                           ("\\Device\\Serial7", "COM33")):
            check(probe.ask(f"regadd {name} {port}") == "regadd 1", f"registry value {name}")
        answer = probe.ask("list").split()
        ports, usb = answer[2:answer.index("|")], answer[answer.index("|") + 1:]
        check(answer[1] == "0", "the port list is read", " ".join(answer))
        check([p for p in ports if p in ("COM2", "COM10", "COM33")] == ["COM2", "COM10", "COM33"],
              "ports in natural order", " ".join(ports))
        check("COM2" in usb and "COM10" in usb and "COM33" not in usb,
              "USB ports told from the PC's own", " ".join(usb))
        check(probe.quit() == 0, "the probe ends cleanly")
    finally:
        if probe.proc.poll() is None:
            probe.proc.kill()
        a.close()
        b.close()


def start_sim(args, pty_link, save, *extra):
    if os.path.lexists(pty_link):
        os.unlink(pty_link)
    sim = subprocess.Popen([args.sim, "--once", "--save", save, "--link", pty_link, *extra],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    # The simulator prints its pty's path once the link is there.
    sim.stdout.readline()
    return sim


SERIALCOMM = "HKLM\\HARDWARE\\DEVICEMAP\\SERIALCOMM"


def registry_port(args, device, port):
    """Adds the port to the registry's port list, or with port None takes it out."""
    command = ["reg", "add", SERIALCOMM, "/v", device, "/t", "REG_SZ", "/d", port, "/f"] if port \
        else ["reg", "delete", SERIALCOMM, "/v", device, "/f"]
    return subprocess.run([args.wine, *command], capture_output=True, timeout=60).returncode


def flash_help_case(args):
    run = subprocess.run([args.wine, args.flash, "--help"], capture_output=True, text=True,
                         timeout=60)
    check(run.returncode == 0, "--help", run.stderr[-300:])
    check("COM7" in run.stdout and "default COM*" in run.stdout and "/dev/" not in run.stdout,
          "the help names COM ports, no device paths", run.stdout[-2000:])
    check("rfc2217://HOST:PORT) are not built into the Windows version" in run.stdout,
          "the help says network ports are not built")
    run = subprocess.run([args.wine, args.flash, "--port", "rfc2217://127.0.0.1:2000", args.flash],
                         capture_output=True, text=True, timeout=60)
    check(run.returncode == 3 and "not a serial port" in run.stdout + run.stderr,
          "a network port ends with status 3, not a serial port",
          f"(status {run.returncode}) " + run.stdout[-300:] + run.stderr[-300:])


def flash_case(args):
    flash_help_case(args)
    if not os.access(args.sim, os.X_OK):
        print(f"skipped: no Linux simulator at {args.sim} (build the default preset first)")
        return 77
    work = tempfile.mkdtemp(prefix="brenvik-win-")
    image = os.path.join(work, "fw.bin")
    with open(image, "wb") as f:
        f.write(os.urandom(100 * 1024))
    saved = os.path.join(work, "saved.bin")
    link = os.path.join(args.prefix, "dosdevices", "com7")

    sim = start_sim(args, link, saved)
    run = subprocess.run([args.wine, args.flash, "--port", "COM7", image], capture_output=True,
                         text=True, timeout=300)
    check(run.returncode == 0, "a 100 KiB image is flashed (status 0)",
          run.stdout[-500:] + run.stderr[-500:])
    check("升级成功!" in run.stdout, "the success text is shown in UTF-8")
    sim_status = sim.wait(timeout=30)
    with open(image, "rb") as f1:
        same = os.path.exists(saved) and open(saved, "rb").read() == f1.read()
    check(sim_status == 0 and same, "the simulator received the image byte for byte")

    sim = start_sim(args, link, saved, "--fail", "1@7")
    run = subprocess.run([args.wine, args.flash, "--port", "COM7", image], capture_output=True,
                         text=True, timeout=300)
    check(run.returncode == 6, "a device failure ends with status 6",
          f"(status {run.returncode})")
    check("flash烧写失败,固件升级已停止!" in run.stdout, "and with the device's text")
    sim.terminate()
    sim.wait(timeout=30)

    # Ctrl-C in the middle of the blocks: the run stops, closes the port and says so.
    sim = start_sim(args, link, saved, "--flash-ms", "50")
    flash = subprocess.Popen([args.wine, args.flash, "--port", "COM7", image],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    seen = ""
    end = time.monotonic() + 60
    while "IAP_ONUPDATE:3" not in seen and time.monotonic() < end:
        line = flash.stdout.readline()
        if not line:
            break
        seen += line
    flash.send_signal(signal.SIGINT)
    try:
        out, _ = flash.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        flash.kill()
        out, _ = flash.communicate()
    check(flash.returncode == 130, "Ctrl-C ends the run with status 130",
          f"(status {flash.returncode})")
    check("interrupted" in out, "and says the port was closed")
    sim.terminate()
    sim.wait(timeout=30)
    # The port was released: the next run opens it and flashes.
    small = os.path.join(work, "small.bin")
    with open(small, "wb") as f:
        f.write(os.urandom(2048))
    sim = start_sim(args, link, saved)
    run = subprocess.run([args.wine, args.flash, "--port", "COM7", small], capture_output=True,
                         text=True, timeout=120)
    check(run.returncode == 0 and sim.wait(timeout=30) == 0,
          "after Ctrl-C the port opens again and the next run flashes",
          run.stdout[-300:] + run.stderr[-300:])

    # The station: COM8 appears in the registry's port list (a pattern in another case) and is
    # flashed; the run ends after that one board.
    device = "\\Device\\BrenvikTest8"
    registry_port(args, device, None)
    link8 = os.path.join(args.prefix, "dosdevices", "com8")
    station = subprocess.Popen([args.wine, args.flash, "--watch", "--watch-glob", "com8", "--count",
                                "1", small], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True)
    try:
        waiting = station.stdout.readline()
        sim = start_sim(args, link8, saved)
        check(registry_port(args, device, "COM8") == 0, "COM8 added to the registry's list")
        out, err = station.communicate(timeout=120)
        check(station.returncode == 0 and sim.wait(timeout=30) == 0,
              "--watch flashes the COM port that appears", waiting + out[-500:] + err[-300:])
    finally:
        if station.poll() is None:
            station.kill()
        registry_port(args, device, None)
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--prefix", required=True)
    parser.add_argument("--wine", required=True)
    parser.add_argument("--probe")
    parser.add_argument("--flash")
    parser.add_argument("--sim")
    parser.add_argument("case", choices=["serial", "flash"])
    args = parser.parse_args()
    os.environ["WINEPREFIX"] = args.prefix
    os.environ.setdefault("WINEDEBUG", "-all")
    if args.case == "serial":
        serial_case(args)
    elif flash_case(args) == 77:
        return 77
    print(f"{passed} passed, {failed} failed")
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())

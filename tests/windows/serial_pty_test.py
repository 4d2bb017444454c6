#!/usr/bin/env python3
"""The Windows build's serial tests, driven from the Linux side.

A pseudo-terminal can only be made here: the test makes one, links it into the Wine prefix as a
COM port ($WINEPREFIX/dosdevices/comN -> /dev/pts/M), runs the Windows program under Wine, and
plays the other end of the line on the master.

  serial   serial_probe.exe drives CSerialPort: bytes in order, writes whole, the rates set as
           seen on the pty, reopening at the other rate, COM12 by both of its names, a port in
           use, a port that is absent, a port that vanishes (reported once, no spinning); the
           registry's port list (natural order, USB ports, a value that cannot be read).
  flash    brenvik-flash.exe: its help speaks of COM ports and of network ports; against
           brenvik-sim (the Linux build's): a 100 KiB image arrives byte for byte; a failure
           report of the device gives its text and status 6 (in a Chinese UI language too,
           with the flasher's hint in Chinese); Ctrl-C ends the run with status 130
           and the port can be opened again; --watch flashes a COM port that appears in the
           registry's port list; a port present at its start waits for a replug, and a board
           that stays plugged in is flashed once; each upgrade leaves its record in the JSON
           Lines file next to the log file (%LOCALAPPDATA%\\brenvik\\records.jsonl), a failed
           one too, and in the file of --records-file.
  network  rfc2217://127.0.0.1:PORT through Debian's ser2net on loopback (a configuration of its
           own, a free port): serial_probe.exe drives CSerialPort on it (bytes both ways, the
           rate set on the server's pty and changed in place on the same connection, a stopped
           server told once as a lost line, a write not held back behind a backlog that a slow
           owner has still to handle); brenvik-flash.exe flashes brenvik-sim byte for byte
           over one connection, a stopped server mid-run ends with status 7, nothing listening
           with status 3 and the server hint, a malformed name with status 3 and the usage, one
           port named twice (two spellings) with status 2.

Prints one line per check and "N passed, N failed"; exit status 0 when all passed, 77 (skipped)
when the Linux simulator (or ser2net, for network) is missing.
"""
import argparse
import fcntl
import glob
import hashlib
import json
import os
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import tty

from stalled_line import StalledLine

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

    def fill(self):
        """Writes to the terminal side until the pty holds no more; returns the descriptor,
        still open."""
        fd = os.open(self.path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        # Raw, as the port sets it: output processing would stop taking bytes before the pty
        # is full. The pty moves what it holds on a little later, which makes room again: full
        # only once even one byte has found none for a while.
        tty.setraw(fd)
        refused = 0
        while refused < 5:
            try:
                os.write(fd, b"Z" * (4096 if refused == 0 else 1))
                refused = 0
            except BlockingIOError:
                refused += 1
                time.sleep(0.02)
        return fd

    def unread(self):
        """Bytes written on the terminal side and not yet read here."""
        return struct.unpack("i", fcntl.ioctl(self.master, termios.FIONREAD, b"\0\0\0\0"))[0]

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

        # A burst is read as the port holds it, several reads' worth (a read takes 4 KiB at
        # most), and handed over in order.
        burst = bytes((i * 7 + (i >> 8)) & 0xFF for i in range(10000))
        a.write(burst)
        got = probe.rx(len(burst), timeout=30.0)
        check(got == burst, "a 10000-byte burst is delivered one by one, in order", f"({len(got)} bytes)")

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

        # The board asks for block 1 as soon as the first copy of the information has come,
        # while the owner pauses before the second copy and handles nothing: the monitor has
        # read the request's first byte and waits to hand it over, the rest still in the port,
        # when the second copy is queued, and it writes first. Kept when the owner answers each
        # request as it comes; purged with the write otherwise.
        request = bytes.fromhex("AA550700C10100C9FF")
        info = bytes.fromhex("AA550800400200014BFF")
        for keep, expected, what in (("1", request, "kept"), ("0", request[:1], "purged")):
            check(probe.ask(f"keep {keep}") == f"keep {keep}", f"keep {keep}")
            probe.ask("rx")
            asked = []

            def board():
                if a.read(len(info)) == info:
                    # The rest a little later, as a line delivers it: the monitor has the first
                    # byte to hand over by then.
                    a.write(request[:1])
                    time.sleep(0.1)
                    a.write(request[1:])
                    asked.append(True)

            t = threading.Thread(target=board)
            t.start()
            check(probe.ask(f"pair 300 {info.hex()}") == "pair 1", "the information queued twice")
            t.join()
            second = a.read(len(info))
            check(asked == [True] and second == info, "both copies go out whole",
                  f"({second.hex()})")
            time.sleep(0.5)
            got = bytes.fromhex(probe.ask("rx")[3:])
            check(got == expected, f"a request that came between them is {what} by the write",
                  f"({got.hex()})")
        probe.ask("keep 0")

        # An owner that answers each request as it comes: its monitor waits by a pending one-byte
        # read, not by WaitCommEvent. The same deliveries, whole and in order; a write goes out
        # while the read is pending; the early request is kept; a silent line costs no CPU.
        check(probe.ask("shutdown") == "shutdown" and probe.ask("keep 1") == "keep 1" and
              probe.ask("open COM5 115200") == "open 1" and probe.ask("start") == "start 1",
              "COM5 monitored by a pending read")
        a.write(sent)
        check(probe.rx(len(sent)) == sent, "by a read: 512 bytes delivered in order")
        a.write(burst)
        got = probe.rx(len(burst), timeout=30.0)
        check(got == burst, "by a read: a 10000-byte burst delivered in order", f"({len(got)} bytes)")
        a.write(bytes(range(256)) * 8)
        check(probe.ask("send AA55040F13FF") == "send 1", "by a read: a write queued during input")
        check(a.read(6) == bytes.fromhex("AA55040F13FF"), "by a read: the write goes out during input")
        got = probe.rx(2048)
        check(got == bytes(range(256)) * 8, "by a read: and the input around it is all delivered",
              f"({len(got)} bytes)")
        asked = []
        t = threading.Thread(target=lambda: asked.append(a.read(len(info)) == info and
                                                         a.write(request) is None))
        t.start()
        check(probe.ask(f"pair 300 {info.hex()}") == "pair 1", "by a read: the information queued twice")
        t.join()
        second = a.read(len(info))
        time.sleep(0.3)
        got = bytes.fromhex(probe.ask("rx")[3:])
        check(asked == [True] and second == info and got == request,
              "by a read: a request between the two copies is delivered whole", f"({got.hex()})")
        cpu0 = int(probe.ask("cpu").split()[1])
        time.sleep(3.0)
        cpu1 = int(probe.ask("cpu").split()[1])
        check(cpu1 - cpu0 < 300 and probe.ask("rx") == "rx" and probe.errors() == [],
              "by a read: a silent line costs no CPU, delivers nothing and reports nothing",
              f"({cpu1 - cpu0} ms of CPU in 3 s)")
        check(probe.ask("shutdown") == "shutdown" and probe.ask("keep 0") == "keep 0" and
              probe.ask("open COM5 19200") == "open 1" and probe.ask("start") == "start 1",
              "COM5 monitored by WaitCommEvent again")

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
        # error box, and the monitor does not spin on it; by either monitor (the second on a
        # pty of its own, COM15).
        d = Pty(args.prefix, 15)
        for port, pty, keep in (("COM5", a, "0"), ("COM15", d, "1")):
            if keep == "1":
                check(probe.ask("keep 1") == "keep 1" and probe.ask(f"open {port} 115200") == "open 1"
                      and probe.ask("start") == "start 1", f"{port} monitored by a pending read")
            losses = int(probe.ask("lost").split()[1])
            pty.hang_up()
            time.sleep(1.0)
            lost = probe.ask("lost").split()
            check(int(lost[1]) == losses + 1 and lost[2] != "0",
                  f"{port}: a vanished port is told once, with its code", " ".join(lost))
            check(probe.errors() == [], f"{port}: without an error box", str(probe.errors()))
            cpu0 = int(probe.ask("cpu").split()[1])
            time.sleep(1.0)
            lost = probe.ask("lost").split()
            cpu1 = int(probe.ask("cpu").split()[1])
            check(int(lost[1]) == losses + 1 and probe.errors() == [], f"{port}: and not again",
                  " ".join(lost))
            check(cpu1 - cpu0 < 300, f"{port}: the monitor does not spin on a vanished port",
                  f"({cpu1 - cpu0} ms of CPU in 1 s)")
            check(probe.ask("shutdown") == "shutdown", f"{port}: shutdown after the port vanished")
        probe.ask("keep 0")
        d.close()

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
        # A value that cannot be read (data too long for a port's name) ends the list with the
        # registry's code, ERROR_MORE_DATA; the ports read before it stay. Wine gives the values
        # in the order of their names: \Device\Serial7 before it, USBSER000 and VCP0 after.
        check(probe.ask(f"regadd \\Device\\TooLong {'X' * 300}") == "regadd 1",
              "a value too long for a port's name")
        answer = probe.ask("list").split()
        ports = answer[2:answer.index("|")]
        check(answer[1] == "234" and "COM33" in ports and "COM2" not in ports and "COM10" not in ports,
              "the list ends there, the ports before it kept", " ".join(answer))
        check(probe.ask("regdel \\Device\\TooLong") == "regdel 1", "the value taken out again")
        answer = probe.ask("list").split()
        check(answer[1] == "0" and {"COM2", "COM10", "COM33"} <= set(answer[2:]),
              "then the whole list is read again", " ".join(answer))

        # A line that takes nothing: the terminal side written to beside the port until the pty
        # holds no more, its master never read. A write ends when its time is up, 1000 ms per
        # byte plus 1000 ms, and not before: the line stopped taking data and is given up as
        # lost, once, with ERROR_TIMEOUT and no error box. A close while a write waits returns
        # at once. By either monitor, each on a pty of its own.
        for number, keep in ((14, "0"), (16, "1")):
            port = f"COM{number}"
            before = len(probe.errors())
            # A write that waits for room, cut short by the close.
            c = Pty(args.prefix, number)
            filler = c.fill()
            check(probe.ask(f"keep {keep}") == f"keep {keep}" and
                  probe.ask(f"open {port} 115200") == "open 1" and probe.ask("start") == "start 1",
                  f"{port} opened and monitored (keep {keep})")
            os.close(filler)
            time.sleep(0.2)
            c.read(65536, timeout=0.5)  # room again, then frames the pty cannot hold all
            check(probe.ask("frames 100 1036") == "frames 1", f"{port}: 100 largest frames queued")
            time.sleep(0.5)
            check(0 < c.unread() < 100 * 1036, f"{port}: the write waits for room",
                  f"({c.unread()} bytes taken)")
            start = time.monotonic()
            check(probe.ask("shutdown") == "shutdown", f"{port}: shutdown while the write waits")
            took = time.monotonic() - start
            check(took < 3, f"{port}: returns at once", f"({took:.2f} s)")
            check(len(probe.errors()) == before, f"{port}: a write cut short by the close is not an error")
            c.close()

            # A write that never finds room.
            c = Pty(args.prefix, number)
            filler = c.fill()
            check(filler >= 0 and c.unread() > 0, f"{port}: a pty that takes nothing more")
            check(probe.ask(f"open {port} 115200") == "open 1" and probe.ask("start") == "start 1",
                  f"{port} opened and monitored again")
            losses = int(probe.ask("lost").split()[1])
            start = time.monotonic()
            check(probe.ask("send AA55040F13FF") == "send 1", f"{port}: six bytes queued")
            lost = probe.ask("lost").split()
            while int(lost[1]) == losses and not probe.errors()[before:] and time.monotonic() - start < 15:
                time.sleep(0.05)
                lost = probe.ask("lost").split()
            took = time.monotonic() - start
            check(int(lost[1]) == losses + 1 and lost[2] == "1460" and 6.8 <= took <= 8.5,
                  f"{port}: the line is given up when the write's 7 s are up, with ERROR_TIMEOUT",
                  f"({took:.2f} s, {' '.join(lost)}, {probe.errors()[before:]})")
            check(probe.errors()[before:] == [], f"{port}: without an error box", str(probe.errors()[before:]))
            start = time.monotonic()
            check(probe.ask("shutdown") == "shutdown" and time.monotonic() - start < 3,
                  f"{port}: and the port closes at once")
            os.close(filler)
            c.close()
        probe.ask("keep 0")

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


def free_port():
    """A loopback port that nothing listens on now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Ser2net:
    """Debian's ser2net serving `device` as rfc2217://127.0.0.1:<port>, with a configuration of
    its own in a temporary directory, in the foreground; stopped with SIGKILL."""

    def __init__(self, device):
        self.dir = tempfile.mkdtemp(prefix="brenvik-ser2net-")
        self.port = free_port()
        self.url = f"rfc2217://127.0.0.1:{self.port}"
        config = os.path.join(self.dir, "ser2net.yaml")
        with open(config, "w") as f:
            f.write("%YAML 1.1\n---\nconnection: &board\n"
                    f"    accepter: telnet(rfc2217),tcp(nodelay),127.0.0.1,{self.port}\n"
                    f"    connector: serialdev,{device},19200n81,local\n"
                    "    options:\n      kickolduser: true\n      chardelay: false\n"
                    "      mdns: false\n")
        self.proc = subprocess.Popen(["ser2net", "-n", "-d", "-c", config, "-P",
                                      os.path.join(self.dir, "ser2net.pid")],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        end = time.monotonic() + 10
        while time.monotonic() < end and not self.listening():
            time.sleep(0.02)

    def listening(self):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            return s.connect_ex(("127.0.0.1", self.port)) == 0

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=30)

    def close(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


class CountingRelay:
    """Passes connections on to `port` on 127.0.0.1 and counts them (a thread of this script):
    the flasher must change the rate in place on its one connection."""

    def __init__(self, port):
        self.target = port
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.url = f"rfc2217://127.0.0.1:{self.listener.getsockname()[1]}"
        self.accepted = 0
        self.running = True
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        pairs = []
        while self.running:
            socks = [self.listener] + [s for p in pairs for s in p]
            ready, _, _ = select.select(socks, [], [], 0.2)
            for s in ready:
                if s is self.listener:
                    client, _ = s.accept()
                    pairs.append((client, socket.create_connection(("127.0.0.1", self.target))))
                    self.accepted += 1
                    continue
                pair = next((p for p in pairs if s in p), None)
                if pair is None:
                    continue  # closed earlier in this round
                other = pair[1] if s is pair[0] else pair[0]
                try:
                    data = s.recv(65536)
                    if data:
                        other.sendall(data)
                except OSError:
                    data = b""
                if not data:
                    pair[0].close()
                    pair[1].close()
                    pairs.remove(pair)
        for pair in pairs:
            pair[0].close()
            pair[1].close()
        self.listener.close()

    def close(self):
        self.running = False
        self.thread.join(timeout=10)


def flash_help_case(args):
    run = subprocess.run([args.wine, args.flash, "--help"], capture_output=True, text=True,
                         timeout=60)
    check(run.returncode == 0, "--help", run.stderr[-300:])
    check("COM7" in run.stdout and "default COM*" in run.stdout and "/dev/" not in run.stdout,
          "the help names COM ports, no device paths", run.stdout[-2000:])
    check("rfc2217://HOST:PORT" in run.stdout and "not built" not in run.stdout,
          "the help names network ports", run.stdout[:1500])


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

    records_case(args, work, link, image, saved)

    # A board that asks for block 1 as soon as the first copy of the information has come, at
    # the line's own pace: the request arrives in the 3 ms before the second copy, and is
    # answered without the board asking again.
    sim = start_sim(args, link, saved, "--settle-ms", "0", "--line-rate")
    small = os.path.join(work, "small.bin")
    with open(small, "wb") as f:
        f.write(os.urandom(4096))
    run = subprocess.run([args.wine, args.flash, "--port", "COM7", small], capture_output=True,
                         text=True, timeout=120)
    _, summary = sim.communicate(timeout=30)
    check(run.returncode == 0 and sim.returncode == 0, "a board that asks at once is flashed",
          run.stdout[-300:] + run.stderr[-300:])
    check("duplicate info:   1" in summary and "repeats:          0" in summary,
          "its request between the two copies of the information is answered, not asked again",
          summary)

    # A port whose line stops taking data: its terminal side kept full by a writer beside it,
    # its master never read. The upgrade ends as a communication fault when a write's time-out
    # is up, with the words for it, not at the no-answer limit.
    stalled = StalledLine(args.prefix, 17)
    try:
        run = subprocess.run([args.wine, args.flash, "--no-log-file", "--port", "COM17", small],
                             capture_output=True, text=True, timeout=120)
    finally:
        stalled.close()
    check(run.returncode == 7 and "串口不接收数据(发送超时)，升级失败" in run.stdout and
          "the port stopped taking data" in run.stderr and "无响应" not in run.stdout,
          "a port that stops taking data ends the upgrade as a communication fault, said so",
          f"(status {run.returncode}) " + run.stdout[-300:] + run.stderr[-300:])

    sim = start_sim(args, link, saved, "--fail", "1@7")
    run = subprocess.run([args.wine, args.flash, "--port", "COM7", image], capture_output=True,
                         text=True, timeout=300)
    check(run.returncode == 6, "a device failure ends with status 6",
          f"(status {run.returncode})")
    check("flash烧写失败,固件升级已停止!" in run.stdout, "and with the device's text")
    sim.terminate()
    sim.wait(timeout=30)

    # A Chinese UI language (Wine's, from LANG; scripts/setup.sh generates zh_CN.UTF-8): the
    # flasher's own hint is Chinese, the device's text the same as in English.
    chinese = {k: v for k, v in os.environ.items() if k not in ("LC_ALL", "LC_MESSAGES", "LANGUAGE")}
    chinese["LANG"] = "zh_CN.UTF-8"
    sim = start_sim(args, link, saved, "--fail", "1@2")
    run = subprocess.run([args.wine, args.flash, "--port", "COM7", image], capture_output=True,
                         encoding="utf-8", errors="replace", timeout=300, env=chinese)
    check(run.returncode == 6 and "flash烧写失败,固件升级已停止!" in run.stdout,
          "in Chinese: a device failure ends with status 6 and the device's text",
          f"(status {run.returncode}) " + run.stdout[-300:])
    check("飞控报告了失败(见上一行);请重新升级,若再次失败请检查固件文件" in run.stderr,
          "in Chinese: the flasher's hint is Chinese", run.stderr[-500:])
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

    # A board already plugged in when the station starts waits for a replug; plugged in again it
    # is flashed once, and not again while it stays.
    station_case(args, work, small, device, link8)
    return 0


def read_records(path):
    """The records of a JSON Lines file, each line a JSON object; none when there is no file."""
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


def records_case(args, work, link, image, saved):
    """Each upgrade of brenvik-flash.exe leaves one record, in the JSON Lines file of the
    Windows build: by default next to the log file under %LOCALAPPDATA%, or in --records-file's."""
    # The prefix's own user directory holds %LOCALAPPDATA%.
    found = glob.glob(os.path.join(args.prefix, "drive_c", "users", "*", "AppData", "Local"))
    default = [os.path.join(d, "brenvik", "records.jsonl") for d in found]
    check(len(default) == 1, "the prefix has one user's %LOCALAPPDATA%", str(found))
    if len(default) != 1:
        return
    default = default[0]
    with open(image, "rb") as f:
        data = f.read()
    sha = hashlib.sha256(data).hexdigest()

    # The default file: the 100 KiB image flashed above is in it, with its fields.
    records = read_records(default)
    mine = [r for r in records if r.get("image_sha256") == sha and r.get("port") == "COM7"]
    check(len(mine) == 1, "the upgrade is recorded once in %LOCALAPPDATA%\\brenvik\\records.jsonl",
          f"{len(mine)} of {len(records)} records")
    if mine:
        r = mine[0]
        check(r.get("outcome") == "flashed" and r.get("exit_status") == 0 and r.get("front_end") == "flasher"
              and r.get("image_name") == "fw.bin" and r.get("image_size") == len(data)
              and r.get("image_blocks") == (len(data) + 511) // 512 and r.get("blocks_sent") == r.get("image_blocks")
              and r.get("machine") and len(r.get("id", "")) == 36 and r.get("attempts") == 1,
              "its record has the outcome, the image, the machine and an id", json.dumps(r))

    # --records-file, a board serial, and a failure that is recorded too.
    mine_file = os.path.join(work, "records.jsonl")
    sim = start_sim(args, link, saved)
    run = subprocess.run([args.wine, args.flash, "--port", "COM7", "--records-file", mine_file,
                          "--board-serial", "飞控-0042", "--json", image], capture_output=True,
                         text=True, timeout=300)
    sim.wait(timeout=30)
    ended = [json.loads(line) for line in run.stdout.splitlines() if '"event":"ended"' in line]
    sim = start_sim(args, link, saved, "--fail", "1@2")
    failed_run = subprocess.run([args.wine, args.flash, "--port", "COM7", "--records-file", mine_file, image],
                                capture_output=True, text=True, timeout=300)
    sim.wait(timeout=30)
    records = read_records(mine_file)
    check(run.returncode == 0 and failed_run.returncode == 6 and len(records) == 2,
          "--records-file: both upgrades, the failed one too, in the named file",
          f"status {run.returncode}, {failed_run.returncode}; {len(records)} records " + run.stderr[-300:])
    if len(records) == 2 and ended:
        good, bad = records
        check(good.get("board_serial") == "飞控-0042" and good.get("id") == ended[0].get("record_id")
              and good.get("outcome") == "flashed",
              "the record has the board's serial and the id --json gave the board", json.dumps(good))
        check(bad.get("outcome") == "device failure" and bad.get("exit_status") == 6
              and bad.get("reason") and bad.get("reason") in failed_run.stdout + failed_run.stderr,
              "the failed upgrade's record has its outcome, status and the reason the flasher said",
              json.dumps(bad, ensure_ascii=False))


def station_case(args, work, image, device, link):
    saved = os.path.join(work, "station.bin")
    if os.path.lexists(link):
        os.unlink(link)
    board = subprocess.Popen([args.sim, "--save", saved, "--link", link],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    board.stdout.readline()
    registry_port(args, device, "COM8")
    station = subprocess.Popen([args.wine, args.flash, "--watch", "--watch-glob", "COM8", image],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    out = err = ""
    try:
        station.stdout.readline()  # waiting for boards
        time.sleep(3)  # a dozen looks of the station
        check(not os.path.exists(saved), "a COM port present at the start is left alone")
        registry_port(args, device, None)  # unplugged ...
        time.sleep(1)
        registry_port(args, device, "COM8")  # ... and plugged in again
        end = time.monotonic() + 60
        while not os.path.exists(saved) and time.monotonic() < end:
            time.sleep(0.2)
        time.sleep(4)  # the board stays: the station must not start on it again
        with open(image, "rb") as f:
            check(os.path.exists(saved) and open(saved, "rb").read() == f.read(),
                  "plugged in again, it is flashed byte for byte")
        station.send_signal(signal.SIGINT)
        out, err = station.communicate(timeout=30)
        check(station.returncode == 0, "the station stopped while idle ends with status 0",
              f"(status {station.returncode}) " + out[-300:] + err[-300:])
    finally:
        if station.poll() is None:
            station.kill()
        board.terminate()
        _, board_err = board.communicate(timeout=30)
        registry_port(args, device, None)
    images = [line.split()[-1] for line in board_err.splitlines() if line.startswith("whole images:")]
    check(images == ["1"], "the board that stays plugged in is flashed once", f"{images} {out[-300:]}")


def network_case(args):
    if shutil.which("ser2net") is None:
        print("skipped: no ser2net (Debian's package ser2net)")
        return 77
    if not os.access(args.sim, os.X_OK):
        print(f"skipped: no Linux simulator at {args.sim} (build the default preset first)")
        return 77
    work = tempfile.mkdtemp(prefix="brenvik-win-net-")

    # CSerialPort, as the window uses it, on a pty of ours behind ser2net and a counting relay.
    line = Pty(args.prefix, 21)
    server = Ser2net(line.path)
    relay = CountingRelay(server.port)
    probe = Probe(args.wine, args.probe)
    try:
        check(server.listening(), "ser2net listens on 127.0.0.1")
        check(probe.ask(f"open {relay.url} 19200") == "open 1", "a network port opens")
        check(probe.ask("start") == "start 1", "its monitor starts")
        sent = bytes(range(256)) * 2
        line.write(sent)
        check(probe.rx(len(sent)) == sent, "512 received bytes (0xFF among them) arrive in order")
        expected = frames(6, 1036)
        check(probe.ask("frames 6 1036") == "frames 1", "six largest frames queued")
        got = line.read(len(expected))
        check(got == expected, "the frames reach the server's line whole and in order",
              f"({len(got)} of {len(expected)} bytes)")
        # The flasher's switch of rate: the monitor stopped, the port opened again.
        check(probe.ask("stop") == "stop", "the monitor stops, the port stays open")
        check(probe.ask(f"open {relay.url} 115200") == "open 1", "reopened at 115200")
        check(line.rate() == termios.B115200, "the server's line is at 115200 after the reopen")
        check(relay.accepted == 1, "the rate changed in place, on the one connection",
              f"({relay.accepted} connections)")
        check(probe.ask("start") == "start 1", "the monitor starts again")
        line.write(b"\x01\xff\x03")
        check(probe.rx(3) == b"\x01\xff\x03", "bytes at the new rate arrive")
        # An owner slower than the line (2 ms a byte): a write is not held back behind the
        # received bytes that wait for it; it reaches the line while most are still waiting.
        check(probe.ask("slow 2") == "slow 2", "the owner now handles a byte in 2 ms")
        backlog = bytes(3000)
        line.write(backlog)
        end = time.monotonic() + 10
        while int(probe.ask("count").split()[1]) == 0 and time.monotonic() < end:
            time.sleep(0.01)
        query = bytes.fromhex("AA5505004E53FF")
        check(probe.ask("send " + query.hex().upper()) == "send 1", "a frame queued during the backlog")
        got = line.read(len(query), timeout=15)
        handled = int(probe.ask("count").split()[1])
        check(got == query and handled < len(backlog),
              "the frame goes out before the backlog has been handled",
              f"({got.hex()}; {handled} of {len(backlog)} bytes handled first)")
        # (The write purges what is still waiting, as on a COM port.)
        probe.ask("slow 0")
        probe.rx(len(backlog), timeout=2.0)

        # The server goes away: the owner is told once that the line was lost, no error box,
        # and the monitor does not spin.
        server.stop()
        time.sleep(1.0)
        lost = probe.ask("lost").split()
        check(lost[1] == "1", "a stopped server is a lost line, told once", " ".join(lost))
        check(probe.errors() == [], "without an error box")
        cpu0 = int(probe.ask("cpu").split()[1])
        time.sleep(1.0)
        cpu1 = int(probe.ask("cpu").split()[1])
        check(probe.ask("lost").split()[1] == "1", "and not again")
        check(cpu1 - cpu0 < 300, "the monitor does not spin on a lost connection",
              f"({cpu1 - cpu0} ms of CPU in 1 s)")
        check(probe.ask("shutdown") == "shutdown", "shutdown after the loss")
        answer = probe.ask(f"open2 rfc2217://127.0.0.1:{free_port()} 19200").split()
        check(answer[:3] == ["open", "0", "unreachable"], "nothing listening: unreachable",
              " ".join(answer))
        check(probe.quit() == 0, "the probe ends cleanly")
    finally:
        if probe.proc.poll() is None:
            probe.proc.kill()
        relay.close()
        server.close()
        line.close()

    # brenvik-flash.exe against brenvik-sim behind ser2net. The image is full of 0xFF, which
    # the connection doubles; the simulator takes bytes at the wrong rate as garbage, so a whole
    # image also shows the rate switch crossed.
    image = os.path.join(work, "fw.bin")
    data = bytearray(os.urandom(100 * 1024))
    data[::3] = b"\xff" * len(data[::3])
    with open(image, "wb") as f:
        f.write(data)
    saved = os.path.join(work, "saved.bin")
    link = os.path.join(work, "board")
    sim = start_sim(args, link, saved)
    server = Ser2net(link)
    relay = CountingRelay(server.port)
    try:
        run = subprocess.run([args.wine, args.flash, "--port", relay.url, image],
                             capture_output=True, text=True, timeout=300)
        check(run.returncode == 0 and f"port {relay.url} open" in run.stdout,
              "a 100 KiB image is flashed over the network (status 0)",
              f"(status {run.returncode}) " + run.stdout[-500:] + run.stderr[-500:])
        sim_status = sim.wait(timeout=30)
        same = os.path.exists(saved) and open(saved, "rb").read() == bytes(data)
        check(sim_status == 0 and same, "the simulator received the image byte for byte")
        check(relay.accepted == 1, "over one connection", f"({relay.accepted} connections)")
    finally:
        if sim.poll() is None:
            sim.kill()
        relay.close()
        server.close()

    # The server stops half-way: the port vanished, status 7.
    sim = start_sim(args, link, saved, "--flash-ms", "20")
    server = Ser2net(link)
    try:
        flash = subprocess.Popen([args.wine, args.flash, "--port", server.url, image],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        seen = ""
        end = time.monotonic() + 60
        while "IAP_ONUPDATE:3" not in seen and time.monotonic() < end:
            out = flash.stdout.readline()
            if not out:
                break
            seen += out
        server.stop()
        try:
            out, err = flash.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            flash.kill()
            out, err = flash.communicate()
        check("IAP_ONUPDATE:3" in seen and flash.returncode == 7,
              "a server stopped mid-run ends it with status 7",
              f"(status {flash.returncode}) " + (seen + out)[-500:] + err[-300:])
        check("串口已断开，升级失败，请检查端口连接情况!" in out, "and says the port is gone")
    finally:
        if sim.poll() is None:
            sim.kill()
            sim.wait(timeout=30)
        server.close()

    # Nothing listening, and a name that is not a network port's.
    nobody = f"rfc2217://127.0.0.1:{free_port()}"
    run = subprocess.run([args.wine, args.flash, "--port", nobody, image], capture_output=True,
                         text=True, timeout=60)
    text = run.stdout + run.stderr
    check(run.returncode == 3 and "refused" in text.lower() and "ser2net" in run.stderr,
          "nothing listening: status 3, refused, with the server hint",
          f"(status {run.returncode}) " + text[-500:])
    run = subprocess.run([args.wine, args.flash, "--port", "rfc2217://127.0.0.1:99999", image],
                         capture_output=True, text=True, timeout=60)
    check(run.returncode == 3 and "a network port is named rfc2217://HOST:PORT" in run.stderr,
          "a malformed name: status 3 and how a network port is named",
          f"(status {run.returncode}) " + run.stderr[-300:])
    run = subprocess.run([args.wine, args.flash, "--port", "rfc2217://LocalHost:4001", "--port",
                          "rfc2217://localhost:04001", image], capture_output=True, text=True,
                         timeout=60)
    check(run.returncode == 2, "one network port named twice is a wrong argument",
          f"(status {run.returncode}) " + run.stderr[-300:])
    shutil.rmtree(work, ignore_errors=True)
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--prefix", required=True)
    parser.add_argument("--wine", required=True)
    parser.add_argument("--probe")
    parser.add_argument("--flash")
    parser.add_argument("--sim")
    parser.add_argument("case", choices=["serial", "flash", "network"])
    args = parser.parse_args()
    os.environ["WINEPREFIX"] = args.prefix
    os.environ.setdefault("WINEDEBUG", "-all")
    if args.case == "serial":
        serial_case(args)
    elif (flash_case if args.case == "flash" else network_case)(args) == 77:
        return 77
    print(f"{passed} passed, {failed} failed")
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())

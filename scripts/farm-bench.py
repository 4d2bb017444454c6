#!/usr/bin/env python3
"""The farm station at scale: one board on one bench machine against 16 boards on 4, each
machine in network namespaces of its own (tests/farm/farm.py), the station under /usr/bin/time -v.

usage: scripts/farm-bench.py [ROUNDS] [IMAGE_BYTES]     (root; uses build/default)

For each layout and round it prints the wall time from the bench machines' ser2net start to the
station's end (discovery included), the station's CPU time (user + system), its peak resident
memory, and its most threads seen (sampled every 20 ms from /proc). Every board's image is
compared with the file. Not part of the tests.
"""
import os
import re
import signal
import subprocess
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
top = os.path.dirname(here)
sys.path.insert(0, os.path.join(top, "tests", "farm"))
import farm  # noqa: E402

FLASH = os.path.join(top, "build", "default", "cli", "brenvik-flash")
SIM = os.path.join(top, "build", "default", "sim", "brenvik-sim")


def threads_of(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            return int(re.search(r"^Threads:\s+(\d+)", f.read(), re.M).group(1))
    except (OSError, AttributeError):
        return 0


def child_of(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            kids = f.read().split()
        return int(kids[0]) if kids else None
    except OSError:
        return None


def run(machines, per_machine, size):
    f = farm.Farm(SIM)
    try:
        image = os.path.join(f.dir, "fw.selk")
        with open(image, "wb") as out:
            out.write(os.urandom(size))
        station = f.machine("station")
        benches = [f.machine("bench%d" % (n + 1)) for n in range(machines)]
        saved = [b.board("%s-%d" % (b.name, k), 4001 + k) for b in benches for k in range(per_machine)]
        for m in [station] + benches:
            m.wait_avahi()
        timing = os.path.join(f.dir, "time.txt")
        proc = station.run(["/usr/bin/time", "-v", "-o", timing, FLASH, "--watch-network", "--quiet", "--no-log-file",
                            "--count", str(len(saved)), image], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           text=True)
        begun = time.monotonic()
        for b in benches:
            b.start_ser2net()
        most = 0
        while proc.poll() is None:
            station_pid = child_of(proc.pid)
            if station_pid:
                most = max(most, threads_of(station_pid))
            time.sleep(0.02)
        wall = time.monotonic() - begun
        out, err = proc.communicate()
        with open(timing) as t:
            text = t.read()
        user = float(re.search(r"User time \(seconds\): ([\d.]+)", text).group(1))
        system = float(re.search(r"System time \(seconds\): ([\d.]+)", text).group(1))
        rss = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", text).group(1))
        with open(image, "rb") as i:
            want = i.read()
        same = sum(1 for p in saved if os.path.exists(p) and open(p, "rb").read() == want)
        return {"status": proc.returncode, "wall": wall, "cpu": user + system, "rss": rss, "threads": most,
                "same": same, "boards": len(saved), "err": err}
    finally:
        f.close()


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    size = int(sys.argv[2]) if len(sys.argv) > 2 else 65536
    farm.check_available()
    # A stop still ends every process of the farm (the finally of run()).
    signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(130))
    signal.signal(signal.SIGINT, lambda signum, frame: sys.exit(130))
    print("| layout | round | status | boards identical | wall s | CPU s | peak RSS KiB | most threads |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|")
    for r in range(rounds):
        for machines, per in ((1, 1), (4, 4)):
            x = run(machines, per, size)
            print("| %d x %d | %d | %d | %d/%d | %.2f | %.2f | %d | %d |" % (
                machines, per, r + 1, x["status"], x["same"], x["boards"], x["wall"], x["cpu"], x["rss"],
                x["threads"]), flush=True)
            if x["status"] != 0:
                print(x["err"][-2000:], file=sys.stderr)


if __name__ == "__main__":
    main()

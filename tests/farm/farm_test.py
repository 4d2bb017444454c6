#!/usr/bin/env python3
"""The farm station (brenvik-flash --watch-network) against bench machines in namespaces.

usage: farm_test.py CASE --flash BRENVIK_FLASH --sim BRENVIK_SIM --schema SCHEMA --validator PY

CASE is one of: one_board, two_machines, board_goes_away, other_kinds, no_daemon, announced_again,
count_counts_boards, next_on_stdin, two_stations, bench_daemon_restarted, partition_5s. Exits 0 on success, 1 on a
failure, 77 (skipped) where namespaces, veth pairs or the daemons are not available. Prints what
it measured: the time from ser2net's start to each board's start (discovery), and the case's
time with set-up and tear-down. BRENVIK_FARM_KEEP=1 keeps the daemons' logs and the records;
BRENVIK_FARM_TRACE=1 makes the simulators trace every frame into their logs.
"""
import argparse
import datetime
import json
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import farm  # noqa: E402

# A whole case, set-up and tear-down included, took 9 to 10 s here; the limit is six times that.
CASE_LIMIT_S = 60
# With both daemons running, a board announced was started 0.8 to 1.0 s after its ser2net started
# (avahi's probing of the service name, then the station's 250 ms look); ten times that.
DISCOVERY_LIMIT_S = 10


class TimeLimit(Exception):
    pass


def on_alarm(signum, frame):
    raise TimeLimit("the case took longer than %d s" % CASE_LIMIT_S)


def on_stop(signum, frame):
    raise TimeLimit("stopped by signal %d" % signum)


def firmware(path, size):
    with open(path, "wb") as f:
        f.write(os.urandom(size))
    with open(path, "rb") as f:
        return f.read()


def records(text):
    return [json.loads(line) for line in text.splitlines() if line.strip()]


def wall(record):
    return datetime.datetime.strptime(record["time"], "%Y-%m-%dT%H:%M:%S.%fZ").replace(
        tzinfo=datetime.timezone.utc).timestamp()


class Case:
    def __init__(self, args, f):
        self.args = args
        self.farm = f
        self.image_path = os.path.join(f.dir, "fw.selk")
        self.image = firmware(self.image_path, 16 * 1024)
        self.log_path = os.path.join(f.dir, "station.log")

    def station(self, machine, extra, **kwargs):
        argv = [self.args.flash, "--watch-network", "--json", "--log-file", self.log_path] + extra + [self.image_path]
        self.out_path = os.path.join(self.farm.dir, machine.name + "-station.jsonl")
        self.err_path = os.path.join(self.farm.dir, machine.name + "-station.err")
        with open(self.out_path, "w") as out, open(self.err_path, "w") as err:
            return machine.run(argv, stdout=out, stderr=err, **kwargs)

    def errors(self):
        with open(self.err_path, encoding="utf-8") as f:
            return f.read()

    def finish(self, proc, seconds):
        proc.wait(seconds)
        with open(self.out_path, encoding="utf-8") as f:
            out = f.read()
        err = self.errors()
        lines_path = self.out_path
        check = subprocess.run([sys.executable, self.args.validator, self.args.schema, lines_path,
                                str(proc.returncode)], capture_output=True, text=True, timeout=30)
        expect(check.returncode == 0, "the records break the schema: " + check.stdout + check.stderr)
        return records(out), err

    def saved(self, path):
        expect(os.path.exists(path), path + ": the board received no whole image")
        with open(path, "rb") as f:
            expect(f.read() == self.image, path + ": the board holds other bytes than the file")

    def log_text(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()


def expect(condition, what):
    if not condition:
        raise AssertionError(what)


def started(recs):
    return [r for r in recs if r["event"] == "started"]


def ended(recs):
    return [r for r in recs if r["event"] == "ended"]


def report_discovery(recs, since):
    for r in started(recs):
        print("discovery: %s (%s) started %.2f s after ser2net" % (r["service"], r["port"], wall(r) - since))
        expect(wall(r) - since < DISCOVERY_LIMIT_S, r["service"] + ": found too late")


def one_board(c):
    """A board announced on another machine is flashed byte for byte, named by its service."""
    station = c.farm.machine("station")
    bench = c.farm.machine("bench1")
    saved = bench.board("bench1-a", 4001)
    proc = c.station(station, ["--count", "1"])
    for m in (station, bench):
        m.wait_avahi()
    since = time.time()
    bench.start_ser2net()
    recs, err = c.finish(proc, DISCOVERY_LIMIT_S + 30)
    expect(proc.returncode == 0, "status %d, stderr: %s" % (proc.returncode, err))
    [s] = started(recs)
    expect((s["port"], s["service"], s["host"]) == ("rfc2217://10.77.0.3:4001", "bench1-a", "bench1.local"),
           "started: %r" % s)
    [e] = ended(recs)
    expect((e["outcome"], e["service"], e["host"]) == ("flashed", "bench1-a", "bench1.local"), "ended: %r" % e)
    report_discovery(recs, since)
    c.saved(saved)
    log = c.log_text()
    for line in ["rfc2217://10.77.0.3:4001 started: bench1-a on bench1.local", "port opened at 19200 bit/s",
                 "upgrade started", "upgrade ended: succeeded", "port closed"]:
        expect(line in log, "the log file lacks " + repr(line))


def two_machines(c):
    """Two machines with two boards each: all four flashed at once."""
    station = c.farm.machine("station")
    benches = [c.farm.machine("bench%d" % n) for n in (1, 2)]
    # 32 blocks at 60 ms each: every board takes about 2 s, longer than the announcements are apart.
    saved = [b.board("%s-%s" % (b.name, x), port, flash_ms=60)
             for b in benches for x, port in (("a", 4001), ("b", 4002))]
    proc = c.station(station, ["--count", "4"])
    for m in [station] + benches:
        m.wait_avahi()
    since = time.time()
    for b in benches:
        b.start_ser2net()
    recs, err = c.finish(proc, DISCOVERY_LIMIT_S + 40)
    expect(proc.returncode == 0, "status %d, stderr: %s" % (proc.returncode, err))
    expect(sorted(r["service"] for r in started(recs)) == ["bench1-a", "bench1-b", "bench2-a", "bench2-b"],
           "started: %r" % started(recs))
    expect(all(r["outcome"] == "flashed" for r in ended(recs)), "ended: %r" % ended(recs))
    last_start = max(wall(r) for r in started(recs))
    first_end = min(wall(r) for r in ended(recs))
    print("at once: the last board started %.2f s before the first ended" % (first_end - last_start))
    expect(last_start < first_end, "the boards did not run at once")
    report_discovery(recs, since)
    for path in saved:
        c.saved(path)


def board_goes_away(c):
    """ser2net ends in the middle of an upgrade (its machine shut down): the board ends as a port
    that disappeared, status 7, in words that name the server's close, and the station ends with it."""
    station = c.farm.machine("station")
    bench = c.farm.machine("bench1")
    # 32 blocks at 150 ms each: about 5 s of upgrade to end it in.
    bench.board("bench1-a", 4001, flash_ms=150)
    proc = c.station(station, ["--count", "1"])
    for m in (station, bench):
        m.wait_avahi()
    bench.start_ser2net()
    ser2net = c.farm.processes[-1]

    def upgrading():
        with open(c.out_path, encoding="utf-8") as f:
            whole = f.read().rpartition("\n")[0]  # a record being written is not read yet
        return any(r["event"] == "progress" for r in records(whole))
    c.farm.wait_for(upgrading, DISCOVERY_LIMIT_S + 10, "the board's upgrade did not start")
    ser2net.kill()
    recs, err = c.finish(proc, 30)
    [e] = ended(recs)
    expect((e["outcome"], e["status"], e["service"]) == ("port disappeared", 7, "bench1-a"), "ended: %r" % e)
    # The server's end, named as such: no cable was unplugged.
    expect("closed the connection" in e["hint"] and "unplugged" not in e["hint"], "hint: %r" % e["hint"])
    expect(proc.returncode == 7, "status %d, stderr: %s" % (proc.returncode, err))


def other_kinds(c):
    """Only RFC 2217 announcements whose name matches --watch-glob are flashed."""
    station = c.farm.machine("station")
    bench = c.farm.machine("bench1")
    flashed = [bench.board("bench1-a", 4001), bench.board("bench1-r", 4003)]
    bench.connections[-1] += "      mdns-type: _rfc2217._tcp\n"
    ignored = [bench.board("bench1-telnet", 4002, rfc2217=False), bench.board("spare-x", 4004)]
    proc = c.station(station, ["--count", "2", "--watch-glob", "BENCH1-*"])
    bench.start_ser2net()
    recs, err = c.finish(proc, DISCOVERY_LIMIT_S + 30)
    expect(proc.returncode == 0, "status %d, stderr: %s" % (proc.returncode, err))
    expect(sorted(r["service"] for r in started(recs)) == ["bench1-a", "bench1-r"], "started: %r" % started(recs))
    for path in flashed:
        c.saved(path)
    for path in ignored:
        expect(not os.path.exists(path), path + ": flashed, though it should have been left alone")
    # The station's daemon had them all: they were left alone, not missed.
    seen = subprocess.run(station.enter(["avahi-browse", "-ptr", "_iostream._tcp"]), capture_output=True,
                          text=True, timeout=20).stdout
    for name in ("bench1-telnet", "spare-x"):
        expect(";%s;_iostream._tcp;" % name in seen, name + " was not announced: " + seen)


def no_daemon(c):
    """Without an Avahi daemon (or without a system bus at all) the station says so in one line and
    runs on until stopped."""
    for name, bus in (("nodaemon", True), ("nobus", False)):
        machine = c.farm.machine(name, bus=bus, avahi=False)
        proc = c.station(machine, [])
        # The notice comes with the station's first look; then it must still be running.
        c.farm.wait_for(lambda: c.errors().endswith("\n") or proc.poll() is not None, 10, name + ": no notice")
        time.sleep(0.5)
        expect(proc.poll() is None, "%s: the station ended: %s" % (name, c.errors()))
        proc.send_signal(signal.SIGTERM)
        recs, err = c.finish(proc, 10)
        print("%s: %s" % (name, err.strip()))
        expect(proc.returncode == 0, "%s: status %d" % (name, proc.returncode))
        lines = err.splitlines()
        expect(len(lines) == 1 and lines[0].startswith("brenvik-flash: ") and "Avahi daemon" in lines[0],
               "%s: stderr %r" % (name, err))
        expect([r["event"] for r in recs] == ["run_start", "run_end"], "%s: records %r" % (name, recs))
        expect(lines[0][len("brenvik-flash: "):] in c.log_text(), name + ": the notice is not in the log file")


def records_so_far(c):
    with open(c.out_path, encoding="utf-8") as f:
        whole = f.read().rpartition("\n")[0]  # a record being written is not read yet
    return records(whole)


def flashed_so_far(c):
    return [r for r in ended(records_so_far(c)) if r["outcome"] == "flashed"]


# After an announcement came back, the station looks every 250 ms and a board was found 0.8 to
# 1.0 s after its ser2net started: four times that before a second start would have shown.
SETTLE_S = 4


def announced_again(c):
    """A board flashed, then its ser2net restarted (its announcement withdrawn and made anew) and
    the station's own Avahi daemon restarted: nothing is flashed a second time."""
    station = c.farm.machine("station")
    bench = c.farm.machine("bench1")
    bench.board("bench1-a", 4001, once=False)  # a second upgrade would go through: it must not come
    proc = c.station(station, [])
    for m in (station, bench):
        m.wait_avahi()
    bench.start_ser2net()
    c.farm.wait_for(lambda: len(flashed_so_far(c)) == 1, DISCOVERY_LIMIT_S + 20, "the board was not flashed")
    bench.restart_ser2net()
    station.restart_avahi()
    time.sleep(SETTLE_S)
    proc.send_signal(signal.SIGTERM)
    recs, err = c.finish(proc, 10)
    expect(proc.returncode == 0, "status %d, stderr: %s" % (proc.returncode, err))
    expect([r["service"] for r in started(recs)] == ["bench1-a"], "started: %r" % started(recs))
    # The station's own daemon went away: no word of the bench machine's.
    expect("went away at once" not in err, "stderr: " + err)
    [end] = [r for r in recs if r["event"] == "run_end"]
    # Each board names its record, the one its ended record names.
    ended_ids = [r.get("record_id") for r in recs if r["event"] == "ended"]
    expect([b.get("record_id") for b in end["boards"]] == ended_ids, "run_end: %r" % end)
    expect([{k: v for k, v in b.items() if k != "record_id"} for b in end["boards"]] ==
           [{"port": "rfc2217://10.77.0.3:4001", "service": "bench1-a", "host": "bench1.local",
             "outcome": "flashed", "status": 0, "attempts": 1}], "run_end: %r" % end)


def count_counts_boards(c):
    """--count 3 with a machine's two boards announced again after they passed: the station counts
    boards, not announcements, and ends only once the third board, on another machine, is flashed."""
    station = c.farm.machine("station")
    bench1 = c.farm.machine("bench1")
    bench2 = c.farm.machine("bench2")
    bench1.board("bench1-a", 4001, once=False)
    bench1.board("bench1-b", 4002, once=False)
    third = bench2.board("bench2-a", 4001)
    proc = c.station(station, ["--count", "3"])
    for m in (station, bench1, bench2):
        m.wait_avahi()
    bench1.start_ser2net()
    c.farm.wait_for(lambda: len(flashed_so_far(c)) == 2, DISCOVERY_LIMIT_S + 20, "bench1's boards were not flashed")
    bench1.restart_ser2net()
    time.sleep(SETTLE_S)
    expect(proc.poll() is None, "the station ended after two boards")
    bench2.start_ser2net()
    recs, err = c.finish(proc, DISCOVERY_LIMIT_S + 20)
    expect(proc.returncode == 0, "status %d, stderr: %s" % (proc.returncode, err))
    expect(sorted(r["service"] for r in started(recs)) == ["bench1-a", "bench1-b", "bench2-a"],
           "started: %r" % started(recs))
    c.saved(third)


def next_on_stdin(c):
    """The next board on a jig: after the first passed, a line with the slot's label on standard
    input flashes the next; an unknown label is refused, and --count 2 then ends the run."""
    station = c.farm.machine("station")
    bench = c.farm.machine("bench1")
    bench.board("bench1-a", 4001, once=False)
    proc = c.station(station, ["--count", "2"], stdin=subprocess.PIPE)
    for m in (station, bench):
        m.wait_avahi()
    bench.start_ser2net()
    c.farm.wait_for(lambda: len(flashed_so_far(c)) == 1, DISCOVERY_LIMIT_S + 20, "the first board was not flashed")
    [first] = started(records_so_far(c))
    expect(first.get("slot") == "1", "started: %r" % first)
    # The operator takes a moment to put the next board on; the simulated one starts its new
    # firmware 1 s after its upgrade, and only that answers an upgrade request.
    time.sleep(2)
    proc.stdin.write(b"x\n1\n")
    proc.stdin.flush()
    recs, err = c.finish(proc, 30)
    expect(proc.returncode == 0, "status %d, stderr: %s" % (proc.returncode, err))
    expect("no slot x" in err, "stderr: " + err)
    expect([r["service"] for r in started(recs)] == ["bench1-a", "bench1-a"], "started: %r" % started(recs))
    [end] = [r for r in recs if r["event"] == "run_end"]
    expect([(b["outcome"], b["attempts"]) for b in end["boards"]] == [("flashed", 1), ("flashed", 1)],
           "run_end: %r" % end)


def two_stations(c):
    """Two stations started together on one farm: each board is flashed once, by one of them; the
    other finds its port held, which is no failure of either."""
    stations = [c.farm.machine("station%d" % n) for n in (1, 2)]
    bench = c.farm.machine("bench1")
    # 32 blocks at 100 ms each: about 3 s an upgrade, long past both stations' discovery.
    saved = [bench.board("bench1-%s" % x, port, flash_ms=100) for x, port in (("a", 4001), ("b", 4002))]
    procs, outs = [], []
    for m in stations:
        procs.append(c.station(m, ["--count", "2"]))
        outs.append((c.out_path, c.err_path))
    for m in stations + [bench]:
        m.wait_avahi()
    bench.start_ser2net()
    flashed = {}
    for proc, (out, err) in zip(procs, outs):
        c.out_path, c.err_path = out, err
        recs, errors = c.finish(proc, DISCOVERY_LIMIT_S + 30)
        expect(proc.returncode == 0, "status %d, stderr: %s" % (proc.returncode, errors))
        for r in ended(recs):
            expect(r["outcome"] in ("flashed", "held by another station"), "ended: %r" % r)
            if r["outcome"] == "flashed":
                flashed[r["service"]] = flashed.get(r["service"], 0) + 1
        expect("FAILED" not in errors, "stderr: " + errors)
    expect(flashed == {"bench1-a": 1, "bench1-b": 1}, "flashed: %r" % flashed)
    for path in saved:
        c.saved(path)


def bench_daemon_restarted(c):
    """The bench machine's Avahi daemon restarts after its two boards passed: every announcement of
    the machine goes away at once and ser2net announces none again. The station says so once,
    with what to do, and flashes nothing again."""
    station = c.farm.machine("station")
    bench = c.farm.machine("bench1")
    for x, port in (("a", 4001), ("b", 4002)):
        bench.board("bench1-" + x, port, once=False)
    proc = c.station(station, [])
    for m in (station, bench):
        m.wait_avahi()
    bench.start_ser2net()
    c.farm.wait_for(lambda: len(flashed_so_far(c)) == 2, DISCOVERY_LIMIT_S + 20, "the boards were not flashed")
    bench.restart_avahi()
    c.farm.wait_for(lambda: "went away at once" in c.errors(), SETTLE_S + 10, "the station said nothing")
    time.sleep(SETTLE_S)
    proc.send_signal(signal.SIGTERM)
    recs, err = c.finish(proc, 10)
    expect(proc.returncode == 0, "status %d, stderr: %s" % (proc.returncode, err))
    notices = [line for line in err.splitlines() if "went away at once" in line]
    expect(len(notices) == 1 and "bench1.local" in notices[0] and "restart ser2net" in notices[0],
           "stderr: %r" % err)
    expect(len(started(recs)) == 2, "started: %r" % started(recs))


def partition_5s(c):
    """The bench machine's link goes down for 5 s in the middle of an upgrade, then comes back:
    TCP delivers the board's requests of the stall at once. The upgrade goes on to its end, and
    the repeats that came together are no line damage."""
    station = c.farm.machine("station")
    bench = c.farm.machine("bench1")
    saved = bench.board("bench1-a", 4001, flash_ms=100)  # about 3 s of blocks
    proc = c.station(station, ["--count", "1"])
    for m in (station, bench):
        m.wait_avahi()
    bench.start_ser2net()
    c.farm.wait_for(lambda: any(r["event"] == "progress" and r["block"] >= 8 for r in records_so_far(c)),
                    DISCOVERY_LIMIT_S + 20, "the upgrade did not start")
    c.farm.hub_ip(["link", "set", "v%d" % bench.index, "down"])
    time.sleep(5)
    c.farm.hub_ip(["link", "set", "v%d" % bench.index, "up"])
    recs, err = c.finish(proc, 45)
    expect(proc.returncode == 0, "status %d, stderr: %s" % (proc.returncode, err))
    [e] = ended(recs)
    expect(e["outcome"] == "flashed" and e["line_damage"]["suspect"] is False, "ended: %r" % e)
    c.saved(saved)


CASES = {f.__name__: f for f in (one_board, two_machines, board_goes_away, other_kinds, no_daemon, announced_again,
                                 count_counts_boards, next_on_stdin, two_stations, bench_daemon_restarted,
                                 partition_5s)}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case", choices=sorted(CASES))
    parser.add_argument("--flash", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--schema", required=True)
    parser.add_argument("--validator", required=True)
    args = parser.parse_args()
    # The programs run with another working directory (nsenter's).
    for name in ("flash", "sim", "schema", "validator"):
        setattr(args, name, os.path.abspath(getattr(args, name)))
    begun = time.monotonic()
    signal.signal(signal.SIGALRM, on_alarm)
    # Stopped from outside (ctest's time-out, Ctrl-C): the farm is still taken down.
    signal.signal(signal.SIGTERM, on_stop)
    signal.signal(signal.SIGINT, on_stop)
    signal.alarm(CASE_LIMIT_S)
    f = None
    try:
        farm.check_available()
        f = farm.Farm(args.sim)
        CASES[args.case](Case(args, f))
        status = 0
    except farm.Skip as e:
        print("SKIP: " + str(e))
        status = farm.SKIP
    except (AssertionError, TimeLimit, subprocess.SubprocessError) as e:
        print("FAILED: %s" % e)
        status = 1
    finally:
        if f is not None:
            if status == 1:
                os.environ["BRENVIK_FARM_KEEP"] = "1"
            f.close()
        signal.alarm(0)
    print("%s: %.1f s with set-up and tear-down" % (args.case, time.monotonic() - begun))
    return status


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""brenvik-flash.exe --records under Wine, reading a records.jsonl that this test writes (the
Windows build's store: JSON Lines, one record a line, an id written twice counts once):

* --format csv on standard output: the byte-order mark, CR LF after each row and no CR added
  to it (a console's text mode would make CR CR LF), read back by Python's csv module equal to
  the records, a text that looks like a formula with a ' in front;
* --format jsonl: each line the record it read;
* --output FILE: the same bytes as standard output;
* a filter (--board-serial) and --summary's counts;
* a file that is not there: status 11.

Usage: records_wine_test.py --wine WINE-RUN --flash BRENVIK-FLASH.EXE
"""
import argparse
import csv
import io
import json
import os
import subprocess
import sys
import tempfile

RUN_LIMIT_S = 120  # a Wine start takes about a second here; a new prefix's first one far more
BOM = b"\xef\xbb\xbf"
FORMULA_STARTS = ("=", "+", "-", "@", "\t", "\r", "'")


def record(n, started, outcome, serial, image, sha, seconds, **extra):
    r = {
        "schema": "brenvik-records/1", "id": f"5d1c0e8a-0000-4000-8000-00000000000{n}",
        "started_utc": f"{started}.000Z", "ended_utc": None,
        "machine": "BENCH-PC", "front_end": "window", "front_end_version": "1.0.0.2",
        "port": "COM7", "usb_id": "0403:6001", "manufacturer": "FTDI", "product": "FT232R USB UART",
        "serial_number": "A50285BI", "by_id": "", "usb_path": "", "network_service": "", "network_host": "",
        "slot_label": "", "board_serial": serial, "image_name": image, "image_size": 65536,
        "image_blocks": 128, "image_sha256": sha * 64, "outcome": outcome,
        "exit_status": 0 if outcome == "flashed" else 6, "reason": "" if outcome == "flashed" else "飞控报告失败，请重新升级!",
        "blocks_sent": 128, "repeats": 0, "dropped_frames": 0, "suspect": False, "attempts": 1,
    }
    h, m, s = (int(x) for x in started[11:19].split(":"))
    total = h * 3600 + m * 60 + s + seconds
    r["ended_utc"] = f"{started[:11]}{total // 3600:02d}:{total % 3600 // 60:02d}:{total % 60:02d}.000Z"
    r.update(extra)
    return r


RECORDS = [
    record(1, "2027-01-03T08:00:00", "flashed", "SN-0001", "fw-a.selk", "a", 10),
    record(2, "2027-01-03T09:00:00", "device failure", "=1+2", "固件-b.selk", "b", 5, port="\\\\.\\COM12"),
    record(3, "2027-01-03T10:00:00", "flashed", "@SUM(A1)", "固件-b.selk", "b", 30, suspect=True, repeats=2),
]


def cell_of(value):
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, int):
        return str(value)
    return "'" + value if value.startswith(FORMULA_STARTS) else value


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--wine", required=True)
    parser.add_argument("--flash", required=True)
    args = parser.parse_args()
    failures = []

    def check(ok, what):
        if not ok:
            failures.append(what)
            print("FAIL " + what)

    def run(*flags):
        return subprocess.run([args.wine, args.flash, "--records", *flags], capture_output=True,
                              timeout=RUN_LIMIT_S, stdin=subprocess.DEVNULL)

    with tempfile.TemporaryDirectory(prefix="records-wine-") as d:
        store = os.path.join(d, "records.jsonl")
        with open(store, "w", encoding="utf-8", newline="\n") as f:
            for r in RECORDS:
                f.write(json.dumps(r, ensure_ascii=False) + "\n")
            f.write(json.dumps(RECORDS[0], ensure_ascii=False) + "\n")  # written twice: one record

        result = run("--records-file", store, "--format", "csv")
        check(result.returncode == 0, f"csv: status {result.returncode}: {result.stderr!r}")
        raw = result.stdout
        check(raw.startswith(BOM), f"csv: the byte-order mark, not {raw[:8]!r}")
        crlf, crcrlf = raw.count(b"\r\n"), raw.count(b"\r\r\n")
        check(crcrlf == 0 and crlf == len(RECORDS) + 1, f"csv: {crlf} CR LF ({crcrlf} CR CR LF) for {len(RECORDS) + 1} rows")
        rows = list(csv.reader(io.StringIO(raw.decode("utf-8-sig"), newline="")))
        keys = [k for k in RECORDS[0] if k != "schema"]
        check(rows and rows[0] == keys, f"csv: header {rows[:1]}")
        check(len(rows) == len(RECORDS) + 1, f"csv: {len(rows) - 1} rows for {len(RECORDS)} records")
        for r, row in zip(RECORDS, rows[1:]):
            want = [cell_of(r[k]) for k in keys]
            check(row == want, f"csv: row of {r['id']}:\n  {row}\n  != {want}")

        with tempfile.TemporaryDirectory(prefix="records-wine-out-") as o:
            out = os.path.join(o, "records.csv")
            result = run("--records-file", store, "--format", "csv", "--output", out)
            check(result.returncode == 0 and result.stdout == b"", f"--output: status {result.returncode}")
            with open(out, "rb") as f:
                check(f.read() == raw, "--output: the file holds what standard output got")

        result = run("--records-file", store, "--format", "jsonl")
        check(result.returncode == 0, f"jsonl: status {result.returncode}")
        check(b"\r" not in result.stdout, "jsonl: line feeds only")
        got = [json.loads(line) for line in result.stdout.decode("utf-8").split("\n") if line]
        check(got == RECORDS, f"jsonl: {got}\n  != {RECORDS}")

        result = run("--records-file", store, "--format", "jsonl", "--board-serial", "=1+2")
        got = [json.loads(line)["id"] for line in result.stdout.decode("utf-8").split("\n") if line]
        check(result.returncode == 0 and got == [RECORDS[1]["id"]], f"--board-serial: {got}")

        result = run("--records-file", store, "--summary", "--format", "csv")
        rows = list(csv.reader(io.StringIO(result.stdout.decode("utf-8-sig"), newline="")))
        want = [["image", "", "a" * 64, "fw-a.selk", "1", "1", "0", "0", "10.000"],
                ["image", "", "b" * 64, "固件-b.selk", "2", "1", "1", "1", "30.000"],
                ["day", "2027-01-03", "", "", "3", "2", "1", "1", "20.000"]]
        check(result.returncode == 0 and rows[1:] == want, f"--summary: {rows}")

        result = run("--records-file", os.path.join(d, "none.jsonl"), "--format", "csv")
        check(result.returncode == 11 and result.stdout == b"" and b"cannot read the records" in result.stderr,
              f"no such file: status {result.returncode}, {result.stderr!r}")

    if failures:
        print(f"{len(failures)} checks failed")
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())

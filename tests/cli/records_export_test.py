#!/usr/bin/python3
"""brenvik-flash --records against a store that records_fixture writes through the stores' own
writers (an SQLite file; or, on Windows, the JSON Lines file), its records printed as the
JSON Lines the export must give back.

Cases:
  csv       CSV read back by Python's csv module (utf-8-sig) equals the records: the byte-order
            mark, CR LF after every row, each text from outside that a spreadsheet would run as a
            formula with a ' in front, and nothing else changed
  jsonl     the JSON Lines equal the records and each is valid by the schema, which refuses a
            line without a field, with one of another type or with one it does not know
  filters   every filter on the command line selects the records it should, to the millisecond
            at a day's end; refused filters exit 2
  summary   --summary's counts and medians per image and per UTC day, in CSV and JSON Lines
  unreadable  a store that cannot be read, or a records file that is not there: status 11 and
            a text that says which and why, nothing on standard output
  table:WIDTH[:zh]  the table on a pseudo-terminal of WIDTH columns, rendered by a terminal
            emulator (pyte): no row wider than the terminal (none wrapped), whole characters
            only, every record's row there

Usage: records_export_test.py FLASHER FIXTURE SCHEMA CASE
"""
import csv
import fcntl
import io
import json
import os
import pty
import select
import struct
import subprocess
import sys
import tempfile
import termios
import time
import unicodedata

RUN_LIMIT_S = 60  # a run takes a few milliseconds here; generous for a loaded machine
BOM = b"\xef\xbb\xbf"
FORMULA_STARTS = ("=", "+", "-", "@", "\t", "\r", "'")

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL " + what)


def run(flasher, *args, env=None):
    return subprocess.run([flasher, *args], capture_output=True, timeout=RUN_LIMIT_S, env=env,
                          stdin=subprocess.DEVNULL)


def expected_records(fixture, path):
    out = subprocess.run([fixture, path], capture_output=True, text=True, timeout=RUN_LIMIT_S, check=True)
    return [line for line in out.stdout.split("\n") if line]


def cell_of(value):
    """The CSV cell the export must write for a field's value (before RFC 4180's quoting)."""
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, int):
        return str(value)
    return "'" + value if value.startswith(FORMULA_STARTS) else value


def case_csv(flasher, store, lines):
    result = run(flasher, "--records", "--records-file", store, "--format", "csv")
    check(result.returncode == 0, f"csv: status {result.returncode}: {result.stderr!r}")
    raw = result.stdout
    check(raw.startswith(BOM), f"csv: starts with the byte-order mark, not {raw[:8]!r}")
    text = raw.decode("utf-8")  # strict: valid UTF-8 throughout
    rows = list(csv.reader(io.StringIO(text.removeprefix("\ufeff"), newline="")))
    records = [json.loads(line) for line in lines]
    keys = [k for k in records[0] if k != "schema"]
    check(rows and rows[0] == keys, f"csv: header {rows[0] if rows else None} != {keys}")
    check(len(rows) == len(records) + 1, f"csv: {len(rows) - 1} rows for {len(records)} records")
    # Every row ends in CR LF; no field of the fixture holds a CR LF of its own.
    crlf = raw.count(b"\r\n")
    check(crlf == len(records) + 1 and raw.endswith(b"\r\n"), f"csv: {crlf} CR LF for {len(records) + 1} rows")
    guarded = 0
    for record, row in zip(records, rows[1:]):
        want = [cell_of(record[k]) for k in keys]
        check(row == want, f"csv: row of {record['id']}:\n  {row}\n  != {want}")
        # Read back as a reader would: one leading ' off a text gives the record's text.
        back = {k: (c[1:] if c.startswith("'") else c) for k, c in zip(keys, row)}
        for k in keys:
            if isinstance(record[k], str):
                check(back[k] == record[k], f"csv: {k} of {record['id']} read back as {back[k]!r}")
        guarded += sum(1 for k in keys if isinstance(record[k], str) and record[k].startswith(FORMULA_STARTS))
    check(guarded >= 5, f"csv: the fixture holds texts that look like formulas ({guarded})")
    check("固件-b.selk" in text and "块5校验失败" in text and "槽 7" in text, "csv: the Chinese texts intact")
    # The same bytes through --output, which no shell can re-encode.
    with tempfile.TemporaryDirectory() as d:
        out = os.path.join(d, "records.csv")
        result = run(flasher, "--records", "--records-file", store, "--format", "csv", "--output", out)
        check(result.returncode == 0 and result.stdout == b"", f"csv --output: status {result.returncode}")
        with open(out, "rb") as f:
            check(f.read() == raw, "csv --output: the file holds what standard output got")


def validator(schema_path):
    import jsonschema
    with open(schema_path, encoding="utf-8") as f:
        schema = json.load(f)
    jsonschema.Draft202012Validator.check_schema(schema)
    return jsonschema.Draft202012Validator(schema, format_checker=jsonschema.FormatChecker())


def case_jsonl(flasher, store, lines, schema_path):
    v = validator(schema_path)
    # Not a terminal: JSON Lines without --format.
    for args in (("--format", "jsonl"), ()):
        result = run(flasher, "--records", "--records-file", store, *args)
        check(result.returncode == 0, f"jsonl {args}: status {result.returncode}")
        got = result.stdout.decode("utf-8").split("\n")
        check(got[-1] == "", "jsonl: ends with a line end")
        check(got[:-1] == lines, f"jsonl {args}: the lines differ from the records:\n" +
              "\n".join(f"  {a}\n  {b}" for a, b in zip(got, lines) if a != b))
    for line in lines:
        errors = list(v.iter_errors(json.loads(line)))
        check(not errors, f"jsonl: not valid by the schema: {[e.message for e in errors]}: {line}")
    # The schema is no blank cheque.
    good = json.loads(lines[0])
    for name, bad in (("without suspect", {k: x for k, x in good.items() if k != "suspect"}),
                      ("suspect as a text", {**good, "suspect": "no"}),
                      ("a field it does not know", {**good, "colour": "red"}),
                      ("a time without milliseconds", {**good, "started_utc": "2027-01-03T08:00:00Z"}),
                      ("a short hash", {**good, "image_sha256": "abc"}),
                      ("an outcome it does not know", {**good, "outcome": "fine"})):
        check(not v.is_valid(bad), f"jsonl: the schema takes a record {name}")


def ids(stdout):
    return [json.loads(line)["id"][-1] for line in stdout.decode("utf-8").split("\n") if line]


FILTERS = [
    ((), "1234567"),
    (("--since", "2027-01-04"), "567"),
    (("--until", "2027-01-03"), "1234"),  # 23:59:59.999 is the 3rd's
    (("--since", "2027-01-03", "--until", "2027-01-03"), "1234"),
    (("--since", "2027-01-03T09:00:00Z", "--until", "2027-01-03T10:00:00Z"), "2"),
    (("--since", "2027-01-04T07:59:59.999+08:00"), "4567"),
    (("--since", "2027-01-03T23:59:59.999Z", "--until", "2027-01-04T00:00:00.001Z"), "45"),
    (("--until", "2027-01-04T00:00:00Z"), "1234"),
    (("--outcome", "flashed"), "14567"),
    (("--outcome", "no response", "--outcome", "device failure"), "23"),
    (("--image-sha256", "bbbbbbbb"), "26"),
    (("--image-sha256", "A" * 64), "13457"),
    (("--port", "/dev/ttyUSB0"), "1345"),
    (("--port", "com?"), "6"),
    (("--port", "/dev/ttyUSB*", "--port", "rfc2217://*"), "123457"),
    (("--board-serial", "=1+2"), "2"),
    (("--board-serial", "=1+2", "--outcome", "flashed"), ""),  # none: not an error
]

REFUSED = [
    ("--image-sha256", "bbbbbbb"),
    ("--image-sha256", "bbbbbbbx"),
    ("--since", "2027-02-29"),
    ("--until", "2027-01-03T19:04:05"),
    ("--outcome", "fine"),
    ("--format", "xlsx"),
    ("--simulate",),
    ("fw.selk",),
]


def case_filters(flasher, store):
    for args, want in FILTERS:
        result = run(flasher, "--records", "--records-file", store, "--format", "jsonl", *args)
        check(result.returncode == 0, f"filters {args}: status {result.returncode}: {result.stderr!r}")
        check("".join(ids(result.stdout)) == want, f"filters {args}: {''.join(ids(result.stdout))!r} != {want!r}")
    for args in REFUSED:
        result = run(flasher, "--records", "--records-file", store, *args)
        check(result.returncode == 2 and result.stdout == b"",
              f"refused {args}: status {result.returncode}, output {result.stdout[:80]!r}")
        check(b"brenvik-flash: " in result.stderr, f"refused {args}: says why: {result.stderr!r}")
    result = run(flasher, "--format", "csv", "fw.selk")
    check(result.returncode == 2 and b"--records" in result.stderr, "--format without --records is refused")


SUMMARY_CSV = [
    ["summary", "day", "image_sha256", "image_name", "upgrades", "passed", "failed", "suspect", "median_seconds"],
    ["image", "", "a" * 64, "fw-a.selk", "5", "4", "1", "1", "25.000"],
    ["image", "", "b" * 64, "固件-b.selk", "2", "1", "1", "0", "12.500"],
    ["day", "2027-01-03", "", "", "4", "2", "2", "1", "15.000"],
    ["day", "2027-01-04", "", "", "3", "3", "0", "0", "30.000"],
]


def case_summary(flasher, store, schema_path):
    result = run(flasher, "--records", "--records-file", store, "--summary", "--format", "csv")
    check(result.returncode == 0, f"summary csv: status {result.returncode}")
    check(result.stdout.startswith(BOM), "summary csv: the byte-order mark")
    rows = list(csv.reader(io.StringIO(result.stdout.decode("utf-8-sig"), newline="")))
    check(rows == SUMMARY_CSV, f"summary csv:\n  {rows}\n  != {SUMMARY_CSV}")
    check(result.stdout.count(b"\r\n") == len(SUMMARY_CSV), "summary csv: CR LF after every row")

    v = validator(schema_path)
    result = run(flasher, "--records", "--records-file", store, "--summary", "--until", "2027-01-03")
    check(result.returncode == 0, f"summary jsonl: status {result.returncode}")
    got = [json.loads(line) for line in result.stdout.decode("utf-8").split("\n") if line]
    for line in got:
        errors = list(v.iter_errors(line))
        check(not errors, f"summary jsonl: not valid by the schema: {[e.message for e in errors]}: {line}")
    want = [
        {"by": "image", "image_sha256": "a" * 64, "image_name": "fw-a.selk", "upgrades": 3, "passed": 2,
         "failed": 1, "suspect": 1, "median_seconds": 15.0},
        {"by": "image", "image_sha256": "b" * 64, "image_name": "固件-b.selk", "upgrades": 1, "passed": 0,
         "failed": 1, "suspect": 0, "median_seconds": None},
        {"by": "day", "day": "2027-01-03", "upgrades": 4, "passed": 2, "failed": 2, "suspect": 1,
         "median_seconds": 15.0},
    ]
    check([{k: x for k, x in g.items() if k != "schema"} for g in got] == want, f"summary jsonl:\n  {got}\n  != {want}")


def case_unreadable(flasher, directory):
    garbage = os.path.join(directory, "not-records.sqlite3")
    with open(garbage, "wb") as f:
        f.write(b"these are not the records you are looking for\n" * 100)
    missing = os.path.join(directory, "no-such-records.sqlite3")
    for path, words in ((garbage, "not a database"), (missing, "there is no file")):
        for fmt in ("csv", "jsonl", "table"):
            result = run(flasher, "--records", "--records-file", path, "--format", fmt)
            err = result.stderr.decode("utf-8")
            check(result.returncode == 11, f"unreadable {path} {fmt}: status {result.returncode}, not 11")
            check(result.stdout == b"", f"unreadable {path} {fmt}: wrote {result.stdout[:60]!r}")
            check(err.startswith("brenvik-flash: cannot read the records") and path in err and words in err,
                  f"unreadable {path}: the text {err!r}")
        check(not os.path.exists(missing), "reading made the missing file")
    # An output that cannot be written whole: no export may look whole.
    for args in (("--output", "/dev/full"), ("--output", os.path.join(directory, "no-dir", "x.csv"))):
        result = run(flasher, "--records", "--records-file", os.path.join(directory, "records.sqlite3"),
                     "--format", "csv", *args)
        err = result.stderr.decode("utf-8")
        check(result.returncode == 11 and "cannot write" in err and args[1] in err,
              f"output {args[1]}: status {result.returncode}, {err!r}")
    with open("/dev/full", "wb") as full:
        result = subprocess.run([flasher, "--records", "--records-file", os.path.join(directory, "records.sqlite3")],
                                stdout=full, stderr=subprocess.PIPE, timeout=RUN_LIMIT_S)
    check(result.returncode == 11 and b"the standard output" in result.stderr,
          f"a full standard output: status {result.returncode}, {result.stderr!r}")
    # No store yet in the default place: no records, no error, and no file made by reading.
    env = dict(os.environ, XDG_STATE_HOME=os.path.join(directory, "state"))
    result = run(flasher, "--records", "--format", "csv", env=env)
    check(result.returncode == 0 and result.stdout == BOM + b"id" + result.stdout[len(BOM) + 2:]
          and result.stdout.count(b"\r\n") == 1, f"no store yet: status {result.returncode}, {result.stdout[:40]!r}")
    check(not os.path.exists(os.path.join(directory, "state", "brenvik", "records.sqlite3")),
          "reading made the default store")


def char_columns(c):
    if unicodedata.combining(c):
        return 0
    return 2 if unicodedata.east_asian_width(c) in ("W", "F") else 1


def case_table(flasher, store, lines, width, chinese):
    import pyte
    rows = 60
    env = dict(os.environ, LC_ALL="zh_CN.UTF-8" if chinese else "C.UTF-8", LANGUAGE="zh_CN" if chinese else "")
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, width, 0, 0))
    proc = subprocess.Popen([flasher, "--records", "--records-file", store], stdin=subprocess.DEVNULL,
                            stdout=slave, stderr=subprocess.PIPE, env=env)
    os.close(slave)
    raw = b""
    deadline = time.monotonic() + RUN_LIMIT_S
    while time.monotonic() < deadline:
        ready, _, _ = select.select([master], [], [], 0.2)
        if ready:
            try:
                chunk = os.read(master, 65536)
            except OSError:  # the flasher has closed its end
                break
            if not chunk:
                break
            raw += chunk
        elif proc.poll() is not None:
            break
    status = proc.wait(timeout=RUN_LIMIT_S)
    os.close(master)
    check(status == 0, f"table {width}: status {status}: {proc.stderr.read()!r}")
    text = raw.decode("utf-8")  # strict: no character cut into bytes
    check("\ufffd" not in text, f"table {width}: a character broken")
    out_lines = text.replace("\r\n", "\n").rstrip("\n").split("\n")
    screen = pyte.Screen(width, rows)
    stream = pyte.ByteStream(screen)
    stream.feed(raw)
    shown = [screen.display[i].rstrip() for i in range(rows)]
    used = [s for s in shown if s]
    check(len(used) == len(out_lines), f"table {width}: {len(out_lines)} lines took {len(used)} rows: wrapped")
    for i, line in enumerate(out_lines):
        cols = sum(char_columns(c) for c in line)
        check(cols <= width, f"table {width}: line {i} takes {cols} columns: {line!r}")
        # What the terminal shows of the line is the line: its wide characters whole.
        check(shown[i].replace(" ", "") == line.replace(" ", ""),
              f"table {width}: row {i} shows {shown[i]!r}, not {line!r}")
    records = [json.loads(line) for line in lines]
    check(len(out_lines) == len(records) + 2, f"table {width}: header, a row a record, the count: {out_lines}")
    for r, line in zip(records, out_lines[1:]):
        started = r["started_utc"][:19].replace("T", " ")
        check(line.startswith(started), f"table {width}: the row of {started}: {line!r}")
        if not chinese:
            check(r["outcome"] in line, f"table {width}: {r['outcome']} in {line!r}")
        if width >= 120:
            check(r["board_serial"].replace("\t", "\\t") in line, f"table {width}: the serial in {line!r}")
    if not chinese:
        check(out_lines[-1] == f"{len(records)} records", f"table {width}: the count {out_lines[-1]!r}")
        if width >= 120:
            for header in ("started (UTC)", "port", "board serial", "image", "outcome", "time (s)"):
                check(header in out_lines[0], f"table {width}: the column {header} in {out_lines[0]!r}")
            check("固件-b.selk" in text and "flashed, suspect" in text, f"table {width}: the image and the mark")


def main():
    flasher, fixture, schema_path, case = sys.argv[1:5]
    with tempfile.TemporaryDirectory(prefix="records-export-") as d:
        store = os.path.join(d, "records.sqlite3")
        lines = expected_records(fixture, store)
        if case == "csv":
            case_csv(flasher, store, lines)
        elif case == "jsonl":
            case_jsonl(flasher, store, lines, schema_path)
        elif case == "filters":
            case_filters(flasher, store)
        elif case == "summary":
            case_summary(flasher, store, schema_path)
        elif case == "unreadable":
            case_unreadable(flasher, d)
        elif case.startswith("table:"):
            parts = case.split(":")
            case_table(flasher, store, lines, int(parts[1]), len(parts) > 2 and parts[2] == "zh")
        else:
            raise SystemExit(f"no case {case}")
    if failures:
        print(f"{len(failures)} checks failed")
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())

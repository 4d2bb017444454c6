#!/usr/bin/env python3
"""Checks what brenvik-flash --json printed against docs/brenvik-flash-json.schema.json.

usage: validate_json_lines.py SCHEMA LINES_FILE EXIT_STATUS

Every line must be strict UTF-8 JSON (no duplicate keys, no NaN) and valid against the schema
(draft 2020-12, unknown fields refused); the run must start with run_start and end with
run_end, whose status is the process's exit status and whose boards are those that ended.
Prints each fault and exits 1 when there is one.
"""
import datetime
import json
import sys

from jsonschema import Draft202012Validator, FormatChecker


def strict_object(pairs):
    keys = [k for k, _ in pairs]
    if len(keys) != len(set(keys)):
        raise ValueError("duplicate key in " + repr(keys))
    return dict(pairs)


def no_constant(name):
    raise ValueError("not JSON: " + name)


def main():
    schema_path, lines_path, exit_status = sys.argv[1], sys.argv[2], int(sys.argv[3])
    with open(schema_path, encoding="utf-8") as f:
        schema = json.load(f)
    Draft202012Validator.check_schema(schema)
    validator = Draft202012Validator(schema, format_checker=FormatChecker())

    # The schema itself stays complete: a field it does not know is refused.
    probe = {"event": "started", "time": "2026-12-16T21:04:05.123Z", "port": "/dev/ttyUSB0"}
    assert validator.is_valid(probe), "the schema refuses a plain started record"
    assert not validator.is_valid(dict(probe, unknown=1)), "the schema lets an unknown field through"

    faults = []
    records = []
    with open(lines_path, "rb") as f:
        raw_lines = f.read().split(b"\n")
    if raw_lines and raw_lines[-1] == b"":
        raw_lines.pop()
    else:
        faults.append("the output does not end with a line feed")
    for number, raw in enumerate(raw_lines, 1):
        try:
            record = json.loads(raw.decode("utf-8", "strict"), object_pairs_hook=strict_object,
                                parse_constant=no_constant)
        except (UnicodeDecodeError, ValueError) as e:
            faults.append("line %d: %s: %r" % (number, e, raw[:200]))
            continue
        for error in validator.iter_errors(record):
            faults.append("line %d: %s (at %s)" % (number, error.message, "/".join(map(str, error.absolute_path))))
        if isinstance(record, dict) and isinstance(record.get("time"), str):
            try:
                datetime.datetime.strptime(record["time"], "%Y-%m-%dT%H:%M:%S.%fZ")
            except ValueError as e:
                faults.append("line %d: time %r: %s" % (number, record["time"], e))
        records.append(record)

    events = [r.get("event") if isinstance(r, dict) else None for r in records]
    if not events or events[0] != "run_start":
        faults.append("the first record is not run_start: %r" % events[:1])
    if not events or events[-1] != "run_end":
        faults.append("the last record is not run_end: %r" % events[-1:])
    if events.count("run_start") != 1 or events.count("run_end") != 1:
        faults.append("run_start and run_end come %d and %d times" % (events.count("run_start"), events.count("run_end")))
    times = [r.get("time") for r in records if isinstance(r, dict)]
    if times != sorted(times):
        faults.append("the time stamps go backwards")
    if records and events[-1] == "run_end":
        end = records[-1]
        if end.get("status") != exit_status:
            faults.append("run_end's status %r is not the exit status %d" % (end.get("status"), exit_status))
        # Each board once, by its last attempt; every attempt has its ended record.
        # A board's last attempt names the record of that attempt.
        ended = [{k: r[k] for k in ("port", "service", "host", "outcome", "status", "record_id") if k in r}
                 for r in records if r.get("event") == "ended"]
        boards = [b for b in end.get("boards", []) if isinstance(b, dict)]
        last = [{k: v for k, v in b.items() if k != "attempts"} for b in boards]
        attempts = sum(b.get("attempts", 0) for b in boards if isinstance(b.get("attempts"), int))
        if attempts != len(ended) or any(b not in ended for b in last):
            faults.append("run_end's boards %r are not the ended records %r" % (end.get("boards"), ended))
        started = sorted(r["port"] for r in records if r.get("event") == "started")
        if started != sorted(b["port"] for b in ended):
            faults.append("the boards started %r are not those that ended" % started)

    for fault in faults:
        print(fault)
    print("%d records, %d faults" % (len(records), len(faults)))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())

"""Snapshots in the station's shape for the page's tests: a slot in each state, hostile names."""
import copy
import datetime


def utc(minutes_ago):
    when = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(minutes=minutes_ago)
    return when.strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % (when.microsecond // 1000)


def slot(label, state, **fields):
    s = {"label": label, "port": "/dev/ttyUSB" + label, "service": "", "host": "", "state": state,
         "word": {"held": "held by another station"}.get(state, state), "percent": 0, "block": 0, "blocks": 0,
         "seconds_left": None, "outcome": "", "exit_status": 0, "reason": "", "board_serial": "",
         "attempts": 1, "suspect": False}
    s.update(fields)
    return s


def record(minutes_ago, label, outcome, serial="", image="fc-2.1.selk", port=None, suspect=False, **fields):
    r = {"schema": "brenvik-record/1", "id": "id-%s-%s" % (label, minutes_ago), "started_utc": utc(minutes_ago + 0.2),
         "ended_utc": utc(minutes_ago), "machine": "bench-1", "front_end": "station", "front_end_version": "1.0.0",
         "port": port or "/dev/ttyUSB" + label, "network_service": "", "network_host": "", "slot_label": label,
         "board_serial": serial, "image_name": image, "outcome": outcome,
         "exit_status": 0 if outcome == "flashed" else 6, "reason": "", "suspect": suspect, "attempts": 1}
    r.update(fields)
    return r


DEVICE_REASON = "flash烧写校验失败,固件升级已停止! (device failure code 2)"


def five_states():
    """One slot in each state, as a station on a bench would show them."""
    return {
        "schema": "brenvik-dashboard/1",
        "station": {"machine": "bench-1", "version": "1.0.0", "started_utc": utc(90), "mode": "watch",
                    "can_act": True},
        "slots": [
            slot("1", "waiting"),
            slot("2", "flashing", percent=42, block=17, blocks=40, seconds_left=12.5, board_serial="SN-2"),
            slot("3", "passed", percent=100, block=40, blocks=40, outcome="flashed", board_serial="SN-3"),
            slot("4", "failed", outcome="device failure", exit_status=6, reason=DEVICE_REASON,
                 board_serial="SN-4", attempts=2),
            slot("5", "held", port="rfc2217://10.0.0.7:3001", service="bench-b port 2", host="bench-b.local",
                 outcome="communication fault", exit_status=7,
                 reason="the port is held by another client of the server at bench-b.local:3001 (another station?)"),
        ],
        "counters": {"passed": 3, "failed": 1, "suspect": 1, "boards_per_hour": 42.0, "records_waiting": 2},
        "records": [
            record(1, "3", "flashed", "SN-3"),
            record(3, "4", "device failure", "SN-4", reason=DEVICE_REASON),
            record(6, "3", "flashed", "SN-1", suspect=True),
            record(9, "1", "line loses data", "", port="/dev/ttyUSB1"),
        ],
        "day": [
            {"ended_utc": utc(9), "seconds": 30.5, "passed": False},
            {"ended_utc": utc(6), "seconds": 8.2, "passed": True},
            {"ended_utc": utc(3), "seconds": 4.0, "passed": False},
            {"ended_utc": utc(1), "seconds": 8.9, "passed": True},
            {"ended_utc": utc(0.5), "seconds": 9.4, "passed": True},
        ],
    }


HOSTILE = "<script>alert(1)</script>"
HOSTILE_IMG = '<img src=x onerror="window.__pwned=1">'


def hostile():
    """Every text from outside is markup that would run or show as markup if put in as HTML."""
    s = five_states()
    s["station"]["machine"] = "<b>bench</b>"
    s["slots"][4]["service"] = HOSTILE
    s["slots"][4]["host"] = HOSTILE_IMG
    s["slots"][3]["reason"] = HOSTILE_IMG + " & <i>more</i>"
    s["slots"][2]["board_serial"] = '<a href="x">SN</a>'
    s["slots"][0]["port"] = "/dev/<u>ttyUSB0</u>"
    r = copy.deepcopy(s["records"][0])
    r.update(board_serial=HOSTILE, image_name=HOSTILE_IMG, network_service=HOSTILE, network_host="<h1>x</h1>",
             outcome="<em>flashed</em>", slot_label="<s>9</s>")
    s["records"].insert(0, r)
    return s

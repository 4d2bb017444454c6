"""The automation class's registration as the Windows tests read it back with `reg query`:
what brenvik.exe and the installer write under Software\\Classes, and a reader of `reg query /s`
output. Shared by automation_test.py and installer_test.py."""
import re

CLASS_ID = "{0B40387D-B5EA-4056-9F19-C92E509DBC29}"
PROG_ID, VERSIONED_PROG_ID = "Brenvik.Application", "Brenvik.Application.1"
CLASSES = "Software\\Classes"
CLASS_KEYS = (f"CLSID\\{CLASS_ID}", PROG_ID, VERSIONED_PROG_ID)


def expected(program):
    """The registration of the class for `program` (a Windows path): key -> default value."""
    clsid = f"CLSID\\{CLASS_ID}"
    return {
        PROG_ID: PROG_ID,
        f"{PROG_ID}\\CLSID": CLASS_ID,
        f"{PROG_ID}\\CurVer": VERSIONED_PROG_ID,
        VERSIONED_PROG_ID: PROG_ID,
        f"{VERSIONED_PROG_ID}\\CLSID": CLASS_ID,
        clsid: PROG_ID,
        f"{clsid}\\LocalServer32": f'"{program}"',
        f"{clsid}\\ProgID": VERSIONED_PROG_ID,
        f"{clsid}\\VersionIndependentProgID": PROG_ID,
    }


def read(query, hive):
    """The class's keys under hive\\Software\\Classes: key (below Software\\Classes) -> its default
    value (None when it has none), other values as KEY:NAME. `query(key)` runs `reg query KEY /s`
    and returns its output (nothing for a missing key)."""
    found = {}
    for key in CLASS_KEYS:
        current = None
        for line in query(f"{hive}\\{CLASSES}\\{key}").replace("\r", "").split("\n"):
            if line.startswith("HKEY_"):
                current = line.split(f"\\{CLASSES}\\", 1)[1]
                found.setdefault(current, None)
            m = re.match(r"^\s+(.+?)\s{4}(REG_\w+)\s{4}(.*)$", line)
            if m and current is not None:
                name = m.group(1)
                found[current if name == "(Default)" else f"{current}:{name}"] = m.group(3)
    return found

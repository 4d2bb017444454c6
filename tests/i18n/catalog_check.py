#!/usr/bin/env python3
"""Checks the catalogs against the sources.

  catalog_check.py ROOT              every text marked in po/POTFILES's files has a translation in
                                     every po/*.po (neither missing, empty nor fuzzy), with the
                                     same {N} places; every source file with a mark is listed
  catalog_check.py --self-test ROOT  the check fails on a copy of ROOT with an untranslated text
                                     (plain or counted) put in, with a marked file left out of
                                     POTFILES, and with a translation that lost its {0}
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

# The folders whose files may carry marks (the tests and the windows' own folders do not).
SOURCE_DIRS = ["cli", "sim", "serial", "upgrade", "upgrade_serial", "iap", "station", "discovery",
               "activity_log", "completion", "i18n", "records"]
# Files that name the marks without marking a text.
NOT_MARKS = {"i18n/i18n.h"}
# A counted text of the flasher's, Counted(n, "...", "..."), is a mark too.
MARK = re.compile(r'(?<![A-Za-z0-9_])((_|N_|NText)\(\s*"|Counted\([^,;()]*(\([^()]*\))?[^,;()]*,\s*")')
KEYWORDS = ["--keyword=_", "--keyword=N_", "--keyword=NText:1,2", "--keyword=Counted:2,3"]


def potfiles(root):
    with open(os.path.join(root, "po", "POTFILES"), encoding="utf-8") as f:
        return [line.strip() for line in f if line.strip() and not line.startswith("#")]


ESCAPES = {"n": "\n", "t": "\t", "\\": "\\", '"': '"', "r": "\r"}


def unquote(text):
    return re.sub(r'\\(.)', lambda m: ESCAPES.get(m.group(1), "\\" + m.group(1)), text[1:-1])


def entries(po_text):
    """(msgid, [msgstr...], fuzzy) of each entry of a catalog without line wrapping."""
    out = []
    current = None
    field = None
    for line in po_text.split("\n") + [""]:
        if not line.strip():
            if current is not None:
                out.append(current)
            current, field = None, None
            continue
        if current is None:
            current = {"msgid": None, "msgstr": [], "fuzzy": False, "obsolete": False}
        if line.startswith("#~"):
            current["obsolete"] = True
            continue
        if line.startswith("#,") and "fuzzy" in line:
            current["fuzzy"] = True
            continue
        if line.startswith("#"):
            continue
        m = re.match(r'^(msgctxt|msgid_plural|msgid|msgstr(?:\[\d+\])?) (".*")$', line)
        if m:
            field = m.group(1)
            value = unquote(m.group(2))
            if field == "msgid":
                current["msgid"] = value
            elif field.startswith("msgstr"):
                current["msgstr"].append(value)
        elif line.startswith('"') and field:
            value = unquote(line)
            if field == "msgid":
                current["msgid"] += value
            elif field.startswith("msgstr"):
                current["msgstr"][-1] += value
    return [e for e in out if e["msgid"] is not None and not e["obsolete"]]


def check(root):
    problems = []
    listed = potfiles(root)
    for name in listed:
        if not os.path.isfile(os.path.join(root, name)):
            problems.append(f"po/POTFILES names {name}, which does not exist")
    for folder in SOURCE_DIRS:
        for dirpath, _, files in os.walk(os.path.join(root, folder)):
            for f in sorted(files):
                if not f.endswith((".cpp", ".h")):
                    continue
                rel = os.path.relpath(os.path.join(dirpath, f), root)
                if rel in NOT_MARKS or rel in listed:
                    continue
                with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as src:
                    if MARK.search(src.read()):
                        problems.append(f"{rel} marks texts but is not in po/POTFILES")
    with tempfile.TemporaryDirectory() as tmp:
        pot = os.path.join(tmp, "brenvik.pot")
        subprocess.run(["xgettext", "--from-code=UTF-8", "--language=C++", *KEYWORDS, "--no-wrap",
                        "-o", pot, *[n for n in listed if os.path.isfile(os.path.join(root, n))]],
                       cwd=root, check=True)
        for po in sorted(f for f in os.listdir(os.path.join(root, "po")) if f.endswith(".po")):
            merged = os.path.join(tmp, po)
            subprocess.run(["msgmerge", "--quiet", "--no-wrap", "--no-fuzzy-matching", "-o", merged,
                            os.path.join(root, "po", po), pot], check=True)
            with open(merged, encoding="utf-8") as f:
                for e in entries(f.read()):
                    if e["msgid"] == "":
                        continue
                    shown = e["msgid"][:70].replace("\n", "\\n")
                    if e["fuzzy"] or not e["msgstr"] or any(s == "" for s in e["msgstr"]):
                        problems.append(f"po/{po}: no translation of \"{shown}\"")
                        continue
                    places = sorted(set(re.findall(r"\{\d+\}", e["msgid"])))
                    for s in e["msgstr"]:
                        found = sorted(set(re.findall(r"\{\d+\}", s)))
                        if found != places:
                            problems.append(f"po/{po}: \"{shown}\" has {places}, its translation {found}")
    return problems


def self_test(root):
    failures = []

    def copy():
        tmp = tempfile.mkdtemp()
        for folder in SOURCE_DIRS + ["po"]:
            if os.path.isdir(os.path.join(root, folder)):
                shutil.copytree(os.path.join(root, folder), os.path.join(tmp, folder))
        return tmp

    tmp = copy()
    try:
        if check(tmp):
            failures.append("the unchanged copy already fails: " + "; ".join(check(tmp)))
    finally:
        shutil.rmtree(tmp)

    # A source file changed or added in a copy of the tree: (path, mode, text, what the check's
    # report must name, what it means when it does not).
    faults = [
        (("cli", "main.cpp"), "a", '\nconst char* kNew = _("a new text without its translation");\n',
         "a new text without its translation", "an untranslated text was not caught"),
        (("cli", "board_report.cpp"), "a",
         '\nstd::string Waiting(long long n) { return Counted(n, "{0} new board", "{0} new boards"); }\n',
         "{0} new board", "an untranslated counted text was not caught"),
        (("cli", "new_part.cpp"), "w",
         '#include "board_report.h"\nstd::string Left(int n) { return cli::Counted(n, "{0} left", "{0} left"); }\n',
         "cli/new_part.cpp", "a file with counted texts only, missing from POTFILES, was not caught"),
        (("sim", "new_part.cpp"), "w", '#include "i18n.h"\nconst char* Word() { return _("result"); }\n',
         "sim/new_part.cpp", "a marked file missing from POTFILES was not caught"),
    ]
    for path, mode, text, named, meaning in faults:
        tmp = copy()
        try:
            with open(os.path.join(tmp, *path), mode, encoding="utf-8") as f:
                f.write(text)
            if not any(named in p for p in check(tmp)):
                failures.append(meaning)
        finally:
            shutil.rmtree(tmp)

    tmp = copy()
    try:
        po = os.path.join(tmp, "po", "zh_CN.po")
        with open(po, encoding="utf-8") as f:
            text = f.read()
        text = text.replace('msgstr "无法打开串口:{0}"', 'msgstr "无法打开串口"', 1)
        with open(po, "w", encoding="utf-8") as f:
            f.write(text)
        if not any("cannot open the port: {0}" in p for p in check(tmp)):
            failures.append("a translation that lost its {0} was not caught")
    finally:
        shutil.rmtree(tmp)
    return failures


def main():
    args = sys.argv[1:]
    if args and args[0] == "--self-test":
        failures = self_test(args[1])
        for f in failures:
            print("catalog check:", f)
        if not failures:
            print("catalog check: each fault put in was caught")
        return 1 if failures else 0
    problems = check(args[0])
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

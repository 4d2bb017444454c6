#!/usr/bin/python3
"""Runs every shell command of README.md and docs/guide/*.md, as the files give them.

Conventions of the documentation, which this check holds it to:

* A command a reader is meant to type is in a fenced block with the info string `sh`.
  Inline code (`like this`) names things and quotes fragments; it is not run.
* Every other fenced block says what it holds: `text` (output, log lines), `json`, `yaml`,
  `js`, `vb`, `powershell` or `bat`. A fence without one of these (bare ```, ```bash, ```shell,
  ```console ...) is an error, so that no command hides from the check.
* A `sh` block runs as written, as one `bash -euo pipefail` script, and must exit 0. It may be
  preceded (blank lines between allowed) by one marker comment:

    <!-- docs-check skip KIND: reason -->
        not run; KIND says why, the reason says what it needs. KIND is one of
        hardware  a real board or adapter          root     root or sudo
        install   installs packages                build    builds the tree or another preset
        windows   the Windows build, Wine          network  another machine or the LAN
        slow      takes minutes                    repo     rewrites files of the repository
    <!-- docs-check until-stopped: reason -->
        each command of the block runs until it is stopped (a window, a station); each must
        still run after a grace time or have ended with status 0, and is then ended.

  A marker that is malformed, of another kind, without a reason or not followed by a `sh`
  block is an error.
* Links: a link to a file of the repository must reach it, and one to `#a-heading` must
  reach a heading of that file (GitHub's anchors: lower case, punctuation dropped, blanks as
  hyphens).
* Options: in every `sh` block, run or skipped, each `--option` given to brenvik-flash,
  brenvik-sim or brenvik (also the .exe of the Windows build) must be one its `--help` names
  (HIDDEN lists the few a program leaves out of its help). Anywhere in the text, each
  `--option` must be one of these programs' or one of the other tools' in FOREIGN.
* Files: a `scripts/...` or `tests/...` path that a block names, run or skipped, must be in
  the repository.
* A block that runs never touches this machine's serial ports: its board is the simulator,
  reached by the link that `brenvik-sim --link NAME` makes in the block's directory, or the one
  `--simulate` starts. A command on a real port (/dev/ttyUSB0, a station that waits for USB
  boards) is marked `skip hardware`.

Where a block runs: a fresh directory of its own, laid out as the repository's top after
scripts/demo.sh (build/default/cli/brenvik-flash, build/default/sim/brenvik-sim and
build/default/app/brenvik are the programs of this build, linked; build/demo/sample.selk is a
small random image), with those programs' folders first on PATH. HOME and the XDG
directories are in it too, Qt draws offscreen, and both D-Bus addresses lead nowhere, so
nothing asks the machine's Avahi daemon and nothing leaves the machine. Standard input is
/dev/null. The blocks run in parallel.
"""

import argparse
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

SKIP_KINDS = {"hardware", "root", "install", "build", "windows", "network", "slow", "repo"}
OTHER_FENCES = {"text", "json", "yaml", "js", "vb", "powershell", "bat"}
PROGRAMS = ("brenvik-flash", "brenvik-sim", "brenvik")

# Options a program takes but leaves out of its --help; a block that runs shows each works.
HIDDEN = {"brenvik-flash": {"--completion"}, "brenvik-sim": {"--completion"}}

# Options of other tools that the text names, with the tool.
FOREIGN = {
    "--preset": "cmake, ctest",
    "--build": "cmake",
    "--target": "cmake --build",
    "--install": "cmake",
    "--prefix": "cmake --install; tests/windows/window_test.py",
    "--component": "cmake --install",
    "--prefix-script": "tests/windows/window_test.py",
    "--wine": "tests/windows/window_test.py",
    "--exe": "tests/windows/window_test.py",
    "--driver": "tests/windows/window_test.py",
    "--sim": "tests/windows/window_test.py",
    "--screenshot": "tests/windows/window_test.py",
    "--gtest_filter": "GoogleTest",
    "--pedantic": "lintian",
    "--no-net": "appstreamcli validate",
    "--dyn-syms": "readelf",
    "--ico": "brenvik-icon-render",
    "--system": "dbus-daemon",
    "--reload": "udevadm control",
    "--output-on-failure": "ctest",
    "--bogus": "a wrong switch the Windows window refuses (example)",
    "--Embedding": "a wrong switch the Windows window refuses (example)",
}

MARKER = re.compile(r"<!--\s*docs-check\s+(.*?)\s*-->", re.S)
FENCE = re.compile(r"^(\s*)```(.*)$")
OPTION = re.compile(r"(?<![\w-])--[A-Za-z][A-Za-z0-9_-]*")

# A long-running command's grace: still running after this many seconds counts as started
# well. A refused option ends these programs at once (the window: 0.01 s here).
GRACE_S = 2.0
# Whole-block limit: the slowest block (four simulated upgrades of 8 KiB one after another,
# about 1.4 s each) took 6.7 s here; about nine times that, for a loaded machine.
BLOCK_LIMIT_S = 60.0
SAMPLE_BYTES = 8192


class Block:
    def __init__(self, path, line, info, text, marker, marker_line):
        self.path, self.line, self.info, self.text = path, line, info, text
        self.marker, self.marker_line = marker, marker_line

    def where(self):
        return f"{self.path}:{self.line}"


def parse(path, errors):
    """The fenced blocks of one file, each with the marker comment before it, if any."""
    blocks = []
    lines = Path(path).read_text(encoding="utf-8").split("\n")
    pending = None  # (marker text, line number) waiting for its block
    i = 0
    while i < len(lines):
        line = lines[i]
        m = FENCE.match(line)
        if m:
            indent, info = m.group(1), m.group(2).strip()
            body = []
            j = i + 1
            while j < len(lines) and not re.match(r"^\s*```\s*$", lines[j]):
                body.append(lines[j][len(indent):] if lines[j].startswith(indent) else lines[j])
                j += 1
            if j == len(lines):
                errors.append(f"{path}:{i + 1}: a fence that is never closed")
                break
            if info != "sh" and info not in OTHER_FENCES:
                errors.append(f"{path}:{i + 1}: a fenced block marked {info or 'with nothing'!r}: "
                              f"commands go in sh blocks, anything else says what it is "
                              f"({', '.join(sorted(OTHER_FENCES))})")
            if pending and info != "sh":
                errors.append(f"{path}:{pending[1]}: a marker before a block that is not sh")
            if info == "sh":
                blocks.append(Block(path, i + 1, info, "\n".join(body) + "\n",
                                    pending[0] if pending else None, pending[1] if pending else 0))
            pending = None
            i = j + 1
            continue
        stripped = line.strip()
        if stripped.startswith("<!--") and "docs-check" in line:
            text = line
            k = i
            while "-->" not in text and k + 1 < len(lines):
                k += 1
                text += "\n" + lines[k]
            mm = MARKER.search(text)
            if not mm:
                errors.append(f"{path}:{i + 1}: a docs-check marker that is not one HTML comment")
            else:
                if pending:
                    errors.append(f"{path}:{pending[1]}: a marker not followed by a block")
                pending = (mm.group(1), i + 1)
            i = k + 1
            continue
        if stripped and pending:
            errors.append(f"{path}:{pending[1]}: a marker not followed by a block")
            pending = None
        i += 1
    if pending:
        errors.append(f"{path}:{pending[1]}: a marker at the end, with no block")
    return blocks


def mode_of(block, errors):
    """'run', 'until-stopped' or 'skip' for a block; a bad marker is an error."""
    if block.marker is None:
        return "run"
    where = f"{block.path}:{block.marker_line}"
    m = re.fullmatch(r"skip\s+(\w+)\s*:\s*(.*)", block.marker, re.S)
    if m:
        if m.group(1) not in SKIP_KINDS:
            errors.append(f"{where}: skip of kind {m.group(1)!r}, not one of "
                          f"{', '.join(sorted(SKIP_KINDS))}")
        if not m.group(2).strip():
            errors.append(f"{where}: a skip without its reason")
        return "skip"
    m = re.fullmatch(r"until-stopped\s*:\s*(.*)", block.marker, re.S)
    if m:
        if not m.group(1).strip():
            errors.append(f"{where}: until-stopped without its reason")
        return "until-stopped"
    errors.append(f"{where}: a marker that is neither 'skip KIND: reason' nor "
                  f"'until-stopped: reason': {block.marker!r}")
    return "skip"


def complete(command):
    """Whether shell quoting in the text is closed."""
    try:
        shlex.split(command, comments=True)
        return True
    except ValueError:
        return False


def commands(text):
    """The block's commands: continuation lines and quotes over several lines joined,
    comment-only lines and blank ones left out."""
    out, current = [], ""
    for line in text.split("\n"):
        if current == "" and (not line.strip() or line.strip().startswith("#")):
            continue
        if line.rstrip().endswith("\\"):
            current += line.rstrip()[:-1] + " "
            continue
        current += line
        if not complete(current):
            current += "\n"
            continue
        out.append(current)
        current = ""
    if current:
        out.append(current)
    return out


# Words that run the command after them: the option check looks through them.
WRAPPERS = {"sudo", "exec", "time", "nohup", "env", "wine", "wine64", "scripts/wine-run.sh"}


def help_options(program, env):
    text = subprocess.run([program, "--help"], capture_output=True, text=True, env=env,
                          timeout=30, stdin=subprocess.DEVNULL)
    if text.returncode != 0:
        raise SystemExit(f"{program} --help ended with status {text.returncode}")
    return set(OPTION.findall(text.stdout))


def check_options(block, options, errors):
    for command in commands(block.text):
        try:
            lexer = shlex.shlex(command, posix=True, punctuation_chars=True)
            lexer.whitespace_split = True
            lexer.commenters = "#"
            tokens = list(lexer)
        except ValueError as e:
            errors.append(f"{block.where()}: cannot read {command!r}: {e}")
            continue
        program, at_start = None, True
        for token in tokens:
            if token and set(token) <= set("|&;<>()"):
                program, at_start = None, True
                continue
            if at_start:
                if re.match(r"^[A-Za-z_][A-Za-z0-9_]*=", token) or token in WRAPPERS:
                    continue
                at_start = False
                name = os.path.basename(token)
                if name.endswith(".exe"):
                    name = name[:-4]
                program = name if name in PROGRAMS else None
                continue
            if program and token.startswith("--"):
                option = token.split("=", 1)[0]
                if option not in options[program] and option not in HIDDEN.get(program, ()):
                    errors.append(f"{block.where()}: {program} has no option {option} "
                                  f"(not in its --help): {command.strip()}")


def check_paths(block, src, errors):
    """A script or test of the repository that a block names (run or skipped) must be there."""
    for command in commands(block.text):
        for token in re.findall(r"(?<![\w./-])((?:scripts|tests)/[\w./-]+)", command):
            if not (src / token).exists():
                errors.append(f"{block.where()}: {token} is not in the repository")


def check_text_options(path, options, errors):
    known = set().union(*options.values(), *HIDDEN.values(), FOREIGN)
    for n, line in enumerate(Path(path).read_text(encoding="utf-8").split("\n"), 1):
        for option in OPTION.findall(line):
            if option not in known:
                errors.append(f"{path}:{n}: {option} is no option of "
                              f"{', '.join(PROGRAMS)} (their --help) nor of another tool named")


def anchors(path):
    """GitHub's anchors of a file's headings."""
    seen, out = {}, set()
    in_fence = False
    for line in Path(path).read_text(encoding="utf-8").split("\n"):
        if line.lstrip().startswith("```"):
            in_fence = not in_fence
        m = None if in_fence else re.match(r"^#{1,6}\s+(.*?)\s*#*\s*$", line)
        if m:
            slug = re.sub(r"[^\w\- ]", "", m.group(1).lower()).replace(" ", "-")
            n = seen.get(slug, 0)
            seen[slug] = n + 1
            out.add(slug if n == 0 else f"{slug}-{n}")
    return out


LINK = re.compile(r"\]\(([^)\s]+)\)")


def check_links(path, errors):
    text = Path(path).read_text(encoding="utf-8")
    for n, line in enumerate(text.split("\n"), 1):
        for target in LINK.findall(line):
            if re.match(r"^[a-z][a-z0-9+.-]*:", target):
                continue  # another site: not checked here, nothing leaves the machine
            file_part, _, anchor = target.partition("#")
            dest = (Path(path).parent / file_part).resolve() if file_part else Path(path)
            if not dest.exists():
                errors.append(f"{path}:{n}: a link to {file_part}, which is not there")
                continue
            if anchor and dest.suffix == ".md" and anchor not in anchors(dest):
                errors.append(f"{path}:{n}: a link to #{anchor}, no heading of {dest.name}")


def workspace(root, programs):
    """A directory laid out as the repository's top after scripts/demo.sh."""
    for sub, program in (("cli", "brenvik-flash"), ("sim", "brenvik-sim"), ("app", "brenvik")):
        d = root / "build" / "default" / sub
        d.mkdir(parents=True)
        (d / program).symlink_to(programs[program])
    (root / "build" / "demo").mkdir(parents=True)
    (root / "build" / "demo" / "sample.selk").write_bytes(os.urandom(SAMPLE_BYTES))
    for d in ("home", "state", "config", "data", "cache", "run"):
        (root / ".env" / d).mkdir(parents=True)
    (root / ".env" / "run").chmod(0o700)


def environment(root, base):
    env = dict(base)
    e = root / ".env"
    env.update({
        "PATH": ":".join(str(root / "build" / "default" / s) for s in ("cli", "sim", "app"))
                + ":" + base.get("PATH", "/usr/bin:/bin"),
        "HOME": str(e / "home"),
        "XDG_STATE_HOME": str(e / "state"),
        "XDG_CONFIG_HOME": str(e / "config"),
        "XDG_DATA_HOME": str(e / "data"),
        "XDG_CACHE_HOME": str(e / "cache"),
        "XDG_RUNTIME_DIR": str(e / "run"),
        "QT_QPA_PLATFORM": "offscreen",
        "DBUS_SYSTEM_BUS_ADDRESS": f"unix:path={e / 'no-system-bus'}",
        "DBUS_SESSION_BUS_ADDRESS": f"unix:path={e / 'no-session-bus'}",
        "LC_ALL": "C.UTF-8",
    })
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    return env


def last_lines(data, n):
    lines = data.decode("utf-8", "replace").strip().split("\n")[-n:]
    return "\n    ".join(line if len(line) <= 160 else line[:157] + "..." for line in lines)


def end_group(proc):
    try:
        os.killpg(proc.pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    try:
        proc.wait(timeout=5)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
    # The group's other members (a job the block put in the background) go too.
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def run_block(block, mode, programs, base_env, keep):
    """None when the block did as it should, else what went wrong."""
    root = Path(tempfile.mkdtemp(prefix="docs-check-"))
    try:
        workspace(root, programs)
        env = environment(root, base_env)
        if mode == "run":
            script = "set -euo pipefail\n" + block.text
            proc = subprocess.Popen(["bash", "-c", script], cwd=root, env=env,
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT, start_new_session=True)
            try:
                out, _ = proc.communicate(timeout=BLOCK_LIMIT_S)
            except subprocess.TimeoutExpired:
                end_group(proc)
                return f"still running after {BLOCK_LIMIT_S:.0f} s"
            end_group(proc)
            if proc.returncode != 0:
                return f"exit status {proc.returncode}; its last lines:\n    " + last_lines(out, 15)
            return None
        procs = []
        for command in commands(block.text):
            procs.append((command, subprocess.Popen(
                ["bash", "-euo", "pipefail", "-c", command], cwd=root, env=env,
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                start_new_session=True)))
        time.sleep(GRACE_S)
        problems = []
        for command, proc in procs:
            status = proc.poll()
            if status is None:
                end_group(proc)
            elif status != 0:
                problems.append(f"{command.strip()!r} ended with status {status} within "
                                f"{GRACE_S:.0f} s:\n    " + last_lines(proc.stdout.read(), 10))
            else:
                end_group(proc)
        return "\n  ".join(problems) if problems else None
    finally:
        if keep:
            print(f"  kept {root}")
        else:
            shutil.rmtree(root, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--source-dir", required=True, type=Path)
    parser.add_argument("--flash", required=True, help="the build's brenvik-flash")
    parser.add_argument("--sim", required=True, help="the build's brenvik-sim")
    parser.add_argument("--window", required=True, help="the build's brenvik")
    parser.add_argument("--keep", action="store_true", help="keep the blocks' directories")
    parser.add_argument("files", nargs="*", type=Path,
                        help="the files to check (default: README.md and docs/guide/*.md)")
    args = parser.parse_args()

    src = args.source_dir.resolve()
    files = args.files or [src / "README.md"] + sorted((src / "docs" / "guide").glob("*.md"))
    programs = {"brenvik-flash": os.path.abspath(args.flash),
                "brenvik-sim": os.path.abspath(args.sim),
                "brenvik": os.path.abspath(args.window)}
    base_env = dict(os.environ)
    with tempfile.TemporaryDirectory(prefix="docs-check-help-") as d:
        help_env = environment(Path(d), base_env)
        options = {name: help_options(path, help_env) for name, path in programs.items()}

    errors = []
    blocks = []
    for f in files:
        check_text_options(f, options, errors)
        check_links(f, errors)
        for block in parse(f, errors):
            blocks.append((block, mode_of(block, errors)))
    for block, _ in blocks:
        check_options(block, options, errors)
        check_paths(block, src, errors)

    to_run = [(b, m) for b, m in blocks if m != "skip"]
    started = time.monotonic()
    with ThreadPoolExecutor(max_workers=6) as pool:
        def timed(bm):
            t = time.monotonic()
            problem = run_block(bm[0], bm[1], programs, base_env, args.keep)
            return bm, problem, time.monotonic() - t
        results = list(pool.map(timed, to_run))
    for (block, mode), problem, seconds in results:
        if problem:
            errors.append(f"{block.where()}: the block failed: {problem}")
        else:
            print(f"ok   {block.where()} ({mode}, {seconds:.1f} s)")
    for block, mode in blocks:
        if mode == "skip":
            print(f"skip {block.where()}: {block.marker}")
    print(f"{len(to_run)} blocks run in {time.monotonic() - started:.1f} s, "
          f"{len(blocks) - len(to_run)} skipped, in {len(files)} files")
    for e in errors:
        print("FAIL " + e)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())

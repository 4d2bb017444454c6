#!/usr/bin/python3
"""The documentation check itself: each small page below is one fault it must report (and a
sound page it must pass), run through docs_commands_test.py with this build's programs."""

import argparse
import subprocess
import sys
import tempfile
from pathlib import Path

FENCE = "```"

# (name, page, exit status expected, texts its output must hold)
CASES = [
    ("sound page", f"""# A page

<!-- docs-check skip hardware: a board on a real port -->
{FENCE}sh
false
{FENCE}

<!-- docs-check until-stopped: the window runs until closed -->
{FENCE}sh
build/default/app/brenvik --simulate
{FENCE}

{FENCE}sh
build/default/sim/brenvik-sim --once --save got.bin --link board &
while kill -0 $! && [ ! -e board ]; do sleep 0.1; done
brenvik-flash --quiet --port board build/demo/sample.selk
wait
cmp got.bin build/demo/sample.selk
{FENCE}

{FENCE}text
output, not run
{FENCE}
""", 0, ["2 blocks run", "1 skipped", "(until-stopped, "]),
    ("an option the program does not have", f"""{FENCE}sh
build/default/cli/brenvik-flash --simulated build/demo/sample.selk
{FENCE}
""", 1, ["brenvik-flash has no option --simulated", "the block failed: exit status 2"]),
    ("a command that fails", f"""{FENCE}sh
build/default/cli/brenvik-flash --quiet --simulate build/demo/sample.selk
cmp build/demo/sample.selk /dev/null
{FENCE}
""", 1, ["the block failed: exit status 1"]),
    ("a block that needs a board, unmarked", f"""{FENCE}sh
build/default/cli/brenvik-flash --port no-such-board build/demo/sample.selk
{FENCE}
""", 1, ["the block failed: exit status 3"]),
    ("a long-running program that ends at once", f"""<!-- docs-check until-stopped: a window -->
{FENCE}sh
build/default/app/brenvik --no-such-option
{FENCE}
""", 1, ["ended with status 2 within"]),
    ("a fence that says nothing", f"""{FENCE}
build/default/cli/brenvik-flash --list-ports
{FENCE}
""", 1, ["a fenced block marked 'with nothing'"]),
    ("a fence of another shell", f"""{FENCE}bash
true
{FENCE}
""", 1, ["a fenced block marked 'bash'"]),
    ("a skip of an unknown kind", f"""<!-- docs-check skip someday: later -->
{FENCE}sh
true
{FENCE}
""", 1, ["skip of kind 'someday'"]),
    ("a skip without a reason", f"""<!-- docs-check skip root: -->
{FENCE}sh
true
{FENCE}
""", 1, ["a skip without its reason"]),
    ("a marker with no block after it", """<!-- docs-check skip root: needs root -->
Some text.
""", 1, ["a marker not followed by a block"]),
    ("an option named in the text that no program has", """Give `--frobnicate` to the flasher.
""", 1, ["--frobnicate is no option"]),
    ("links to a heading and a file that are not there", """# A page

## A heading

See [above](#a-heading), [nowhere](#no-such-heading) and [a page](no-such-page.md).
""", 1, ["a link to #no-such-heading", "a link to no-such-page.md, which is not there"]),
    ("a script that is not there", f"""<!-- docs-check skip slow: minutes -->
{FENCE}sh
scripts/no-such-script.sh 60
{FENCE}
""", 1, ["scripts/no-such-script.sh is not in the repository"]),
]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--check", required=True, type=Path)
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--flash", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--window", required=True)
    args = parser.parse_args()
    failures = 0
    with tempfile.TemporaryDirectory(prefix="docs-selftest-") as d:
        for n, (name, page, want_status, want_texts) in enumerate(CASES):
            path = Path(d) / f"case{n}.md"
            path.write_text(page, encoding="utf-8")
            run = subprocess.run(
                [sys.executable, str(args.check), "--source-dir", args.source_dir,
                 "--flash", args.flash, "--sim", args.sim, "--window", args.window, str(path)],
                capture_output=True, text=True, timeout=120)
            missing = [t for t in want_texts if t not in run.stdout]
            if run.returncode != want_status or missing:
                failures += 1
                print(f"FAIL {name}: status {run.returncode} (wanted {want_status}), "
                      f"missing {missing}\n{run.stdout}{run.stderr}")
            else:
                print(f"ok   {name}")
    print(f"{len(CASES) - failures} of {len(CASES)} cases as they should be")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

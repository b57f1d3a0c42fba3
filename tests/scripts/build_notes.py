#!/usr/bin/python3
"""The build prints no notes of the libraries' headers.

  build_notes.py --source DIR --build DIR

Compiles again, with the build's own command lines (compile_commands.json),
into a scratch folder: every source that includes a Boost header known to
print a "#pragma message" note, and a few that include it through
"tessel/common/json_parser.hpp"; the compiler must print nothing. Exit code
0 when none printed anything.
"""
import argparse
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile

# Headers that print a note when a configuration macro is missing, and the
# header of our own that includes them without it.
NOISY = ("<boost/property_tree/json_parser.hpp>", "<boost/bind.hpp>")
QUIET = ('"tessel/common/json_parser.hpp"',)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--source", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--count", type=int, default=3)
    args = parser.parse_args()
    with open(os.path.join(args.build, "compile_commands.json")) as f:
        entries = json.load(f)
    chosen, through_ours = [], []
    for e in entries:
        path = e["file"]
        if not path.endswith(".cpp") or not os.path.isfile(path):
            continue
        with open(path, errors="replace") as f:
            text = f.read()
        if any("#include " + h in text for h in NOISY):
            chosen.append(e)
        elif len(through_ours) < args.count and any("#include " + h in text for h in QUIET):
            through_ours.append(e)
    if not through_ours:
        print("FAILED: no source includes %s" % ", ".join(QUIET))
        return 1
    chosen += through_ours
    failed = 0
    with tempfile.TemporaryDirectory(prefix="velmor-notes-") as scratch:
        for n, e in enumerate(chosen):
            words = shlex.split(e["command"])
            kept, skip = [], 0
            for i, w in enumerate(words):
                if skip:
                    skip -= 1
                    continue
                if w in ("-MT", "-MF", "-o"):
                    skip = 1
                    continue
                if w in ("-MD", "-MMD"):
                    continue
                kept.append(w)
            kept += ["-o", os.path.join(scratch, "%d.o" % n)]
            done = subprocess.run(kept, cwd=e["directory"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  text=True)
            rel = os.path.relpath(e["file"], args.source)
            if done.returncode != 0 or done.stdout.strip():
                failed += 1
                notes = [l for l in done.stdout.splitlines() if re.search(r"note|warning|error", l)]
                print("%s: FAILED (exit code %d)\n  %s" % (rel, done.returncode, "\n  ".join(notes[:6])))
            else:
                print("%s: quiet" % rel)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""`make run` builds only what it runs.

  make_run_targets.py --source DIR --build DIR

Reads the build command of `make run` from a dry run (make -n) and asks
ninja for every command that command would run in the given build tree: they
must make the server, the registry tool and the Python client of
scripts/call_server, and compile or link no test and no benchmark. Exit code
0 when all held.
"""
import argparse
import re
import shlex
import subprocess
import sys


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--source", required=True)
    parser.add_argument("--build", required=True)
    args = parser.parse_args()
    dry = subprocess.run(["make", "-n", "-C", args.source, "run", "BUILD=" + args.build],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    builds = [shlex.split(line) for line in dry.stdout.splitlines() if line.startswith("cmake --build")]
    if dry.returncode != 0 or len(builds) != 1:
        print("FAILED: no single build command in `make -n run`:\n" + dry.stdout)
        return 1
    words = builds[0]
    targets = words[words.index("--target") + 1:] if "--target" in words else ["all"]
    commands = subprocess.run(["ninja", "-C", args.build, "-t", "commands"] + targets, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True)
    if commands.returncode != 0:
        print("FAILED: ninja -t commands %s:\n%s" % (" ".join(targets), commands.stdout))
        return 1
    lines = commands.stdout.splitlines()
    problems = []
    for what, pattern in (("the server", r"\s-o server/program/server(\s|$)"),
                          ("the registry tool", r"\s-o server/tools/reg(\s|$)"),
                          ("the Python client", r"--gen py\s")):
        if not any(re.search(pattern, line) for line in lines):
            problems.append("%s is not built" % what)
    tests = [line for line in lines
             if re.search(r"\s-c \S*/(tests|bench)/\S+\.cpp(\s|$)", line) or re.search(r"gtest|gmock|benchmark", line)]
    if tests:
        problems.append("%d commands build tests or benchmarks, e.g. %s" % (len(tests), tests[0][:200]))
    print("make run: --target %s, %d build commands" % (" ".join(targets), len(lines)))
    for p in problems:
        print("FAILED: " + p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

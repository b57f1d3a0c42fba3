#!/usr/bin/python3
"""`make run` and scripts/demo build only what they run.

  make_run_targets.py --source DIR --build DIR

Reads the build command of `make run` from a dry run (make -n), and the
targets scripts/demo builds from the script, and asks ninja for every
command each would run in the given build tree: they must make the server,
the registry tool and the Python client of scripts/call_server (the demo
the client too), and compile or link no test and no benchmark. Exit code 0
when all held.
"""
import argparse
import importlib.machinery
import importlib.util
import os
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
    problems = check("make run", args.build, targets, ())
    # The demo's own build (scripts/demo builds before it starts anything).
    loader = importlib.machinery.SourceFileLoader("demo", os.path.join(args.source, "scripts", "demo"))
    demo = importlib.util.module_from_spec(importlib.util.spec_from_loader("demo", loader))
    loader.exec_module(demo)
    problems += check("scripts/demo", args.build, list(demo.BUILD_TARGETS),
                      (("the client", r"\s-o client/program/client(\s|$)"),))
    for p in problems:
        print("FAILED: " + p)
    return 1 if problems else 0


def check(who, build, targets, more):
    """What is wrong with the commands ninja would run for the targets."""
    commands = subprocess.run(["ninja", "-C", build, "-t", "commands"] + targets, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True)
    if commands.returncode != 0:
        return ["%s: ninja -t commands %s:\n%s" % (who, " ".join(targets), commands.stdout)]
    lines = commands.stdout.splitlines()
    problems = []
    for what, pattern in (("the server", r"\s-o server/program/server(\s|$)"),
                          ("the registry tool", r"\s-o server/tools/reg(\s|$)"),
                          ("the Python client", r"--gen py\s")) + tuple(more):
        if not any(re.search(pattern, line) for line in lines):
            problems.append("%s: %s is not built" % (who, what))
    tests = [line for line in lines
             if re.search(r"\s-c \S*/(tests|bench)/\S+\.cpp(\s|$)", line) or re.search(r"gtest|gmock|benchmark", line)]
    if tests:
        problems.append("%s: %d commands build tests or benchmarks, e.g. %s" % (who, len(tests), tests[0][:200]))
    print("%s: --target %s, %d build commands" % (who, " ".join(targets), len(lines)))
    return problems


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""Every command the README shows runs as written, in its harmless form.

  readme_commands.py --source DIR --build DIR

The commands are the README's indented code lines. Each is taken as a user
would type it in the source folder after `make build` (a path under
"build/" is one of the built tree given), and run in a form that changes
nothing: `make` as a dry run (-n), `ctest` as a listing (-N), a gtest
program as a listing of its tests, every other program with --help. The
program must exist where the README says and answer with exit code 0. A
path the README names in backticks ("tests/...", "scripts/...", "bench/...")
must exist too. Prints one line per command; exit code 0 when all held.
"""
import argparse
import os
import re
import shlex
import subprocess
import sys
import tempfile


def code_lines(readme):
    """The README's indented code lines (four spaces after a blank line or
    another code line), with their line numbers."""
    out = []
    previous_blank_or_code = True
    for number, line in enumerate(readme.splitlines(), 1):
        if line.startswith("    ") and line.strip() and previous_blank_or_code:
            out.append((number, line.strip()))
            previous_blank_or_code = True
            continue
        previous_blank_or_code = not line.strip()
    return out


def without_comment(command):
    return re.sub(r"\s+#.*$", "", command).strip()


def harmless(command, source, build, scratch):
    """(argv, cwd, environment) of the command's harmless form."""
    cwd = source
    if command.startswith("cd build && "):
        cwd = build
        command = command[len("cd build && "):]
    words = shlex.split(command)
    env = dict(os.environ)
    # Variables set before the program point into the scratch folder.
    while words and re.match(r"^[A-Z_][A-Z0-9_]*=", words[0]):
        name = words.pop(0).split("=", 1)[0]
        env[name] = os.path.join(scratch, name.lower())
        os.makedirs(env[name], exist_ok=True)
    env.setdefault("VELMOR_MACHINE_ROOT", os.path.join(scratch, "machine"))
    os.makedirs(env["VELMOR_MACHINE_ROOT"], exist_ok=True)
    program, rest = words[0], words[1:]
    if program == "make":
        # The build folder the README names is this tree's.
        rest = [w for w in rest if not w.startswith("BUILD=")]
        return ["make", "-n", "-C", source] + rest + ["BUILD=" + build], cwd, env
    if program == "ctest":
        return ["ctest", "-N"] + rest, cwd, env
    path = program
    if path.startswith("./"):
        path = path[2:]
    if path.startswith("build/"):
        if cwd != source:
            raise RuntimeError("a build path run from inside the build folder")
        path = os.path.join(build, path[len("build/"):])
    else:
        path = os.path.join(cwd, path)
    if not os.path.isfile(path):
        raise RuntimeError("%s does not exist (as %s)" % (program, path))
    if not os.access(path, os.X_OK):
        raise RuntimeError("%s is not executable" % program)
    if path.endswith("_tests"):
        return [path, "--gtest_list_tests"] + [w for w in rest if w.startswith("--gtest_filter")], cwd, env
    return [path, "--help"], cwd, env


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--build", required=True)
    args = parser.parse_args()
    source, build = os.path.abspath(args.source), os.path.abspath(args.build)
    with open(os.path.join(source, "README.md")) as f:
        readme = f.read()
    failed = 0
    checked = 0
    with tempfile.TemporaryDirectory(prefix="readme-") as scratch:
        for number, line in code_lines(readme):
            command = without_comment(line)
            if not command:
                continue
            checked += 1
            try:
                argv, cwd, env = harmless(command, source, build, scratch)
                done = subprocess.run(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                      stderr=subprocess.STDOUT, text=True, timeout=120)
                if done.returncode != 0:
                    raise RuntimeError("%s ended with %d:\n%s" % (" ".join(argv), done.returncode, done.stdout[-2000:]))
                print("ok   README:%d  %s" % (number, command))
            except Exception as e:  # noqa: BLE001 - every failure is reported the same way
                failed += 1
                print("FAIL README:%d  %s\n     %s" % (number, command, e))
        # Paths named in the prose.
        for number, text in enumerate(readme.splitlines(), 1):
            for named in re.findall(r"`((?:tests|scripts|bench)/[^` <>]+)", text):
                checked += 1
                if os.path.exists(os.path.join(source, named)):
                    print("ok   README:%d  %s exists" % (number, named))
                else:
                    failed += 1
                    print("FAIL README:%d  %s does not exist" % (number, named))
    print("%d checked, %d failed" % (checked, failed))
    return 1 if failed or checked == 0 else 0


if __name__ == "__main__":
    sys.exit(main())

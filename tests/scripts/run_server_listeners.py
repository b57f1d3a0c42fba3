#!/usr/bin/python3
"""What `make run` starts listens where its lines say, and scripts/call_server
says what it needs.

  run_server_listeners.py --source DIR --build DIR

Runs scripts/run_server as `make run` does (after its build), with a fresh
state folder of its own, and reads the kernel's table of listening sockets
(`ss -ltn`): a first start opens the ports without login (20000, 20002) on
127.0.0.1 only and its lines say so and how to open them; scripts/call_server
then answers, and Ctrl-C ends the server with 0. A second start after the
user has set PlainListenAddress keeps that address and binds it. Before any
start, scripts/call_server without the state folder names the folder and
`make run`. Exit code 0 when all held, 3 when a fixed port is taken.
"""
import argparse
import os
import signal
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from script_test import Background, Checks  # noqa: E402

PORTS = (20000, 20001, 20002)
PLAIN = (20000, 20002)
KEY = "HKLM\\Software\\Orvane"


def listening():
    """The addresses each TCP port listens on, from `ss -ltn`."""
    out = subprocess.run(["ss", "-ltnH"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True).stdout
    found = {}
    for line in out.splitlines():
        fields = line.split()
        if len(fields) < 4:
            continue
        address, _, port = fields[3].rpartition(":")
        if port.isdigit():
            found.setdefault(int(port), set()).add(address.strip("[]"))
    return found


class Server(Background):
    """scripts/run_server in the background, its output gathered."""

    def __init__(self, source, build, env):
        super().__init__([os.path.join(source, "scripts", "run_server")], cwd=source, env=dict(env, BUILD=build))

    def wait_listening(self, seconds=60):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                return False
            if all(p in listening() for p in PORTS):
                return True
            time.sleep(0.2)
        return False

    def interrupt(self):
        """Ctrl-C: the exit code."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
        return self.end(60)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--source", required=True)
    parser.add_argument("--build", required=True)
    args = parser.parse_args()
    source, build = os.path.abspath(args.source), os.path.abspath(args.build)
    if any(p in listening() for p in PORTS):
        print("skipped: a fixed port is taken")
        return 3
    reg = os.path.join(build, "server", "tools", "reg")
    checks = Checks()
    expect = checks.expect

    with tempfile.TemporaryDirectory(prefix="velmor-run-") as scratch:
        state = os.path.join(scratch, "state")
        env = dict(os.environ, VELMOR_RUN_DIR=state, VELMOR_LOCAL_SYSTEM="1", BUILD=build)
        env.pop("VELMOR_MACHINE_ROOT", None)
        env.pop("DAVROOT", None)
        reg_env = dict(env, VELMOR_MACHINE_ROOT=os.path.join(state, "machine"))

        # Before `make run`: no state folder.
        called = subprocess.run([os.path.join(source, "scripts", "call_server")], cwd=source, env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        expect(called.returncode != 0 and state in called.stdout and "make run" in called.stdout
               and "Traceback" not in called.stdout,
               "call_server without a state folder does not name it and `make run`", called.stdout)

        # A first start opens the ports without login on loopback only; a
        # later one keeps the address the user set, and binds it.
        for what, users, address in (("a first start", None, "127.0.0.1"), ("the user's address", "127.0.0.2",
                                                                            "127.0.0.2")):
            if users:
                subprocess.run([reg, "add", KEY, "/v", "PlainListenAddress", "/t", "REG_SZ", "/d", users, "/f"],
                               env=reg_env, stdout=subprocess.DEVNULL, check=True)
            server = Server(source, build, env)
            up = server.wait_listening()
            expect(up, "%s: the server did not listen" % what, server.text())
            if up:
                seen = listening()
                for port in PLAIN:
                    expect(seen.get(port) == {address}, "%s: port %d listens on %s, not on %s only"
                           % (what, port, sorted(seen.get(port, ())), address))
                text = server.text()
                expect(address in text and "PlainListenAddress" in text and "reg add" in text,
                       "%s: the lines of `make run` do not say where the ports without login listen and how to "
                       "open them" % what, text)
                called = subprocess.run([os.path.join(source, "scripts", "call_server")], cwd=source, env=env,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=120)
                expect(called.returncode == 0, "%s: call_server did not answer" % what, called.stdout)
            rc = server.interrupt()
            expect(rc == 0, "%s: Ctrl-C ended the server with %s" % (what, rc), server.text()[-3000:])
            query = subprocess.run([reg, "query", KEY, "/v", "PlainListenAddress"], env=reg_env,
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True).stdout
            expect(address in query and query.count("PlainListenAddress") == 1,
                   "%s: the state folder's registry does not hold PlainListenAddress %s" % (what, address), query)
    return checks.verdict()


if __name__ == "__main__":
    sys.exit(main())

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
import threading
import time

sys.dont_write_bytecode = True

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


class Server:
    """scripts/run_server in the background, its output gathered."""

    def __init__(self, source, build, env):
        self.lines = []
        self.process = subprocess.Popen([os.path.join(source, "scripts", "run_server")], cwd=source,
                                        env=dict(env, BUILD=build), stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, text=True, start_new_session=True)
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()

    def read(self):
        for line in self.process.stdout:
            self.lines.append(line)

    def text(self):
        return "".join(self.lines)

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
        try:
            self.process.wait(60)
        except subprocess.TimeoutExpired:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()
        self.reader.join(5)
        return self.process.returncode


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
    problems = []

    def expect(condition, what, output=""):
        if not condition:
            problems.append(what)
            print("FAILED: %s%s" % (what, ("\n  " + output.replace("\n", "\n  ")) if output else ""))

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

        # A first start: the ports without login on loopback only.
        server = Server(source, build, env)
        up = server.wait_listening()
        expect(up, "the server did not listen", server.text())
        if up:
            seen = listening()
            for port in PLAIN:
                expect(seen.get(port) == {"127.0.0.1"}, "port %d listens on %s, not on 127.0.0.1 only"
                       % (port, sorted(seen.get(port, ()))))
            text = server.text()
            expect("127.0.0.1" in text and "PlainListenAddress" in text and "reg add" in text,
                   "the lines of `make run` do not say where the ports without login listen and how to open them",
                   text)
            called = subprocess.run([os.path.join(source, "scripts", "call_server")], cwd=source, env=env,
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=120)
            expect(called.returncode == 0, "call_server did not answer", called.stdout)
        rc = server.interrupt()
        expect(rc == 0, "Ctrl-C ended the server with %s" % rc, server.text()[-3000:])
        query = subprocess.run([reg, "query", KEY, "/v", "PlainListenAddress"], env=reg_env,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True).stdout
        expect("127.0.0.1" in query, "the state folder's registry holds no PlainListenAddress 127.0.0.1", query)

        # The user's own address is kept and bound.
        subprocess.run([reg, "add", KEY, "/v", "PlainListenAddress", "/t", "REG_SZ", "/d", "127.0.0.2", "/f"],
                       env=reg_env, stdout=subprocess.DEVNULL, check=True)
        server = Server(source, build, env)
        up = server.wait_listening()
        expect(up, "the server did not listen again", server.text())
        if up:
            seen = listening()
            for port in PLAIN:
                expect(seen.get(port) == {"127.0.0.2"}, "port %d listens on %s, not on the user's 127.0.0.2 only"
                       % (port, sorted(seen.get(port, ()))))
            expect("127.0.0.2" in server.text(), "the lines of `make run` do not name the user's address",
                   server.text())
        rc = server.interrupt()
        expect(rc == 0, "Ctrl-C ended the second server with %s" % rc, server.text()[-3000:])
        query = subprocess.run([reg, "query", KEY, "/v", "PlainListenAddress"], env=reg_env,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True).stdout
        expect("127.0.0.2" in query and "127.0.0.1" not in query, "the user's PlainListenAddress was not kept", query)
    print("held" if not problems else "%d checks failed" % len(problems))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

"""Shared frame of the cloud platform stand-ins.

One ThreadingHTTPServer on 127.0.0.1 (TLS with the given certificate, or
plain) at HTTP/1.1 per service port (a free one unless fixed ports are
given), and a plain control listener on 127.0.0.1 that takes fault rules
and hands out the requests recorded. The first line on stdout is
"<service port>... <control port>" (the control port also goes to
control_file when given); the peer serves until its stdin closes.

Control requests (JSON bodies):
  POST /faults   [{"method": "POST", "path": "regex", "status": 429,
                   "body": "text", "headers": [[name, value]],
                   "delay_ms": 0, "drop": false, "announce_extra": 0,
                   "times": 1}]   (appended; "times" absent: every request;
                                   announce_extra: a Content-Length that
                                   many bytes above the body, then close)
  POST /clear    drops every rule
  GET  /requests every request so far: {"method", "path", "headers":
                 [[name, value], ...] in order, "body", and "status" once
                 answered}
  POST /forget   drops the record
"""
import json
import os
import re
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class state:
    lock = threading.Lock()
    faults = []
    requests = []


def take_fault(method, path):
    with state.lock:
        for rule in state.faults:
            if rule.get("method", method) != method:
                continue
            if not re.search(rule.get("path", ""), path):
                continue
            if "times" in rule:
                if rule["times"] <= 0:
                    continue
                rule["times"] -= 1
            return dict(rule)
    return None


class service_handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    routes = None  # callable(method, path, body, headers) -> (status, body, header pairs)

    def log_message(self, *args):
        pass

    def _serve(self, method):
        length = int(self.headers.get("Content-Length") or 0)
        if length < 0 or length > 16 * 1024 * 1024:
            self.send_error(413)
            return
        body = self.rfile.read(length) if length else b""
        record = {"method": method, "path": self.path,
                  "headers": [[k, v] for k, v in self.headers.items()],
                  "body": body.decode("utf-8", "replace")}
        self.record = record
        with state.lock:
            state.requests.append(record)
        rule = take_fault(method, self.path)
        if rule:
            if rule.get("delay_ms"):
                time.sleep(rule["delay_ms"] / 1000.0)
            if rule.get("drop"):
                self.close_connection = True
                try:
                    self.connection.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                return
            if "status" in rule:
                self.answer(rule["status"], rule.get("body", "").encode(), rule.get("headers", []),
                            rule.get("announce_extra", 0))
                return
        try:
            status, text, headers = self.routes(method, self.path, body, self.headers)
        except Exception as e:  # a fault of the stand-in: answer it, keep serving
            status, text, headers = 500, json.dumps({"error": repr(e)}), []
        self.answer(status, text.encode() if isinstance(text, str) else text, headers)

    def answer(self, status, data, headers=(), announce_extra=0):
        with state.lock:
            self.record["status"] = status
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data) + announce_extra))
        self.end_headers()
        self.wfile.write(data)
        if announce_extra:
            self.wfile.flush()
            self.close_connection = True

    def do_GET(self):
        self._serve("GET")

    def do_POST(self):
        self._serve("POST")

    def do_DELETE(self):
        self._serve("DELETE")

    def do_PUT(self):
        self._serve("PUT")

    def do_PATCH(self):
        self._serve("PATCH")


class control_handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _reply(self, data):
        data = data.encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        with state.lock:
            text = json.dumps(state.requests)
        self._reply(text)

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        with state.lock:
            if self.path == "/faults":
                state.faults.extend(json.loads(body or b"[]"))
            elif self.path == "/clear":
                state.faults.clear()
            elif self.path == "/forget":
                state.requests.clear()
        extra = getattr(self.server, "extra", None)
        text = extra(self.path, body) if extra else ""
        self._reply(text or "")


def write_disk_entry(machine_root, backing, serial):
    """Hot-plugs a disk into the machine root's disk table (by rename): the
    entry's path."""
    folder = os.path.join(machine_root, "disks")
    os.makedirs(folder, exist_ok=True)
    used = {int(n[:-5]) for n in os.listdir(folder) if n.endswith(".disk") and n[:-5].isdigit()}
    n = 0
    while n in used:
        n += 1
    entry = os.path.join(folder, "%d.disk" % n)
    text = "number=%d\nbacking=%s\nserial=%s\n" % (n, os.path.abspath(backing), serial)
    with open(entry + ".tmp", "w") as f:
        f.write(text)
    os.rename(entry + ".tmp", entry)
    return entry


def serve(routes, cert=None, key=None, control_extra=None, control_file=None, port=0, ports=None):
    """Serves on the port given (0: any free one), or on each of ports."""
    handler = type("handler", (service_handler,), {"routes": staticmethod(routes)})
    services = []
    for port in ports or (port,):
        service = ThreadingHTTPServer(("127.0.0.1", port), handler)
        service.daemon_threads = True
        if cert:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(cert, key)
            service.socket = context.wrap_socket(service.socket, server_side=True)
        services.append(service)
    control = ThreadingHTTPServer(("127.0.0.1", 0), control_handler)
    control.daemon_threads = True
    control.extra = control_extra
    for s in services + [control]:
        threading.Thread(target=s.serve_forever, daemon=True).start()
    if control_file:
        with open(control_file + ".tmp", "w") as f:
            f.write("%d\n" % control.server_address[1])
        os.rename(control_file + ".tmp", control_file)
    print(" ".join("%d" % s.server_address[1] for s in services + [control]), flush=True)
    sys.stdin.read()
    for s in services + [control]:
        s.shutdown()

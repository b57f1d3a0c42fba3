# A plain HTTP server on 127.0.0.1 for the tests: prints its port, then
# answers every request with "<METHOD> <path> <body>" (an empty body for
# HEAD), an "X-Echo: yes" header and status 200. "/redirect-file" redirects
# to a local file, "/redirect-to/<port>/<path>" to /<path> of 127.0.0.1 at
# that port, "/status/<n>" answers status n, "/bytes/<n>" n bytes "b" made
# as they are sent (their length announced), "/short/<n>" announces n
# bytes and closes the connection after half of them, "/files/<name>" serves
# the bytes of the file of that name in the folder given as argument (404
# when missing). Runs until its standard input closes.
import http.server
import os
import sys
import threading


class Echo(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body, headers=()):
        self.send_response(status)
        self.send_header("X-Echo", "yes")
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        data = self.rfile.read(length) if length > 0 else b""
        if self.path == "/redirect-file":
            return self.answer(302, b"", [("Location", "file:///etc/hostname")])
        if self.path.startswith("/redirect-to/"):
            port, _, rest = self.path[len("/redirect-to/"):].partition("/")
            return self.answer(302, b"moved", [("Location", "http://127.0.0.1:%s/%s" % (port, rest))])
        if self.path.startswith("/bytes/"):
            n = int(self.path[7:])
            self.send_response(200)
            self.send_header("Content-Length", str(n))
            self.end_headers()
            piece = b"b" * (1 << 20)
            try:
                while n > 0:
                    self.wfile.write(piece[:min(n, len(piece))])
                    n -= min(n, len(piece))
            except OSError:
                pass  # the client stopped taking it
            return
        if self.path.startswith("/short/"):
            n = int(self.path[7:])
            self.send_response(200)
            self.send_header("X-Echo", "yes")
            self.send_header("Content-Length", str(n))
            self.end_headers()
            self.wfile.write(b"s" * (n // 2))
            self.wfile.flush()
            self.close_connection = True
            return
        if self.path.startswith("/status/"):
            return self.answer(int(self.path[8:]), b"status")
        if self.path.startswith("/files/") and len(sys.argv) > 1:
            name = os.path.basename(self.path[7:].split("?")[0])
            try:
                with open(os.path.join(sys.argv[1], name), "rb") as f:
                    return self.answer(200, f.read())
            except OSError:
                return self.answer(404, b"missing")
        self.answer(200, ("%s %s " % (self.command, self.path)).encode() + data)

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_OPTIONS = do_HEAD = handle_any


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Echo)
print(server.server_address[1], flush=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
sys.stdin.read()
server.shutdown()

#!/usr/bin/env python3
"""Takes the agent's log upload on 127.0.0.1: answers each path with the
status given for it ("/a=500", "/b=202"), keeps every body and its headers
in the output folder (<n>.body, <n>.headers) and prints its port."""
import http.server
import os
import sys

out = sys.argv[1]
answers = dict(a.split("=", 1) for a in sys.argv[2:])
count = [0]


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        if length < 0 or length > 512 * 1024 * 1024:
            self.send_response(413)
            self.end_headers()
            return
        body = self.rfile.read(length)
        count[0] += 1
        base = os.path.join(out, str(count[0]))
        with open(base + ".body", "wb") as f:
            f.write(body)
        with open(base + ".headers", "w") as f:
            f.write(self.path + "\n")
            for k, v in self.headers.items():
                f.write("%s: %s\n" % (k, v))
        self.send_response(int(answers.get(self.path, "404")))
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()

#!/usr/bin/env python3
"""An image intake of its own, generated from the same definition: keeps the
repository files in memory and serves the file calls of image_operation_service
on the plain intake port's protocol (no service name) at an ephemeral loopback
port, which it writes to --port-file. A name containing "full" is refused once
with out_of_space, as a full buffer would be. With --probe-error the probe of
a connecting client (is_file_ready of "test") fails with an RPC error.
"""
import os
import sys
import threading

sys.dont_write_bytecode = True  # keep the source folder clean
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "idl"))

from thrift.protocol import TBinaryProtocol
from thrift.server import TServer
from thrift.transport import TSocket, TTransport

import quill_peer


class Intake:
    def __init__(self, probe_error=False):
        self.probe_error = probe_error
        self.files = {}
        self.refused = set()
        self.lock = threading.Lock()

    def write_file(self, name, buffer):
        from quill.ttypes import out_of_space
        with self.lock:
            if "full" in name and name not in self.refused:
                self.refused.add(name)
                raise out_of_space()
            self.files[name] = buffer
            return True

    def read_file(self, name):
        with self.lock:
            return self.files.get(name, b"")

    def delete_file(self, name):
        with self.lock:
            self.files.pop(name, None)
            return True

    def delete_files(self, names):
        with self.lock:
            for n in names:
                self.files.pop(n, None)
            return True

    def is_file_ready(self, name):
        if self.probe_error and name == "test":
            raise RuntimeError("the probe is refused")
        with self.lock:
            return name in self.files

    def is_buffer_free(self, image_id):
        return True

    def get_service_info(self):
        from quill import ttypes
        return ttypes.service_info(id="python-intake", version="1.0")


def main():
    def more(p):
        p.add_argument("--port-file", required=True)
        p.add_argument("--probe-error", action="store_true")

    args = quill_peer.parse_arguments(more)
    from quill_services import image_operation_service

    class ListenOnce(TSocket.TServerSocket):
        # serve() listens again; the ephemeral port must stay the same.
        def listen(self):
            if self.handle is None:
                super().listen()

    server_socket = ListenOnce(host="127.0.0.1", port=0)
    server_socket.listen()
    port = server_socket.handle.getsockname()[1]
    server = TServer.TThreadedServer(image_operation_service.Processor(Intake(args.probe_error)), server_socket,
                                     TTransport.TBufferedTransportFactory(),
                                     TBinaryProtocol.TBinaryProtocolFactory(), daemon=True)
    with open(args.port_file + ".tmp", "w") as f:
        f.write(str(port))
    os.rename(args.port_file + ".tmp", args.port_file)
    server.serve()


if __name__ == "__main__":
    main()

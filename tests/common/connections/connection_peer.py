#!/usr/bin/env python3
"""Python peer of the connection tests, generated from the same definition.

client: calls the C++ listener (the server's local processor) with and
        without service names, then announces a 2 GiB string on a second
        connection and checks that the listener drops it and keeps serving.
server: serves the image intake under the service name "image_operation"
        on an ephemeral loopback port, which it writes to --port-file.
Exit code 0 when every answer is as expected; the first failure is printed.
"""
import os
import socket
import struct
import sys

sys.dont_write_bytecode = True  # keep the source folder clean
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "idl"))

from thrift.protocol import TBinaryProtocol, TMultiplexedProtocol
from thrift.transport import TSocket, TTransport

import quill_peer


def open_client(port, module, service):
    sock = TSocket.TSocket("127.0.0.1", port)
    transport = TTransport.TBufferedTransport(sock)
    protocol = TBinaryProtocol.TBinaryProtocol(transport)
    if service:
        protocol = TMultiplexedProtocol.TMultiplexedProtocol(protocol, service)
    client = module.Client(protocol)
    transport.open()
    return client, transport


def hostile_write(port):
    """A write call whose buffer announces 2 GiB; the listener must drop it."""
    name = b"write"
    message = struct.pack(">i", -2147418112 | 1) + struct.pack(">i", len(name)) + name + struct.pack(">i", 0)
    message += struct.pack(">bh", 11, 1) + struct.pack(">i", 1) + b"x"        # image_id
    message += struct.pack(">bh", 10, 2) + struct.pack(">q", 0)                # start
    message += struct.pack(">bh", 11, 3) + struct.pack(">i", 0x7FFFFFFF)       # buffer: 2 GiB announced
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(message)
    data = s.recv(1)  # the listener closes the connection: end of stream
    s.close()
    assert data == b"", "listener answered %r" % data


def run_client(port):
    from quill_services import server_service, image_operation_service

    client, transport = open_client(port, server_service, "server_service")
    assert client.ping() is True
    assert client.get_machine_id() == "machine-1", "prefixed server_service"
    transport.close()

    client, transport = open_client(port, server_service, None)
    assert client.get_machine_id() == "machine-1", "default processor"
    transport.close()

    client, transport = open_client(port, image_operation_service, "image_operation")
    assert client.create(None) == "image-from-cpp", "prefixed image_operation"
    assert client.write("image-from-cpp", 0, b"\x00\xff" * 1000) == 2000
    transport.close()

    hostile_write(port)

    client, transport = open_client(port, server_service, "server_service")
    assert client.ping() is True, "listener still serves"
    transport.close()


class ImageHandler:
    def ping(self):
        return True

    def get_service_info(self):
        from quill import ttypes
        return ttypes.service_info(id="python-intake", version="1.0")

    def get_machine_id(self):
        return "python-machine"

    def create(self, image):
        return "python-image"

    def write(self, image_id, start, buffer):
        return len(buffer) if image_id == "python-image" else 0


def run_server(port_file):
    from quill_services import image_operation_service
    from thrift.TMultiplexedProcessor import TMultiplexedProcessor
    from thrift.server import TServer

    processor = TMultiplexedProcessor()
    processor.registerProcessor("image_operation", image_operation_service.Processor(ImageHandler()))
    class ListenOnce(TSocket.TServerSocket):
        # serve() listens again; the ephemeral port must stay the same.
        def listen(self):
            if self.handle is None:
                super().listen()

    server_socket = ListenOnce(host="127.0.0.1", port=0)
    server_socket.listen()
    port = server_socket.handle.getsockname()[1]
    server = TServer.TThreadedServer(processor, server_socket, TTransport.TBufferedTransportFactory(),
                                     TBinaryProtocol.TBinaryProtocolFactory(), daemon=True)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(port))
    os.rename(port_file + ".tmp", port_file)
    server.serve()


def main():
    args = quill_peer.parse_arguments(lambda p: (p.add_argument("mode", choices=["client", "server"]),
                                                 p.add_argument("--port", type=int),
                                                 p.add_argument("--port-file")))
    if args.mode == "client":
        run_client(args.port)
    else:
        run_server(args.port_file)


if __name__ == "__main__":
    try:
        main()
    except AssertionError as e:
        print("FAILED:", e)
        sys.exit(1)

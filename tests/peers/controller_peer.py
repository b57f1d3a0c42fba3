#!/usr/bin/env python3
"""The controller host, played on loopback: serves client_service_proxy
(with client_service_operation_proxy, common_service and base_service) in
plain TCP on 127.0.0.1 port 20003 unless told otherwise. Every method
answers what the test set for it (see thrift_peer.recording_handler); ping
answers true.

As a program: controller_peer.py --gen <generated code> [--port N]; serves
until standard input closes."""
import os
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "idl"))

import thrift_peer  # noqa: E402

CONTROLLER_PORT = 20003


def serve(port=CONTROLLER_PORT, handler=None):
    """Starts serving; returns (server, handler)."""
    from quill_services import client_service_proxy

    handler = handler or thrift_peer.recording_handler({"ping": True})
    server = thrift_peer.loopback_server(client_service_proxy.Processor(handler), port)
    return server, handler


def main():
    import quill_peer

    args = quill_peer.parse_arguments(lambda parser: parser.add_argument("--port", type=int, default=CONTROLLER_PORT))
    server, _ = serve(args.port)
    print("listening %d" % server.port, flush=True)
    sys.stdin.read()
    server.stop()


if __name__ == "__main__":
    main()

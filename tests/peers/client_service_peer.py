#!/usr/bin/env python3
"""The client service of a source machine, played on loopback: serves
client_service (with common_service and base_service) over TLS with the
deployment's key pair, on 127.0.0.1 port 20005 unless told otherwise. Every
method answers what the test set for it (see thrift_peer.recording_handler);
ping and get_service_info answer as a client would.

As a program: client_service_peer.py --gen <generated code> --cert
server.crt --key server.key [--port N]; serves until standard input closes."""
import os
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "idl"))

import thrift_peer  # noqa: E402

CLIENT_PORT = 20005
CLIENT_SERVICE_ID = "{E414F5D2-5BF0-4E8B-82AC-85C2EB08BEE5}"


def default_answers():
    from quill import ttypes

    return {"ping": True, "get_service_info": ttypes.service_info(id=CLIENT_SERVICE_ID, version="10.1.131.0")}


def serve(certfile, keyfile, port=CLIENT_PORT, handler=None):
    """Starts serving; returns (server, handler)."""
    from quill_services import client_service

    handler = handler or thrift_peer.recording_handler(default_answers())
    server = thrift_peer.loopback_server(client_service.Processor(handler), port, certfile, keyfile)
    return server, handler


def main():
    import quill_peer

    def arguments(parser):
        parser.add_argument("--cert", required=True)
        parser.add_argument("--key", required=True)
        parser.add_argument("--port", type=int, default=CLIENT_PORT)

    args = quill_peer.parse_arguments(arguments)
    server, _ = serve(args.cert, args.key, args.port)
    print("listening %d" % server.port, flush=True)
    sys.stdin.read()
    server.stop()


if __name__ == "__main__":
    main()

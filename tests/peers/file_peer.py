#!/usr/bin/env python3
"""The whole-file calls of the image intake, made as a peer without login on
a plain port of a server on 127.0.0.1, from the code generated from the
interface definition.

file_peer.py --gen GEN --port P [--http] read NAME...
    read_file of each name; prints "read NAME BYTES" and "pattern NAME
    True|False" (whether every byte is that of the pattern "write" stores),
    or "error NAME TEXT" when the call raised. With --http the calls go in
    HTTP requests (the port's HTTP transport).
file_peer.py --gen GEN --port P [--http] write NAME MIB
    write_file of MIB MiB of a fixed pattern under the name; prints
    "write NAME True|False".
file_peer.py --gen GEN --port P [--http] ready NAME...
    is_file_ready of each name; prints "ready NAME True|False".
file_peer.py --gen GEN --port P [--http] delete NAME...
    delete_file of each name; prints "delete NAME True|False".
file_peer.py --gen GEN --port P [--http] delete_files NAME...
    one delete_files call of the names; prints "delete_files True|False".
file_peer.py --gen GEN --port P [--http] unread NAME CONNECTIONS HOLD [--ping-port P2]
    CONNECTIONS connections each send one read_file call of the name (in an
    HTTP request with --http) and never read the reply; held HOLD seconds while the server is pinged on P2
    once a second (a ping answered later than a second is late); then drops
    them and prints "late K". Exit code 0 when no ping failed.
"""
import argparse
import socket
import struct
import sys
import time

sys.dont_write_bytecode = True

MIB = 1024 * 1024


def client(port, timeout_ms=20000, http=False):
    from thrift.protocol import TBinaryProtocol
    from thrift.transport import THttpClient, TSocket, TTransport
    from quill_services.image_operation_service import Client

    if http:
        transport = THttpClient.THttpClient("http://127.0.0.1:%d/" % port)
        transport.setTimeout(timeout_ms)
        transport.open()
        return transport, Client(TBinaryProtocol.TBinaryProtocol(transport))
    sock = TSocket.TSocket("127.0.0.1", port)
    sock.setTimeout(timeout_ms)
    transport = TTransport.TBufferedTransport(sock)
    transport.open()
    return transport, Client(TBinaryProtocol.TBinaryProtocol(transport))


def read_call(name):
    from thrift.protocol import TBinaryProtocol
    from thrift.transport import TTransport
    from quill_services.image_operation_service import Client

    buffer = TTransport.TMemoryBuffer()
    Client(TBinaryProtocol.TBinaryProtocol(buffer)).send_read_file(name)
    return buffer.getvalue()


def ping(port):
    from thrift.protocol import TBinaryProtocol
    from thrift.transport import TSocket, TTransport
    from quill_services.base_service import Client

    sock = TSocket.TSocket("127.0.0.1", port)
    sock.setTimeout(20000)
    transport = TTransport.TBufferedTransport(sock)
    transport.open()
    try:
        return Client(TBinaryProtocol.TBinaryProtocol(transport)).ping() is True
    finally:
        transport.close()


def unread(args):
    name, count, hold = args.rest[0], int(args.rest[1]), float(args.rest[2])
    call = read_call(name)
    if args.http:
        call = (("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-thrift\r\n"
                 "Content-Length: %d\r\n\r\n") % len(call)).encode() + call
    peers = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", args.port), timeout=10)
        # The smallest receive buffer: the reply stays with the server.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.sendall(call)
        peers.append(s)
    # Every one of them is taken by the server before the first ping.
    time.sleep(1.5)
    ok, late = True, 0
    end = time.monotonic() + hold
    while time.monotonic() < end:
        start = time.monotonic()
        if args.ping_port:
            try:
                ok = ping(args.ping_port) and ok
            except Exception as e:
                print("ping error %s" % e)
                ok = False
            if time.monotonic() - start > 1.0:
                late += 1
        time.sleep(max(0.0, 1.0 - (time.monotonic() - start)))
    for s in peers:
        # Dropped at once: a reply still queued is not read out.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()
    print("late %d" % late)
    return 0 if ok else 1


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--gen", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--ping-port", type=int, default=0)
    parser.add_argument("--http", action="store_true")
    parser.add_argument("action")
    parser.add_argument("rest", nargs="*")
    args = parser.parse_args()
    sys.path.insert(0, args.gen)
    if args.action == "unread":
        return unread(args)
    transport, c = client(args.port, http=args.http)
    try:
        if args.action == "read":
            for name in args.rest:
                try:
                    data = c.read_file(name)
                except Exception as e:
                    print("error %s %s" % (name, e))
                    continue
                print("read %s %d" % (name, len(data)))
                print("pattern %s %s" % (name, data.count(b"\x5a") == len(data)))
        elif args.action == "ready":
            for name in args.rest:
                print("ready %s %s" % (name, c.is_file_ready(name)))
        elif args.action == "delete":
            for name in args.rest:
                print("delete %s %s" % (name, c.delete_file(name)))
        elif args.action == "delete_files":
            print("delete_files %s" % c.delete_files(set(args.rest)))
        elif args.action == "write":
            name, mib = args.rest[0], int(args.rest[1])
            print("write %s %s" % (name, c.write_file(name, (b"\x5a" * MIB) * mib)))
        else:
            print("unknown action %s" % args.action)
            return 2
    finally:
        transport.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())

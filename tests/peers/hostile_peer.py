#!/usr/bin/env python3
"""A crowd of peers without login that announce more than they send, against
a server on 127.0.0.1.

hostile_peer.py --gen GEN --attack KIND --port P [--connections N]
    [--announce A] [--send-mib M] [--send-kib K] [--hold S] [--close-wait W] [--ping-port P2] [--http-ping-port P3]
    [--source ADDRESS] [--ping-every SECONDS] [--ping-source ADDRESS] [--shape histories|disks]
    [--ping-tls CERT KEY] [--ping-http] [--ping-timeout SECONDS] [--prove] [GEN]

KIND is one of:
  list         update_client_job_detail whose "histories" list announces
               A records (8,000,000 by default; about 60 bytes sent);
  map          the same with its "progress" map announcing A entries;
  string       write whose buffer announces A bytes (256 MiB by default;
               about 40 bytes sent);
  string-sent  the same, then M MiB of the buffer really sent;
  http-length  an HTTP POST announcing a 4 GiB body by Content-Length, then M
               MiB of it sent;
  http-chunk   an HTTP POST with one chunk of ffffffff bytes, then M MiB sent;
  http-string-sent  an HTTP POST whose body (its whole length announced) is
               the write of "string-sent", then M MiB of the buffer sent;
  list-sent    the call of "list", then M MiB of its records really sent: each
               an empty record, one byte on the wire; with --shape disks
               the list is instead the "disks" of init_baremetal_recovery;
  http-list-sent  the same in an HTTP POST (its whole length announced);
  idle         connections that send nothing;
  trickle      a ping call sent one byte a second, never finished in time;
  tls-trickle  the start of a TLS ClientHello sent one byte a second;
  answered-held  a ping call, its answer awaited ("answered K" counts those
               answered), the connection then held open;
  tls-held     a TLS handshake with the key pair of --ping-tls, the
               connection then held open.

With --source the crowd's connections come from that local address (any of
127.0.0.0/8), so that a listener can tell them from the pings.

The N connections are made and fed at once (a thread each, sends bounded by
a time-out), held for S seconds, and then, while they are still open, the
server is pinged on P2 (plain TCP) and on P3 (HTTP, once by length and once
chunked) when given. Prints "closed K" (connections the server closed while
held, or within W seconds after the pings; by default half a second per
connection still open), "exception K" (connections answered with an
exception before being closed) and "answer TEXT" (the first exception's
message), "status CODE" per HTTP answer read, "ping ok"; exit code 0 when every
ping was answered, 1 otherwise. With --ping-every the plain ping is made that
often while the crowd is held, and "slowest ping SECONDS", "median ping
SECONDS" and "pings answered K of N" are printed. A ping waits for its answer
20 seconds, or --ping-timeout. With
--ping-tls the pings go over TLS with that key pair, each on a connection of
its own; with --ping-http they are HTTP requests (by length) on P2. With
--prove each connection first makes a whole ping call and reads its answer
(in an HTTP request on an HTTP port, told by --ping-http), and only then
sends its payload: the payload is then the second message of a connection
that has proved itself. GEN may be given as the first argument instead of
--gen.
"""
import argparse
import socket
import struct
import sys
import threading
import time

sys.dont_write_bytecode = True

MIB = 1024 * 1024


def field_id(record, name):
    for field in record.thrift_spec:
        if field and field[2] == name:
            return field[0]
    raise KeyError(name)


def call_head(name):
    # Binary protocol, strict: version and type, name, sequence id.
    return struct.pack("!iI", -2147418112 | 1, len(name)) + name.encode() + struct.pack("!i", 0)


def field(kind, fid):
    return struct.pack("!bh", kind, fid)


T_STRING, T_STRUCT, T_MAP, T_LIST, T_I64 = 11, 12, 13, 15, 10


def job_detail_attack(container, count):
    from quill_services.image_operation_service import update_client_job_detail_args
    from quill.ttypes import client_job_detail

    detail_id = field_id(update_client_job_detail_args, "detail")
    head = (call_head("update_client_job_detail") + field(T_STRING, 1) + struct.pack("!I", 3) + b"job" +
            field(T_STRUCT, detail_id))
    if container == "list":
        return head + field(T_LIST, field_id(client_job_detail, "histories")) + struct.pack("!bI", T_STRUCT, count)
    return head + field(T_MAP, field_id(client_job_detail, "progress")) + struct.pack("!bbI", T_STRING, T_STRUCT,
                                                                                      count)


def disks_attack(count):
    from quill_services.image_operation_service import init_baremetal_recovery_args
    from quill.ttypes import baremetal_recovery_parameter

    return (call_head("init_baremetal_recovery") + field(T_STRUCT, field_id(init_baremetal_recovery_args, "disks")) +
            field(T_LIST, field_id(baremetal_recovery_parameter, "disks")) + struct.pack("!bI", T_STRUCT, count))


def list_attack(shape, count):
    return disks_attack(count) if shape == "disks" else job_detail_attack("list", count)


def string_attack(size):
    return (call_head("write") + field(T_STRING, 1) + struct.pack("!I", 2) + b"id" + field(T_I64, 2) +
            struct.pack("!q", 0) + field(T_STRING, 3) + struct.pack("!I", size))


def http_head(extra):
    return ("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-thrift\r\n" + extra + "\r\n").encode()


def ping_message():
    from thrift.protocol import TBinaryProtocol
    from thrift.transport import TTransport
    from quill_services.base_service import Client

    buffer = TTransport.TMemoryBuffer()
    Client(TBinaryProtocol.TBinaryProtocol(buffer)).send_ping()
    return buffer.getvalue()


def ping_plain(port, source=None, timeout=20):
    from thrift.protocol import TBinaryProtocol
    from thrift.transport import TSocket, TTransport
    from quill_services.base_service import Client

    sock = TSocket.TSocket("127.0.0.1", port)
    sock.setTimeout(timeout * 1000)
    transport = TTransport.TBufferedTransport(sock)
    if source:
        # From the given local address: the connection is made here and
        # handed to the library's socket.
        sock.handle = socket.create_connection(("127.0.0.1", port), timeout=timeout, source_address=(source, 0))
    else:
        transport.open()
    try:
        return Client(TBinaryProtocol.TBinaryProtocol(transport)).ping() is True
    finally:
        transport.close()


def ping_tls(port, cert, key, source=None, timeout=20):
    """A ping with the key pair on a new TLS connection."""
    import ssl
    from thrift.protocol import TBinaryProtocol
    from thrift.transport import TSSLSocket, TTransport
    from quill_services.base_service import Client

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_verify_locations(cert)
    context.load_cert_chain(cert, key)
    context.check_hostname = False
    sock = TSSLSocket.TSSLSocket("127.0.0.1", port, ssl_context=context, validate_callback=lambda c, h: None)
    sock.setTimeout(timeout * 1000)
    transport = TTransport.TBufferedTransport(sock)
    transport.open()
    try:
        return Client(TBinaryProtocol.TBinaryProtocol(transport)).ping() is True
    finally:
        transport.close()


def read_http_answer(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        part = sock.recv(65536)
        if not part:
            return None, b""
        data += part
    head, body = data.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "content-length":
            length = int(value.strip())
    while len(body) < length:
        part = sock.recv(65536)
        if not part:
            break
        body += part
    return status, body


def ping_http(port, chunked, source=None, timeout=20):
    from thrift.protocol import TBinaryProtocol
    from thrift.transport import TTransport
    from quill_services.base_service import Client

    message = ping_message()
    if chunked:
        half = len(message) // 2
        body = b"".join(b"%x\r\n%s\r\n" % (len(p), p) for p in (message[:half], message[half:])) + b"0\r\n\r\n"
        request = http_head("Transfer-Encoding: chunked\r\n") + body
    else:
        request = http_head("Content-Length: %d\r\n" % len(message)) + message
    with socket.create_connection(("127.0.0.1", port), timeout=timeout,
                                  source_address=(source, 0) if source else None) as sock:
        # Two calls on one connection: the second starts where the first ended.
        for _ in range(2):
            sock.sendall(request)
            status, body = read_http_answer(sock)
            if status != 200:
                return False
            client = Client(TBinaryProtocol.TBinaryProtocol(TTransport.TMemoryBuffer(body)))
            if client.recv_ping() is not True:
                return False
    return True


def exception_text(data):
    """The message of the application exception in a binary reply."""
    from thrift.protocol import TBinaryProtocol
    from thrift.transport import TTransport
    from thrift.Thrift import TApplicationException

    try:
        protocol = TBinaryProtocol.TBinaryProtocol(TTransport.TMemoryBuffer(data))
        protocol.readMessageBegin()
        x = TApplicationException()
        x.read(protocol)
        return "%d %s" % (x.type, x.message)
    except Exception as e:  # a reply cut short still counts as an answer
        return "unreadable (%s)" % e


def tls_hello_start():
    # A handshake record announcing a 512-byte ClientHello, and its start.
    body = b"\x01" + (508).to_bytes(3, "big") + b"\x03\x03" + b"\x00" * 32
    return struct.pack("!BHH", 22, 0x0301, 512) + body + b"\x00" * 400


class attacker(threading.Thread):
    def __init__(self, port, payload, send_bytes, hold, source=None, trickle=False, filler=b"\x01", held=False):
        super().__init__(daemon=True)
        # held: the payload is a whole call; its answer is awaited, then the
        # connection is held open (answered: whether one came).
        self.held, self.answered = held, False
        # tls: (cert, key) with which the connection makes its handshake,
        # then is held open.
        self.tls = None
        self.port, self.payload, self.send_bytes, self.hold = port, payload, send_bytes, hold
        self.source, self.trickle, self.filler = source, trickle, filler
        self.prove = None  # "plain" or "http": a ping answered first
        self.closed = False
        self.status = None
        self.exception = None
        self.sock = None

    def run(self):
        try:
            self.sock = socket.create_connection(("127.0.0.1", self.port), timeout=10,
                                                 source_address=(self.source, 0) if self.source else None)
            self.sock.settimeout(self.hold + 5)
            if self.prove:
                ping = ping_message()
                if self.prove == "http":
                    self.sock.sendall(http_head("Content-Length: %d\r\n" % len(ping)) + ping)
                    if read_http_answer(self.sock)[0] != 200:
                        return
                elif not (self.sock.sendall(ping) or self.sock.recv(65536)):
                    return
            if self.trickle:
                # A byte a second for as long as held (or until cut).
                deadline = time.monotonic() + self.hold
                for b in self.payload:
                    if time.monotonic() >= deadline:
                        break
                    self.sock.send(bytes([b]))
                    time.sleep(1.0)
                return
            if self.tls:
                import ssl
                context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
                context.load_verify_locations(self.tls[0])
                context.load_cert_chain(self.tls[0], self.tls[1])
                context.check_hostname = False
                self.sock = context.wrap_socket(self.sock)
                self.answered = True
                time.sleep(self.hold)
                return
            if self.held:
                self.sock.sendall(self.payload)
                self.answered = bool(self.sock.recv(65536))
                time.sleep(self.hold)
                return
            if self.payload:
                self.sock.sendall(self.payload)
            chunk = self.filler * MIB
            sent = 0
            deadline = time.monotonic() + self.hold
            while sent < self.send_bytes and time.monotonic() < deadline:
                self.sock.settimeout(max(deadline - time.monotonic(), 0.1))
                sent += self.sock.send(chunk[: min(MIB, self.send_bytes - sent)])
        except OSError:
            pass

    def finish(self, deadline=None):
        """Whether the server closed the connection (with what HTTP status),
        waiting until the deadline, or half a second without one."""
        if self.sock is None:
            self.closed = True
            return
        data = b""
        try:
            self.sock.settimeout(0.5 if deadline is None else max(deadline - time.monotonic(), 0.1))
            while True:
                part = self.sock.recv(65536)
                if not part:
                    self.closed = True
                    break
                data += part
                if deadline is not None:
                    self.sock.settimeout(max(deadline - time.monotonic(), 0.1))
        except socket.timeout:
            pass
        except OSError:
            self.closed = True
        if data.startswith(b"HTTP/1.1 "):
            self.status = int(data.split()[1])
        elif data.startswith(struct.pack("!i", -2147418112 | 3)):
            self.exception = exception_text(data)
        self.sock.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--gen", default=None)
    parser.add_argument("--attack", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--connections", type=int, default=4)
    parser.add_argument("--announce", type=int, default=0)
    parser.add_argument("--send-mib", type=int, default=0)
    parser.add_argument("--send-kib", type=int, default=0)  # in place of --send-mib
    parser.add_argument("--hold", type=float, default=2.0)
    parser.add_argument("--close-wait", type=float, default=0)
    parser.add_argument("--ping-port", type=int, default=0)
    parser.add_argument("--http-ping-port", type=int, default=0)
    parser.add_argument("--source", default=None)
    parser.add_argument("--ping-every", type=float, default=0)
    parser.add_argument("--ping-source", default=None)
    parser.add_argument("--shape", default="histories")
    parser.add_argument("--ping-tls", nargs=2, metavar=("CERT", "KEY"), default=None)
    parser.add_argument("--ping-http", action="store_true")
    parser.add_argument("--ping-timeout", type=float, default=20)
    parser.add_argument("--prove", action="store_true")
    parser.add_argument("gen_folder", nargs="?", default=None)
    args = parser.parse_args()
    if not (args.gen or args.gen_folder):
        parser.error("the generated code's folder is needed")
    sys.path.insert(0, args.gen or args.gen_folder)

    payload = {
        "list": lambda: job_detail_attack("list", args.announce or 8_000_000),
        "map": lambda: job_detail_attack("map", args.announce or 8_000_000),
        "string": lambda: string_attack(args.announce or 256 * MIB),
        "string-sent": lambda: string_attack(args.announce or 256 * MIB),
        "http-length": lambda: http_head("Content-Length: 4294967296\r\n"),
        "http-chunk": lambda: http_head("Transfer-Encoding: chunked\r\n") + b"ffffffff\r\n",
        "http-string-sent": lambda: (lambda call: http_head("Content-Length: %d\r\n" % (len(call) + (
            args.announce or 256 * MIB))) + call)(string_attack(args.announce or 256 * MIB)),
        "list-sent": lambda: list_attack(args.shape, args.announce or 8_000_000),
        "http-list-sent": lambda: (lambda call: http_head("Content-Length: %d\r\n" % (len(call) + (
            args.announce or 8_000_000))) + call)(list_attack(args.shape, args.announce or 8_000_000)),
        "idle": lambda: b"",
        "answered-held": ping_message,
        "tls-held": lambda: b"",
        "trickle": ping_message,
        "tls-trickle": tls_hello_start,
    }[args.attack]()
    trickle = args.attack in ("trickle", "tls-trickle")
    # The records of a list sent: T_STOP, an empty record each.
    filler = b"\x00" if args.attack in ("list-sent", "http-list-sent") else b"\x01"
    peers = [attacker(args.port, payload, args.send_kib * 1024 or args.send_mib * MIB, args.hold, args.source, trickle, filler,
                      args.attack == "answered-held")
             for _ in range(args.connections)]
    if args.attack == "tls-held":
        for p in peers:
            p.tls = args.ping_tls
    if args.prove:
        for p in peers:
            p.prove = "http" if args.ping_http else "plain"
    def pinger(port, source=None):  # (plain TCP)
        return ping_plain(port, source, args.ping_timeout)
    if args.ping_http:
        def pinger(port, source=None):  # (one HTTP request by length)
            return ping_http(port, False, source, args.ping_timeout)
    if args.ping_tls:
        def pinger(port, source=None):  # (over TLS with the key pair)
            return ping_tls(port, args.ping_tls[0], args.ping_tls[1], source, args.ping_timeout)
    for p in peers:
        p.start()
    ok = True
    if args.ping_every:
        # Pinged all along: the slowest answer.
        slowest, took_all, answered = 0.0, [], 0
        end = time.monotonic() + args.hold
        while time.monotonic() < end:
            start = time.monotonic()
            try:
                pinged = pinger(args.ping_port, args.ping_source)
                answered += pinged
                ok = pinged and ok
            except Exception as e:
                print("ping error %s" % e)
                ok = False
            took = time.monotonic() - start
            slowest = max(slowest, took)
            took_all.append(took)
            time.sleep(max(0.0, args.ping_every - took))
        print("slowest ping %.2f" % slowest)
        print("median ping %.2f" % sorted(took_all)[len(took_all) // 2])
        print("pings answered %d of %d" % (answered, len(took_all)))
    else:
        time.sleep(args.hold)
    if args.ping_port and not args.ping_every:
        try:
            ok = pinger(args.ping_port, args.ping_source) and ok
        except Exception as e:
            print("ping error %s" % e)
            ok = False
    if args.http_ping_port:
        ok = ping_http(args.http_ping_port, False) and ping_http(args.http_ping_port, True) and ok
    deadline = time.monotonic() + args.close_wait if args.close_wait else None
    for p in peers:
        p.join(timeout=args.hold + 10)
        p.finish(deadline)
    print("closed %d" % sum(p.closed for p in peers))
    print("answered %d" % sum(p.answered for p in peers))
    answered = [p.exception for p in peers if p.exception is not None]
    print("exception %d" % len(answered))
    if answered:
        print("answer %s" % answered[0])
    for p in peers:
        if p.status is not None:
            print("status %d" % p.status)
    print("ping ok" if ok else "ping failed")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())

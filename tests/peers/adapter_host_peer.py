#!/usr/bin/env python3
"""Plays the virtual adapter's host on its socket for one served unit and
hands it scripted requests, hostile ones included (struct-packed records
from the control tables, the request event taken as SCM_RIGHTS).

  adapter_host_peer.py SOCKET LOG MAX_TRANSFER [REQUEST...]
    REQUEST: read:SECTOR:LENGTH or write:SECTOR:LENGTH:SEED (LENGTH bytes of
    SEED, at most MAX_TRANSFER of them sent, whatever LENGTH announces).
  Each request is handed out once; then the queue is empty. LOG gets a line
  per call:
    create NAME SIZE_MIB MODE      exchange OUT_LENGTH
    complete ID STATUS LENGTH SHA256-OF-THE-LENGTH-BYTES   poll   remove NAME
"""
import array
import hashlib
import os
import socket
import struct
import sys

IOCTL = 0x4D038
CREATE_SERVED_LUN = 0xFCDAF008
REMOVE_LUN = 0xFCDAB00C
GET_REQUEST = 0xFCDAF014
COMPLETE_AND_GET_REQUEST = 0xFCDAF018
UNIT = 0x51


def recv_all(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def main(argv):
    path, log, max_transfer = argv[1], argv[2], int(argv[3])
    requests = []
    for i, r in enumerate(argv[4:]):
        f = r.split(":")
        kind = 0x10 if f[0] == "read" else 0x20
        data = bytes([int(f[3])]) * min(int(f[2]), max_transfer or 4 << 20) if kind == 0x20 else b""
        requests.append((i + 1, kind, int(f[1]), int(f[2]), data))
    if os.path.exists(path):
        os.unlink(path)
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path + ".new")
    os.chmod(path + ".new", 0o600)
    os.rename(path + ".new", path)
    listener.listen(4)
    out = open(log, "a", buffering=1)
    event = None
    while True:
        conn, _ = listener.accept()
        try:
            while True:
                head, fds, _, _ = socket.recv_fds(conn, 12, 1)
                if not head:
                    break
                head += recv_all(conn, 12 - len(head))
                code, in_length, out_length = struct.unpack("<III", head)
                record = recv_all(conn, in_length) if in_length else b""
                status, answer = 0, b""
                control = struct.unpack_from("<I", record, 0)[0] if code == IOCTL and len(record) >= 4 else 0
                name = record[4:84].decode("utf-16-le", "replace").rstrip("\0") if len(record) >= 84 else ""
                if control == CREATE_SERVED_LUN:
                    size_mib, = struct.unpack_from("<I", record, 84)
                    out.write("create %s %d %d\n" % (name, size_mib, record[96]))
                    event = fds[0] if fds else None
                    answer = struct.pack("<HHHHIIQ", 0, 0, 0, 0, max_transfer, 0, UNIT)
                    if event is not None and requests:
                        os.eventfd_write(event, 1)
                elif control == REMOVE_LUN:
                    out.write("remove %s\n" % name)
                elif control in (GET_REQUEST, COMPLETE_AND_GET_REQUEST):
                    out.write("exchange %d\n" % out_length)
                    if control == COMPLETE_AND_GET_REQUEST:
                        ident, result, length = struct.unpack_from("<III", record, 16)
                        data = record[28:28 + length]
                        out.write("complete %d %08x %d %s\n" % (ident, result, length, hashlib.sha256(data).hexdigest()))
                    if requests:
                        ident, kind, sector, length, data = requests.pop(0)
                        answer = struct.pack("<IIQI", ident, kind, sector, length) + data
                    else:
                        out.write("poll\n")
                        answer = struct.pack("<IIQI", 0, 0, 0, 0)
                    answer = answer[:out_length]
                else:
                    status = 0xC0000010
                conn.sendall(struct.pack("<iI", status - (1 << 32) if status >> 31 else status, len(answer)) + answer)
                for fd in fds[1:]:
                    os.close(fd)
        except (EOFError, ConnectionResetError):
            pass
        conn.close()


if __name__ == "__main__":
    sys.exit(main(sys.argv))

#!/usr/bin/env python3
"""A serving process and caller of the nimbusport host, written from the
control records' tables (struct, os.eventfd, SCM_RIGHTS).

  nimbusport_peer.py serve SOCKET NAME IMAGE [--merge] [--fail-writes] [--log FILE] [--hold FILE]
    (--hold: asks for no request while FILE exists)
      creates a served LUN of the image's size (whole MiB) and serves it
      from the image until the LUN goes; prints "ready <handle>" first.
  nimbusport_peer.py records SOCKET
      checks the status table through the host; prints "records ok".
  nimbusport_peer.py attach SOCKET NAME DISK_NUMBER SIZE_MIB OVERLAY_FILE
  nimbusport_peer.py detach SOCKET NAME [--write-back]
  nimbusport_peer.py remove SOCKET NAME
  nimbusport_peer.py list SOCKET
"""
import array
import os
import select
import socket
import struct
import time
import sys

IOCTL = 0x4D038
REMOVE_LUN = 0xFCDAB00C
LIST_LUNS = 0xFCDAB010
ATTACH_DISK = 0xFCDAB01C
DETACH_DISK = 0xFCDAB020
CREATE_SERVED_LUN = 0xFCDAF008
GET_REQUEST = 0xFCDAF014
COMPLETE_AND_GET_REQUEST = 0xFCDAF018


def recv_all(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError("the host closed the connection")
        data += chunk
    return data


def call(sock, record, out_length, fd=None):
    head = struct.pack("<III", IOCTL, len(record), out_length)
    if fd is not None:
        sock.sendmsg([head], [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array("i", [fd]))])
    else:
        sock.sendall(head)
    sock.sendall(record)
    status, length = struct.unpack("<iI", recv_all(sock, 8))
    return status & 0xFFFFFFFF, recv_all(sock, length)


def name_field(name):
    b = name.encode("utf-16-le")[:80]
    return b + bytes(80 - len(b))


def connect(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    return s


def serve(path, name, image, merge, fail_writes, log, hold=None):
    size_mib = os.path.getsize(image) >> 20
    efd = os.eventfd(0, os.EFD_CLOEXEC | os.EFD_NONBLOCK)
    s = connect(path)
    record = (struct.pack("<I", CREATE_SERVED_LUN) + name_field(name) + struct.pack("<IQ", size_mib, 0)
              + bytes([1 if merge else 0]) + bytes(7))
    status, out = call(s, record, 24, efd)
    if status != 0:
        print("create failed %08x" % status, flush=True)
        return 1
    max_transfer = struct.unpack_from("<I", out, 8)[0]
    handle = struct.unpack_from("<Q", out, 16)[0]
    print("ready %d" % handle, flush=True)
    logf = open(log, "a") if log else None
    with open(image, "r+b", buffering=0) as f:
        number, completing, result, data = 0, False, 0, b""
        while True:
            while hold and os.path.exists(hold):
                time.sleep(0.01)
            code = COMPLETE_AND_GET_REQUEST if completing else GET_REQUEST
            record = struct.pack("<IIQIII", code, 0, handle, number, result, 0) + data
            record = record.ljust(32, b"\0")
            status, out = call(s, record, 28 + max_transfer)
            if status != 0:
                print("gone %08x" % status, flush=True)
                return 0
            completing, data, result = False, b"", 0
            if len(out) < 24 or struct.unpack_from("<I", out, 4)[0] == 0:
                select.select([efd], [], [], 0.5)
                try:
                    os.eventfd_read(efd)
                except BlockingIOError:
                    pass
                continue
            number, kind, first, length = struct.unpack_from("<IIQI", out, 0)
            if logf:
                logf.write("%s %d %d\n" % ("read" if kind == 16 else "write", first, length))
                logf.flush()
            if kind == 16:
                f.seek(first * 512)
                data = f.read(length).ljust(length, b"\0")
            else:
                if fail_writes:
                    result = 1
                else:
                    f.seek(first * 512)
                    f.write(out[20:20 + length])
            completing = True


STATUS_SUCCESS = 0
STATUS_BUFFER_OVERFLOW = 0x80000005
STATUS_INVALID_PARAMETER = 0xC000000D
STATUS_INVALID_DEVICE_REQUEST = 0xC0000010
STATUS_BUFFER_TOO_SMALL = 0xC0000023
STATUS_OBJECT_NAME_NOT_FOUND = 0xC0000034
STATUS_DEVICE_ALREADY_ATTACHED = 0xC0000038
PROBE = 0xFCFFF000


def create(sock, name, size_mib=16, mode=0):
    efd = os.eventfd(0, os.EFD_CLOEXEC)
    record = (struct.pack("<I", CREATE_SERVED_LUN) + name_field(name) + struct.pack("<IQ", size_mib, 0)
              + bytes([mode]) + bytes(7))
    status, out = call(sock, record, 24, efd)
    os.close(efd)
    return status, out


def records(path):
    failures = []

    def check(what, got, want):
        if got != want:
            failures.append("%s: %08x, not %08x" % (what, got, want))

    a, b = connect(path), connect(path)
    check("probe", call(a, struct.pack("<I", PROBE), 0)[0], STATUS_SUCCESS)
    check("unknown code", call(a, struct.pack("<I", 0x12345678), 0)[0], STATUS_INVALID_DEVICE_REQUEST)
    check("short", call(a, b"\0\0", 0)[0], STATUS_INVALID_PARAMETER)
    status, out = create(a, "first")
    check("first", status, STATUS_SUCCESS)
    path_id, target, lun = struct.unpack_from("<HHH", out, 0)
    if (path_id, target, lun) != (0, 0, 0):
        failures.append("first address %r" % ((path_id, target, lun),))
    handle = struct.unpack_from("<Q", out, 16)[0]
    check("used name", create(a, "first", 32)[0], STATUS_DEVICE_ALREADY_ATTACHED)
    check("other case", create(a, "FIRST")[0], STATUS_SUCCESS)
    check("third", create(a, "third")[0], STATUS_SUCCESS)
    check("name over 40 UTF-8 bytes", create(a, "\u00e9" * 20 + "x")[0], STATUS_BUFFER_TOO_SMALL)
    status, out = call(a, struct.pack("<I", LIST_LUNS), 112)
    check("list of one", status, STATUS_BUFFER_OVERFLOW)
    if len(out) != 112 or struct.unpack_from("<I", out, 0)[0] != 1 or out[8:80].decode("utf-16-le").rstrip("\0") != "third":
        failures.append("list of one: %r" % out[:16])
    status, out = call(a, struct.pack("<I", LIST_LUNS), 8 + 104 * 3)
    check("list", status, STATUS_SUCCESS)
    if out[8 + 104 * 2 + 96: 8 + 104 * 3] != struct.pack("<Q", handle) or out[8 + 104 * 2 + 88: 8 + 104 * 2 + 92] != struct.pack("<I", 16):
        failures.append("list: the first LUN changed")
    # Another connection neither serves nor starves the first's disk.
    get = struct.pack("<IIQIII", GET_REQUEST, 0, handle, 0, 0, 0) + bytes(4)
    check("other connection", call(b, get, 64)[0], STATUS_OBJECT_NAME_NOT_FOUND)
    check("own connection", call(a, get, 64)[0], STATUS_SUCCESS)
    check("guessed serial", call(a, struct.pack("<IIQIII", GET_REQUEST, 0, handle + (1 << 32), 0, 0, 0) + bytes(4), 64)[0],
          STATUS_OBJECT_NAME_NOT_FOUND)
    for name in ("first", "FIRST", "third"):
        check("remove " + name, call(a, struct.pack("<I", REMOVE_LUN) + name_field(name) + bytes(20), 0)[0],
              STATUS_SUCCESS)
    for _ in range(100):  # removal of a bound disk runs in the background
        if call(a, get, 64)[0] == STATUS_OBJECT_NAME_NOT_FOUND:
            break
        select.select([], [], [], 0.05)
    check("after removal", call(a, get, 64)[0], STATUS_OBJECT_NAME_NOT_FOUND)
    for _ in range(5):  # a slot whose unit the host has not let go yet is refused (and skipped next time)
        status, out = create(a, "again")
        if status == STATUS_SUCCESS:
            break
        select.select([], [], [], 0.1)
    check("created again", status, STATUS_SUCCESS)
    if struct.unpack_from("<Q", out, 16)[0] == handle:
        failures.append("a new LUN took the old handle")
    call(a, struct.pack("<I", REMOVE_LUN) + name_field("again") + bytes(20), 0)
    for f in failures:
        print(f)
    print("records ok" if not failures else "records failed")
    return 0 if not failures else 1


def main(argv):
    if argv[1] == "serve":
        opts = argv[5:]
        log = opts[opts.index("--log") + 1] if "--log" in opts else None
        hold = opts[opts.index("--hold") + 1] if "--hold" in opts else None
        return serve(argv[2], argv[3], argv[4], "--merge" in opts, "--fail-writes" in opts, log, hold)
    if argv[1] == "records":
        return records(argv[2])
    if argv[1] == "attach":
        overlay = open(argv[6], "rb").read()
        record = (struct.pack("<I", ATTACH_DISK) + name_field(argv[3])
                  + struct.pack("<III", int(argv[5]), int(argv[4]), len(overlay)) + overlay)
        status, _ = call(connect(argv[2]), record, 0)
        print("%08x" % status)
        return 0 if status == 0 else 1
    if argv[1] == "detach":
        record = (struct.pack("<I", DETACH_DISK) + name_field(argv[3])
                  + bytes([1 if "--write-back" in argv[4:] else 0]) + bytes(3))
        status, _ = call(connect(argv[2]), record, 0)
        print("%08x" % status)
        return 0 if status == 0 else 1
    if argv[1] == "remove":
        status, _ = call(connect(argv[2]), struct.pack("<I", REMOVE_LUN) + name_field(argv[3]) + bytes(20), 0)
        print("%08x" % status)
        return 0 if status == 0 else 1
    if argv[1] == "list":
        status, out = call(connect(argv[2]), struct.pack("<I", LIST_LUNS), 8 + 104 * 64)
        for i in range(struct.unpack_from("<I", out, 0)[0]):
            e = out[8 + 104 * i: 8 + 104 * (i + 1)]
            print(e[:80].decode("utf-16-le").rstrip("\0"), *struct.unpack_from("<HHHHI", e, 80))
        return 0
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))

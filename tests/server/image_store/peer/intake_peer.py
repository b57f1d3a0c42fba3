#!/usr/bin/env python3
"""An independent writer and checker of the image intake.

Creates an image over image_operation_service, streams a file-system image
into it through write2 packed lists (LZ4-compressed by this client where that
helps) and through write, tags and closes it, and checks that names outside
the repository's forms are refused by every file method. Then it reads the
repository folder itself, parses every record, and replays the blocks in
order into a sparse copy that must equal the source byte for byte. With
--previous (the disk as an earlier image left it) only what differs from it
is sent, and the replay starts from it: the image of a next snapshot.
Exit code 0 when all holds; the first failure is printed.
"""
import os
import struct
import sys
import time

sys.dont_write_bytecode = True  # keep the source folder clean
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "idl"))

import lz4.block
from thrift.protocol import TBinaryProtocol
from thrift.transport import TSocket, TTransport

import quill_peer

RANGE = 64 * 1024
# How long a write waits for room in a full repository, as the client does:
# the server answers out_of_space until its file system has room again.
ROOM_SECONDS = 300
PACKED_START = -1


def check(condition, what):
    if not condition:
        raise AssertionError(what)


class reader:
    def __init__(self, data):
        self.data, self.at = data, 0

    def take(self, n):
        check(self.at + n <= len(self.data), "record ends early")
        piece = self.data[self.at:self.at + n]
        self.at += n
        return piece

    def u8(self):
        return self.take(1)[0]

    def u32(self):
        return struct.unpack("<I", self.take(4))[0]

    def u64(self):
        return struct.unpack("<Q", self.take(8))[0]

    def text(self):
        return self.take(self.u32()).decode("utf-16-le")

    def left(self):
        return len(self.data) - self.at


def parse_header(data):
    r = reader(data)
    h = {k: r.text() for k in ("base", "name", "parent", "source", "replica_id", "attributes")}
    h["size"] = r.u64()
    h["closed"], h["is_canceled"], h["reserved"], h["cdr"] = r.u8(), r.u8(), r.u8(), r.u8()
    check(".v1" in h["attributes"].split("{")[0], "header without .v1")
    h["buffer_size"], h["is_checkpoint"] = r.u32(), r.u8()
    check(r.take(4) == b"IMGE" and r.left() == 0, "header tag")
    return h


def parse_journal(data):
    r = reader(data)
    j = {"name": r.text(), "block_count": r.u64(), "closed": r.u8()}
    n = r.u32()
    check(n % 8 == 0, "tag byte count")
    j["tags"] = [r.u64() for _ in range(n // 8)]
    check(r.take(4) == b"JURL" and r.left() == 0, "journal tag")
    return j


def parse_block(data):
    r = reader(data)
    start, length, compressed = r.u64(), r.u32(), r.u8()
    stored = r.take(r.u32())
    check(r.take(4) == b"BLCK" and r.left() == 0, "block tag")
    if compressed:
        content = lz4.block.decompress(stored, uncompressed_size=length)
    else:
        content = stored
    check(len(content) == length, "block content of %d bytes for %d" % (len(content), length))
    if start != 0xFFFFFFFFFFFFFFFF:
        return [(start, content)]
    r = reader(content)
    ranges = []
    for _ in range(r.u32()):
        s, n = r.u64(), r.u32()
        piece = r.take(r.u32())
        check(len(piece) == n, "packed entry size")
        ranges.append((s, piece))
    check(r.left() == 0, "packed list fills its bytes")
    return ranges


FILE_BLOCK, FILES_LIST, MISSING_FILES, FILES_BLOCK = (1 << 64) - 2, (1 << 64) - 3, (1 << 64) - 4, (1 << 64) - 5


def parse_file_fields(r):
    f = {"path": r.take(r.u32()).decode("utf-8"), "size": r.u64(), "created": r.u64(), "modified": r.u64(),
         "ranges": []}
    count = r.u32()
    check(count <= r.left() // 16, "a file record announces %d ranges" % count)
    for _ in range(count):
        start, length = r.u64(), r.u32()
        data = r.take(r.u32())
        check(len(data) == length and start + length <= f["size"], "range %d+%d of %s" % (start, length, f["path"]))
        f["ranges"].append((start, data))
    return f


def parse_file_record(start, content):
    """One record of a file-mode image: ("files", [file, ...]) for -2 and -5,
    ("list", {path: entry}) for -3, ("missing", [path, ...]) for -4."""
    import json
    r = reader(content)
    if start == FILE_BLOCK:
        f = parse_file_fields(r)
        check(r.take(4) == b"FLLB" and r.left() == 0, "file block tag")
        return "files", [f]
    if start == FILES_BLOCK:
        count = r.u32()
        check(count <= r.left() // 32, "a files block announces %d files" % count)
        files = [parse_file_fields(r) for _ in range(count)]
        check(r.take(4) == b"FSLB" and r.left() == 0, "files block tag")
        return "files", files
    text = r.take(r.u32()).decode("utf-8")
    tag = r.take(4)
    check(r.left() == 0, "record ends at its tag")
    doc = json.loads(text) if text else {"files": []}
    if start == FILES_LIST:
        check(tag == b"FLLS", "files list tag")
        return "list", {e["p"]: {"type": int(e["t"]), "size": int(e["s"]), "created": int(e["c"]),
                                 "modified": int(e["m"])} for e in (doc.get("files") or [])}
    check(start == MISSING_FILES and tag == b"FLMS", "record at %x" % start)
    return "missing", list(doc.get("files") or [])


def replay_share(repo, images):
    """The share as the chain of file-mode images (oldest first) gives it
    back: {path: entry with "data" for files}, and per image the bytes of
    file data it carried ({image: bytes}, and {image: {path: bytes}})."""
    def read(name):
        with open(os.path.join(repo, name), "rb") as f:
            return f.read()
    state, carried, by_file = {}, {}, {}
    for name in images:
        header = parse_header(read(name))
        check(header["closed"] == 1 and not header["is_canceled"], "image %s not closed" % name)
        journal = parse_journal(read(name + ".journal"))
        listed, sent, per_file = {}, 0, {}
        data = {p: e.get("data", bytearray()) for p, e in state.items()}
        for k in range(journal["block_count"]):
            for start, content in parse_block(read("%s-%08d" % (name, k))):
                kind, value = parse_file_record(start, content)
                if kind == "missing":
                    for p in value:
                        data.pop(p, None)
                elif kind == "files":
                    for f in value:
                        d = data.setdefault(f["path"], bytearray())
                        if len(d) < f["size"]:
                            d.extend(bytes(f["size"] - len(d)))
                        del d[f["size"]:]
                        for at, piece in f["ranges"]:
                            d[at:at + len(piece)] = piece
                            sent += len(piece)
                            per_file[f["path"]] = per_file.get(f["path"], 0) + len(piece)
                else:
                    listed.update(value)
        check(listed, "image %s holds no files list" % name)
        state = {}
        for p, e in listed.items():
            entry = dict(e)
            if e["type"] == 0:
                d = data.get(p, bytearray())
                if len(d) < e["size"]:
                    d.extend(bytes(e["size"] - len(d)))
                del d[e["size"]:]
                entry["data"] = d
            state[p] = entry
        carried[name], by_file[name] = sent, per_file
    return state, carried, by_file


def packed(ranges):
    out = [struct.pack("<I", len(ranges))]
    for start, data in ranges:
        out.append(struct.pack("<QII", start, len(data), len(data)))
        out.append(data)
    return b"".join(out)


def main():
    args = quill_peer.parse_arguments(lambda p: (
        p.add_argument("--port", type=int, required=True),
        p.add_argument("--source", required=True),
        p.add_argument("--repo", required=True),
        p.add_argument("--job", required=True),
        p.add_argument("--name", required=True),
        p.add_argument("--key", help="the image's base (the disk key); the job by default"),
        p.add_argument("--previous", help="the disk as the previous image left it: only what differs is sent")))
    from quill import ttypes
    from quill_services import image_operation_service

    socket = TSocket.TSocket("127.0.0.1", args.port)
    transport = TTransport.TBufferedTransport(socket)
    client = image_operation_service.Client(TBinaryProtocol.TBinaryProtocol(transport))
    transport.open()

    source = open(args.source, "rb").read()
    # What the target holds before this image: zeros, or the previous disk.
    previous = open(args.previous, "rb").read() if args.previous else bytes(len(source))
    check(len(previous) == len(source), "the previous disk is not the source's size")

    def with_room(call, *call_args):
        """The call's answer; while the repository is out of room, the call
        is made again once a second, for at most ROOM_SECONDS."""
        deadline = time.monotonic() + ROOM_SECONDS
        while True:
            try:
                return call(*call_args)
            except ttypes.out_of_space:
                check(time.monotonic() < deadline, "no room in the repository for %d s" % ROOM_SECONDS)
                time.sleep(1)

    def differs(start, n):
        return source[start:start + n] != previous[start:start + n]
    where = ttypes.connection(type=ttypes.folder_type.LOCAL_FOLDER,
                              detail=ttypes.connection_detail(local=ttypes.local_folder(path=args.repo),
                                                              remote=ttypes.remote_folder()))
    info = ttypes.create_image_info(name=args.name, base=args.key or args.job, parent="", connections={where},
                                    size=len(source), cdr=False, source="disk0", replica_id=args.job,
                                    buffer_size=0)
    image_id = client.create(info)
    check(len(image_id) == 36, "create answered %r" % image_id)

    # First half: packed lists of the changed 64 KiB ranges of each MiB.
    half = len(source) // 2
    lists = 0
    for chunk in range(0, half, 1 << 20):
        ranges = [(s, source[s:s + RANGE]) for s in range(chunk, min(chunk + (1 << 20), half), RANGE)
                  if differs(s, RANGE)]
        if not ranges:
            continue
        data = packed(ranges)
        squeezed = lz4.block.compress(data, store_size=False)
        if lists % 2 == 0 and len(squeezed) < len(data):
            n = with_room(client.write2, image_id, PACKED_START, squeezed, len(data), True)
        else:
            n = with_room(client.write2, image_id, PACKED_START, data, len(data), False)
        check(n == len(data), "write2 stored %d of %d" % (n, len(data)))
        lists += 1
    check(lists > 0 or args.previous, "no packed list sent")
    deadline = time.monotonic() + ROOM_SECONDS
    while not client.is_buffer_free(image_id):
        check(time.monotonic() < deadline, "buffer not free for %d s" % ROOM_SECONDS)
        time.sleep(1)
    client.tag(image_id)

    # Second half: plain writes of 256 KiB, the server compresses.
    writes = 0
    for start in range(half, len(source), 256 * 1024):
        piece = source[start:start + 256 * 1024]
        if not differs(start, len(piece)):
            continue
        n = with_room(client.write, image_id, start, piece)
        check(n == len(piece), "write stored %d of %d" % (n, len(piece)))
        writes += 1
    check(client.write(image_id, 0, b"") == 0, "an empty write was stored")
    check(client.tag(image_id), "tag failed")
    check(client.close3(image_id, False, False, '{"note":"a .cdp in a comment"}'), "close failed")
    check(client.write(image_id, 0, b"late") == 0, "a write after close was stored")

    # Names outside the repository's forms.
    parent = os.path.dirname(os.path.abspath(args.repo))
    for bad in ["../escape", os.path.join(parent, "escape"), "a/b", "..", args.name + "/../../escape",
                "C:escape", "x\\y", args.name + "-00000001/../../escape", ""]:
        if bad:
            check(not client.write_file(bad, b"x"), "write_file accepted %r" % bad)
            check(not client.delete_file(bad), "delete_file accepted %r" % bad)
        check(client.read_file(bad) == b"", "read_file answered %r" % bad)
        check(not client.delete_files({bad}), "delete_files accepted %r" % bad)
        check(not client.is_file_ready(bad), "is_file_ready answered %r" % bad)
    check(not os.path.exists(os.path.join(parent, "escape")), "a file escaped the repository")
    check(client.is_file_ready(args.name), "the header is not ready")
    transport.close()

    # Independent replay from the folder itself.
    def read(name):
        with open(os.path.join(args.repo, name), "rb") as f:
            return f.read()

    header = parse_header(read(args.name))
    check(header["closed"] == 1 and header["size"] == len(source), "header %r" % header)
    check(header["attributes"].startswith(".v1{"), "attributes %r" % header["attributes"])
    journal = parse_journal(read(args.name + ".journal"))
    count = journal["block_count"]
    check(count == lists + writes, "journal counts %d blocks, %d sent" % (count, lists + writes))
    check(journal["tags"] == sorted(set(journal["tags"])) and all(t <= count for t in journal["tags"]), "tags")
    check(not os.path.exists(os.path.join(args.repo, "%s-%08d" % (args.name, count))), "block beyond the count")
    copy = bytearray(previous)
    for k in range(count):
        for start, data in parse_block(read("%s-%08d" % (args.name, k))):
            copy[start:start + len(data)] = data
    check(bytes(copy) == source, "the replayed image differs from the source")
    print("replayed %d blocks (%d packed lists, %d writes)" % (count, lists, writes))
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Exception as e:  # report the first failure
        print("FAILED: %s: %s" % (type(e).__name__, e))
        sys.exit(1)

#!/usr/bin/env python3
"""A storage appliance's image operation service for bare-metal recovery,
played on loopback: the four bare-metal methods over disk images.

appliance_peer.py --gen GEN --script FILE --calls FILE [--host ADDR]
    [--plain-port N] [--tls-port N --cert server.crt --key server.key]

Serves plain on --plain-port (no multiplexing) and, with a key pair, TLS on
--tls-port with the multiplexed service name "image_operation"; prints
the plain port as one line and runs until its standard input closes. The script
(JSON, read at each call):
  "images":  ["<path of the source image of disk index 0>", ...]
  "ranges":  [[[start, length], ...] per disk index]
  "refuse_init": "<why>"        init raises invalid_operation
  "drop":    [start, ...]       reading the range drops the connection
  "shift":   {"<start>": n}     the answer claims start + n
  "short":   [start, ...]       the payload is one byte short
  "claim":   {"<start>": n}     the answer claims length n (payload as asked)
  "empty":   [start, ...]       the answer has an empty payload
  "lz4":     [start, ...]       the payload is one LZ4 block (compressed flag set)
  "lz4_bad": [start, ...]       a compressed payload that is no LZ4 block
  "lz4_short": [start, ...]     a compressed payload that decodes one byte short
Each call is appended to the calls file as one JSON line
{"call": name, "id": ..., "disk": ..., "start": ..., "length": ..., "checksum": ...}
or, for init and finish, {"call": name, "id", "disks": [[image, snapshot, name], ...]}.
A data read whose checksum equals the MD5 of the source range answers an
empty payload.
"""
import hashlib
import json
import os
import struct
import sys
import threading

import lz4.block

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "idl"))

import quill_peer  # noqa: E402


def arguments(parser):
    parser.add_argument("--script", required=True)
    parser.add_argument("--calls", required=True)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--plain-port", type=int, default=20000)
    parser.add_argument("--tls-port", type=int, default=0)
    parser.add_argument("--cert")
    parser.add_argument("--key")


args = quill_peer.parse_arguments(arguments)

import thrift_peer  # noqa: E402
from quill import ttypes  # noqa: E402
from quill_services import image_operation_service  # noqa: E402
from thrift.TMultiplexedProcessor import TMultiplexedProcessor  # noqa: E402
from thrift.transport import TTransport  # noqa: E402

lock = threading.Lock()
BLCK = 0x4B434C42


def record(entry):
    with lock:
        with open(args.calls, "a") as f:
            f.write(json.dumps(entry) + "\n")


def script():
    with open(args.script) as f:
        return json.load(f)


def disk_index(disk):
    return int(disk.rsplit("-", 1)[1])


def init_baremetal_recovery(parameter):
    record({"call": "init_baremetal_recovery", "id": parameter.id,
            "disks": [[d.image, d.snapshot, d.name] for d in parameter.disks]})
    s = script()
    if "refuse_init" in s:
        raise ttypes.invalid_operation(why=s["refuse_init"], code=1)
    answer = {}
    for i, d in enumerate(parameter.disks):
        if i < len(s.get("ranges", [])):
            answer[d.name] = [ttypes.data_checksum(start=a, length=b, checksum="") for a, b in s["ranges"][i]]
    return answer


def block(start, length, payload, compressed=0):
    return struct.pack("<QIBI", start, length, compressed, len(payload)) + payload + struct.pack("<I", BLCK)


def read_range(recovery_id, disk, start, length, checksum):
    record({"call": "read", "id": recovery_id, "disk": disk, "start": start, "length": length,
            "checksum": checksum})
    s = script()
    if start in s.get("drop", []):
        # A transport error is not answered: the connection ends.
        raise TTransport.TTransportException(message="dropped")
    with open(s["images"][disk_index(disk)], "rb") as f:
        f.seek(start)
        data = f.read(length)
    if checksum and checksum == hashlib.md5(data).hexdigest():
        return block(start, length, b"")
    if start in s.get("empty", []):
        return block(start, length, b"")
    if start in s.get("short", []):
        data = data[:-1]
    claimed_start = start + s.get("shift", {}).get(str(start), 0)
    claimed_length = s.get("claim", {}).get(str(start), length)
    if start in s.get("lz4", []):
        return block(claimed_start, claimed_length, lz4.block.compress(data, store_size=False), 1)
    if start in s.get("lz4_bad", []):
        # A literal run announced longer than the payload holds.
        return block(claimed_start, claimed_length, b"\xf0\xff\xff\x00" + data[:16], 1)
    if start in s.get("lz4_short", []):
        return block(claimed_start, claimed_length, lz4.block.compress(data[:-1], store_size=False), 1)
    return block(claimed_start, claimed_length, data)


def finish_baremetal_recovery(parameter):
    record({"call": "finish_baremetal_recovery", "id": parameter.id,
            "disks": [[d.image, d.snapshot, d.name] for d in parameter.disks]})


handler = thrift_peer.recording_handler({
    "get_service_info": ttypes.service_info(id="{7D4F8C3A-2B1E-4F60-9A5D-3C2B1A0F9E8D}"),
    "init_baremetal_recovery": init_baremetal_recovery,
    "read_baremetal_recovery_data": lambda i, d, s, n: read_range(i, d, s, n, ""),
    "read_baremetal_recovery_data_ex": lambda i, d, s, n, c: read_range(i, d, s, n, c),
    "finish_baremetal_recovery": finish_baremetal_recovery,
})

servers = [thrift_peer.loopback_server(image_operation_service.Processor(handler), args.plain_port, host=args.host)]
if args.tls_port:
    multiplexed = TMultiplexedProcessor()
    multiplexed.registerProcessor("image_operation", image_operation_service.Processor(handler))
    servers.append(thrift_peer.loopback_server(multiplexed, args.tls_port, args.cert, args.key, host=args.host))
print(args.plain_port, flush=True)
sys.stdin.read()
for s in servers:
    s.stop()

#!/usr/bin/env python3
"""Reads a protection job's status file as an outsider would.

read_status_snapshots.py --gen GEN STATUS_FILE
The status file is a zip archive with one JSON entry; each text under
"snapshots" is decoded with the Thrift JSON protocol as a quill snapshot.
Prints one line per snapshot: "<snapshot_set_id> <snapshots_count>", then the
"excluded_paths" texts, one per line, prefixed "path ". Exit code 0 when
everything decoded and every leaf of the document is text.
"""
import json
import os
import sys
import zipfile

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "idl"))

import quill_peer  # noqa: E402


def add_arguments(parser):
    parser.add_argument("status")


args = quill_peer.parse_arguments(add_arguments)

from thrift.protocol import TJSONProtocol  # noqa: E402
from thrift.transport import TTransport  # noqa: E402
from quill import ttypes  # noqa: E402


def leaves_are_text(value):
    if isinstance(value, dict):
        return all(leaves_are_text(v) for v in value.values())
    if isinstance(value, list):
        return all(leaves_are_text(v) for v in value)
    return isinstance(value, str)


with zipfile.ZipFile(args.status) as archive:
    names = archive.namelist()
    assert len(names) == 1, names
    document = json.loads(archive.read(names[0]).decode("utf-8"))

assert leaves_are_text(document), "a leaf that is not text"
for text in document["snapshots"]:
    snap = ttypes.snapshot()
    snap.read(TJSONProtocol.TJSONProtocol(TTransport.TMemoryBuffer(text.encode("utf-8"))))
    print(snap.snapshot_set_id, snap.snapshots_count)
for path in document["excluded_paths"]:
    print("path", path)

#!/usr/bin/env python3
"""Reads the disk records of a snapshot job's status file (its JSON, already
unpacked) with the Python code generated from the interface definition,
independent of the server's code: each element of "disk_infos" is one
disk_info in the Thrift JSON protocol. Prints one line per record,
"<uri>|<name>|<size>|<partition style>|<partition count>"; exit code 1 when one does not decode.

  disk_info_reader.py <generated code> <status json>
"""
import json
import sys


def main(gen, path):
    sys.path.insert(0, gen)
    from thrift.protocol import TJSONProtocol
    from thrift.transport import TTransport
    from quill import ttypes
    from quill.ttypes import disk_info
    # A disk's partitions are a set of generated records, which are
    # unhashable: hashed by their text.
    for kind in vars(ttypes).values():
        if isinstance(kind, type) and getattr(kind, "__hash__", None) is None:
            kind.__hash__ = lambda self: hash(repr(self))

    with open(path) as f:
        status = json.load(f)
    records = status.get("disk_infos") or []
    for text in records:
        buffer = TTransport.TMemoryBuffer(text.encode("utf-8"))
        record = disk_info()
        record.read(TJSONProtocol.TJSONProtocol(buffer))
        disk = record.detail.p if record.detail else None
        partitions = disk.partitions if disk and disk.partitions else []
        style = disk.style_of_partition if disk else -1
        print("%s|%s|%d|%d|%d" % (record.uri, record.name, record.size, style, len(partitions)))
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1], sys.argv[2]))
    except Exception as e:  # any decoding failure
        print("FAILED: %r" % e)
        sys.exit(1)

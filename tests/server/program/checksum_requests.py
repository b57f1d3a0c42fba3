#!/usr/bin/env python3
"""The target side of the checksum exchange, as the process tests play it
(share_target.py runs it): reads the requests a reading job places in a
repository folder and answers each beside it, noting in which form the
request came.

Every answer is printed as one line "answered <name> <form>", the form being
"plain" (Thrift JSON text) or "packed" (a ZIP archive whose one entry ".txt"
holds that text).
"""
import io
import os
import sys
import time
import zipfile

sys.dont_write_bytecode = True


def read_request(path):
    """The form and the disks_checksums record of a request file; raises
    while the file is not whole yet."""
    from thrift.TSerialization import deserialize
    from thrift.protocol import TJSONProtocol
    from quill.ttypes import disks_checksums
    with open(path, "rb") as f:
        data = f.read()
    form = "plain"
    if data.startswith(b"PK\x03\x04"):
        form = "packed"
        with zipfile.ZipFile(io.BytesIO(data)) as z:
            data = z.read(".txt")
    return form, deserialize(disks_checksums(), data, TJSONProtocol.TJSONProtocolFactory())


def answer_requests(repo, answer):
    """Answers each request of the folder once, as answer(asked) gives the
    result record, in the plain form; written aside and renamed."""
    from thrift.TSerialization import serialize
    from thrift.protocol import TJSONProtocol
    factory = TJSONProtocol.TJSONProtocolFactory()
    while True:
        for name in os.listdir(repo):
            if not name.endswith(".chk") or os.path.exists(os.path.join(repo, name + ".result")):
                continue
            try:
                form, asked = read_request(os.path.join(repo, name))
            except Exception:  # not yet whole
                continue
            aside = os.path.join(repo, name + ".tmp")
            with open(aside, "wb") as f:
                f.write(serialize(answer(asked), factory))
            os.rename(aside, os.path.join(repo, name + ".result"))
            print("answered %s %s" % (name, form), flush=True)
        time.sleep(0.2)


def echo(asked):
    """The blocks asked for, each without a checksum: nothing counts as held
    by the target."""
    from quill.ttypes import data_checksum, disks_checksums
    return disks_checksums(checksums={
        disk: [data_checksum(start=b.start, length=b.length, checksum="") for b in blocks or []]
        for disk, blocks in (asked.checksums or {}).items()})

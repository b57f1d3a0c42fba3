#!/usr/bin/env python3
"""Reads a job's configuration and status files as an outside tool would.

job_file_check.py GEN_PY CONFIG STATUS
Lists both archives with unzip, parses their JSON, decodes the Thrift JSON
texts of the configuration with code generated from the interface
definition, and prints what it found, one "key=value" line each.
"""
import json
import subprocess
import sys
import zipfile

sys.dont_write_bytecode = True
sys.path.insert(0, sys.argv[1])

from thrift.protocol import TJSONProtocol  # noqa: E402
from thrift.transport import TTransport  # noqa: E402
from quill import ttypes  # noqa: E402


def decode(text, record):
    transport = TTransport.TMemoryBuffer(text.encode("utf-8"))
    record.read(TJSONProtocol.TJSONProtocol(transport))
    return record


def only_entry(path):
    listing = subprocess.run(["unzip", "-l", path], capture_output=True, text=True, check=True).stdout
    with zipfile.ZipFile(path) as z:
        names = z.namelist()
        if len(names) != 1:
            raise SystemExit("entries: %r" % names)
        print("listed=%s" % (names[0] in listing))
        return names[0], z.read(names[0]).decode("utf-8")


name, text = only_entry(sys.argv[2])
print("config_entry=%s" % name)
doc = json.loads(text)
print("keys=%s" % ",".join(doc.keys()))
print("job_id=%s" % doc["job_id"])
detail = decode(doc["create_job_detail"], ttypes.create_job_detail())
print("type=%d" % detail.type)
print("group=%s" % detail.group)
print("management=%s" % ";".join(detail.management))
script = decode(doc["job_detail"], ttypes.script_job_create_detail())
print("scripts=%s" % ";".join(sorted(script.scripts)))

name, text = only_entry(sys.argv[3])
print("status_entry=%s" % name)
status = json.loads(text)
print("output=%s" % status["output"])
print("state=%s" % status["state"])
print("messages=%d" % len(status["messages"]))
print("first_message=%s" % status["messages"][0]["desc"])
print("mgmt_addr=%s" % status.get("mgmt_addr", ""))

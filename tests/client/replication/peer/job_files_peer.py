#!/usr/bin/env python3
"""An independent reader and writer of the client job's files.

check-status FILE: the zip holds one entry named after the file plus ".txt";
its JSON has the status keys in order, every scalar a string, "" for empty
lists, times in the date-time library's simple form, and Thrift JSON text in
"journals".
check-config FILE: ".txt" holds job_id, machine and create_client_job (Thrift
JSON), whose WebDAV credentials are comma-separated hexadecimal bytes only.
write-status FILE: a status file made here, for the C++ reader.
write-cache FILE SNAPSHOT: a changed-areas cache made here.
Exit code 0 when all holds; the first failure is printed.
"""
import json
import os
import re
import sys
import zipfile

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "idl"))

import quill_peer

STATUS_KEYS = ["id", "interrupted", "canceled", "removing", "state", "created_time", "latest_update_time",
               "journals", "initial_journals", "boot", "system_disks", "guest_os", "progress", "messages"]
TIME = re.compile(r"^\d{4}-[A-Z][a-z]{2}-\d{2} \d{2}:\d{2}:\d{2}(\.\d{6})?$|^not-a-date-time$")
HEX = re.compile(r"^[0-9a-f]{2}(,[0-9a-f]{2})*$")


def check(condition, what):
    if not condition:
        print("FAILED:", what)
        sys.exit(1)


def strings_only(value, where):
    if isinstance(value, dict):
        for k, v in value.items():
            strings_only(v, where + "." + k)
    elif isinstance(value, list):
        check(len(value) > 0, where + ": an empty list must be written as \"\"")
        for i, v in enumerate(value):
            strings_only(v, "%s[%d]" % (where, i))
    else:
        check(isinstance(value, str), where + " is not a string: %r" % (value,))


def read_entry(path, entry):
    with zipfile.ZipFile(path) as z:
        check(z.namelist() == [entry], "entries %r" % (z.namelist(),))
        return z.read(entry).decode("utf-8")


def check_status(path):
    from quill import ttypes
    text = read_entry(path, os.path.basename(path) + ".txt")
    pairs = json.loads(text, object_pairs_hook=lambda p: p)
    check([k for k, _ in pairs] == STATUS_KEYS, "keys %r" % ([k for k, _ in pairs],))
    tree = json.loads(text)
    strings_only(tree, "status")
    check(TIME.match(tree["created_time"]) is not None, "created_time %r" % tree["created_time"])
    journals = quill_peer.decode(ttypes.journals_status, tree["journals"].encode(), "json")
    check(journals.journals is not None, "journals")
    for p in tree["progress"]:
        check(list(p.keys())[:4] == ["id", "out", "base", "parent"], "progress keys")
        for b in p["completeds"] if p["completeds"] != "" else []:
            check(list(b.keys()) == ["s", "l", "o"], "block keys %r" % (list(b.keys()),))
    for m in tree["messages"] if tree["messages"] != "" else []:
        check(TIME.match(m["time"]) is not None, "message time %r" % m["time"])
    print("status ok")


def check_config(path):
    from quill import ttypes
    tree = json.loads(read_entry(path, ".txt"))
    strings_only(tree, "config")
    job = quill_peer.decode(ttypes.create_client_job, tree["create_client_job"].encode(), "json")
    check(job.type == 1, "type %r" % job.type)
    for c in job.connections:
        r = c.detail.remote
        for field in (r.username, r.password, r.proxy_username, r.proxy_password):
            if c.type in (1, 2):
                check(field == "" or HEX.match(field), "credential in clear: %r" % field)
            else:
                check(field == "", "credential of another connection kept")
    print("config ok")


def write_status(path):
    from quill import ttypes
    journals = ttypes.journals_status(journals={})
    status = {
        "id": "0f8fad5b-d9cb-469f-a165-70867728950e", "interrupted": "true", "canceled": "1", "removing": "false",
        "state": str(-2147483644), "created_time": "2026-Dec-17 22:43:46.000123", "latest_update_time": "",
        "journals": quill_peer.encode(journals, "json").decode(), "initial_journals": "", "boot": "disk-0",
        "system_disks": "", "guest_os": "5",
        "progress": [{"id": "disk-0", "out": "o", "base": "b", "parent": "", "size": "100", "progress": "10",
                      "backup": "90", "deduplication": "0", "offset": "10", "uri": "", "closed": "false",
                      "completeds": [{"s": "20", "l": "10", "o": "20"}]}],
        "messages": [{"time": "2026-Dec-17 22:43:47", "code": "1", "desc": "d", "fmt": "f", "logs": "",
                      "args": ["x", "y"], "display": "false"}],
    }
    with zipfile.ZipFile(path, "w") as z:
        z.writestr(os.path.basename(path) + ".txt", json.dumps(status, indent=4))
    print("written")


def write_cache(path, snapshot):
    cache = {"snapshot": snapshot, "boot_disk": "disk-0", "journals": "", "system_disks": ["disk-0"],
             "guest_os_type": "3",
             "checksum_journal_ranges": [{"disk": "disk-0", "ranges": [{"o": "4096", "l": "8192"}]}],
             "results": [{"disk": "disk-0", "parts": [
                 {"path": "", "blocks": [{"o": "1048576", "l": "1048576", "t": "1048576"},
                                         {"o": "0", "l": "1048576", "t": "0"}]}]}]}
    with zipfile.ZipFile(path, "w") as z:
        z.writestr(".txt", json.dumps(cache, separators=(",", ":")) + "\n")
    print("written")


def main():
    args = quill_peer.parse_arguments(lambda p: p.add_argument("rest", nargs="+"))
    mode, rest = args.rest[0], args.rest[1:]
    {"check-status": check_status, "check-config": check_config, "write-status": write_status,
     "write-cache": write_cache}[mode](*rest)


if __name__ == "__main__":
    main()

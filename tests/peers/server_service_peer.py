#!/usr/bin/env python3
"""A replication server's server_service, played on loopback over TLS with
the deployment's key pair, for the client's check job.

server_service_peer.py --gen GEN --cert server.crt --key server.key
    --script FILE --calls FILE [--port N]

Serves on port N of 127.0.0.1 (a free port when 0 or not given), prints the port as one line and runs
until its standard input closes. update_checkitems_result reads FILE (JSON)
at each call: {"answer": {"<type>": [items]}} is the answer; {"raise": N}
raises invalid_operation with code N. Each call is appended to the calls
file as one JSON line {"id": ..., "results": {"<type>": {item: code}}}.
update_monitor_results answers "monitor_answer" of the script (default
true), or raises as above; each call is appended as {"call":
"update_monitor_results", "id", "management", "port", "time", "results":
{object: {instance: {counter: [[time, value], ...]}}}}.
"""
import json
import os
import sys
import threading

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "idl"))

import quill_peer  # noqa: E402


def arguments(parser):
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--script", required=True)
    parser.add_argument("--calls", required=True)
    parser.add_argument("--port", type=int, default=0)


args = quill_peer.parse_arguments(arguments)

import thrift_peer  # noqa: E402
from quill import ttypes  # noqa: E402
from quill_services import server_service  # noqa: E402

lock = threading.Lock()


def update_checkitems_result(job_id, results):
    with lock:
        with open(args.calls, "a") as f:
            f.write(json.dumps({"id": job_id,
                                "results": {str(t): dict(items) for t, items in results.items()}}) + "\n")
        with open(args.script) as f:
            script = json.load(f)
    if "raise" in script:
        raise ttypes.invalid_operation(why="scripted", code=script["raise"])
    # An empty object may arrive as "" (the property tree's empty node).
    answer = script.get("answer") or {}
    return {int(t): list(items) for t, items in answer.items()}


def update_monitor_results(job_id, management, port, update_time, results):
    with lock:
        with open(args.calls, "a") as f:
            f.write(json.dumps({"call": "update_monitor_results", "id": job_id, "management": list(management),
                                "port": port, "time": update_time,
                                "results": {o: {i: {c: [[r.time, r.value] for r in v] for c, v in cs.items()}
                                                for i, cs in insts.items()} for o, insts in results.items()}}) + "\n")
        with open(args.script) as f:
            script = json.load(f)
    if "raise" in script:
        raise ttypes.invalid_operation(why="scripted", code=script["raise"])
    return bool(script.get("monitor_answer", True))


handler = thrift_peer.recording_handler({
    "update_checkitems_result": update_checkitems_result,
    "update_monitor_results": update_monitor_results,
    # A connection checks that it reached a server.
    "get_service_info": ttypes.service_info(id="{E414F5D1-5BF0-4E8B-82AC-85C2EB08BEE5}")})
server = thrift_peer.loopback_server(server_service.Processor(handler), args.port, args.cert, args.key)
print(server.port, flush=True)
sys.stdin.read()
server.stop()

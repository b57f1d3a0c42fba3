#!/usr/bin/env python3
"""The Windows launcher's recovery program as its winpe_service, played on
loopback over TLS with the deployment's key pair.

launcher_service_peer.py --gen GEN --cert server.crt --key server.key
    --script FILE --calls FILE [--port N]

Serves on port N of 127.0.0.1 (a free port when 0), prints the port as one
line and runs until its standard input closes. The script (JSON) is read at
each call:
  "create":  a list of answers to create_recovery_job, one per call, the
             last one repeated: {"id": TEXT} or {"raise": CODE}
  "results": a list of answers to get_recovery_job_result, one per call,
             the last repeated: {"state", "is_error", "os_name",
             "architecture", "host_name", "is_windows_update", "logs"} or
             {"raise": CODE}
  "delay_ms": milliseconds before every answer
  "halt":    {"after": N, "file": PATH, "port": P, "call": NAME}: at the
             Nth call of NAME (get_recovery_job_result when not given)
             the guest shuts its machine down (creates PATH, the
             emulator's stop file) and answers once the emulator's port P
             refuses connections
Each call is appended to the calls file as one JSON line: {"call":
"create_recovery_job", "detail": {...}} with every field of the detail
(optional fields not sent are null), or {"call":
"get_recovery_job_result", "id": TEXT}.
"""
import inspect
import json
import os
import socket
import sys
import threading
import time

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
from quill_services import winpe_service  # noqa: E402

# Optional fields that do not arrive stay None, so the record tells a field
# sent as false from one not sent.
detail_init = ttypes.recovery_job_create_detail.__init__
names = list(inspect.signature(detail_init).parameters)[1:]
optional = {field[2] for field in ttypes.recovery_job_create_detail.thrift_spec if field and field[2] in (
    "remove_virtio_driver_before_injection", "disable_dism_driver_injection", "is_enable_hax")}
detail_init.__defaults__ = tuple(None if n in optional else d for n, d in zip(names, detail_init.__defaults__))

lock = threading.Lock()
counts = {"create_recovery_job": 0, "get_recovery_job_result": 0}


def plain(value):
    if isinstance(value, dict):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, (set, frozenset)):
        return sorted(plain(v) for v in value)
    if isinstance(value, list):
        return [plain(v) for v in value]
    if hasattr(value, "thrift_spec"):
        return {k: plain(v) for k, v in value.__dict__.items()}
    if isinstance(value, bytes):
        return value.decode("utf-8", "replace")
    return value


def answer_of(call, record):
    with lock:
        with open(args.calls, "a") as f:
            f.write(json.dumps(dict(call=call, **record)) + "\n")
        counts[call] += 1
        n = counts[call]
        with open(args.script) as f:
            script = json.load(f)
    time.sleep(script.get("delay_ms", 0) / 1000.0)
    answers = script.get({"create_recovery_job": "create", "get_recovery_job_result": "results"}[call]) or [{}]
    answer = answers[min(n, len(answers)) - 1]
    halt = script.get("halt")
    if halt and call == halt.get("call", "get_recovery_job_result") and n >= halt["after"]:
        open(halt["file"], "w").close()
        # The machine is off before the answer leaves: its forwarded port
        # (when named) refuses connections, then a moment for the process.
        deadline = time.time() + 20
        while halt.get("port") and time.time() < deadline:
            try:
                socket.create_connection(("127.0.0.1", halt["port"]), timeout=1).close()
                time.sleep(0.02)
            except OSError:
                break
        time.sleep(0.3)
    if "raise" in answer:
        raise ttypes.invalid_operation(why="scripted", code=answer["raise"])
    return answer


def create_recovery_job(detail):
    return answer_of("create_recovery_job", {"detail": plain(detail)}).get("id", "")


def get_recovery_job_result(job_id):
    a = answer_of("get_recovery_job_result", {"id": job_id})
    return ttypes.bmr_recovery_job_result(
        state=a.get("state", ttypes.job_state.job_state_none), is_error=a.get("is_error", False),
        os_name=a.get("os_name", ""), architecture=a.get("architecture", ""), host_name=a.get("host_name", ""),
        is_windows_update=a.get("is_windows_update", False), logs=a.get("logs", ""))


handler = thrift_peer.recording_handler({
    "create_recovery_job": create_recovery_job,
    "get_recovery_job_result": get_recovery_job_result,
    # A connection checks that it reached a launcher.
    "get_service_info": ttypes.service_info(id="{6C1E5B0A-3F2D-4E8B-9A7C-5D4E3F2A1B0C}")})
server = thrift_peer.loopback_server(winpe_service.Processor(handler), args.port, args.cert, args.key)
print(server.port, flush=True)
sys.stdin.read()
server.stop()

#!/usr/bin/env python3
"""The console's side of a writing job (or, with --recovery, a provision)
against a running server, over TLS with the folder's key pair, made from the
Python code generated from the interface definition.

  writing_console.py [--recovery] --gen <generated code> <port> <cert> <key> <job id>
                     <console port> <seconds> <report file> create|make|resume|kick|poke|watch <snapshot>
                     [writing_job|cascading_job] [--address <server address>] [--machine <id>]
                     [--until-error]

"create" creates the writing job (its management host is the test console on
127.0.0.1 at the console port, which hands out the job's writing detail;
"--machine" names the machine the job writes for, as a cascading job
created by a protection job names the server it forwards to);
"make" creates it and ends there;
"resume" asks the existing job to run now; "kick" asks the same but takes a
refusal (a job that is running or just starting; a job not loaded yet is
asked again); "poke" asks as "kick" does and ends there; "watch" asks
nothing. All others then watch: get_job twice a
second, each answer appended as one JSON line (state, error mark, snapshot,
per-disk progress, messages) to the report file, until the job names the
snapshot given and holds the finished state (exit code 0), or the seconds
run out (exit code 1). A server that went away meanwhile is asked again on
a new connection until the time is up. The last argument is the job's kind
(a writing job unless given). The server is reached at 127.0.0.1 unless
"--address" names another. With "--until-error" the watch also ends at
the first answer that carries the error mark (exit code 2). A provision
has no snapshot: it is watched until it holds the finished state.
"""
import json
import sys
import time

sys.dont_write_bytecode = True

from server_client import open_tls, reconnect, run  # noqa: E402


def main(argv):
    gen = argv[argv.index("--gen") + 1]
    sys.path.insert(0, gen)
    rest = argv[argv.index("--gen") + 2:]
    address = "127.0.0.1"
    if "--address" in rest:
        at = rest.index("--address")
        address = rest[at + 1]
        del rest[at:at + 2]
    until_error = "--until-error" in rest
    if until_error:
        rest.remove("--until-error")
    machine = ""
    if "--machine" in rest:
        at = rest.index("--machine")
        machine = rest[at + 1]
        del rest[at:at + 2]
    port, cert, key, job_id = int(rest[0]), rest[1], rest[2], rest[3]
    console_port, seconds, report = int(rest[4]), float(rest[5]), rest[6]
    mode, snapshot = rest[7], rest[8]
    recovery = "--recovery" in argv
    kind = "recovery_job" if recovery else (rest[9] if len(rest) > 9 else "writing_job")

    from thrift.protocol import TMultiplexedProtocol
    from thrift.transport import TTransport
    from quill_services import server_service
    from quill.ttypes import create_job_detail, invalid_operation, job_state, job_trigger, job_type, trigger_type

    kind = getattr(job_type, kind)
    transport, protocol = open_tls(port, cert, key, "localhost", address)
    service = server_service.Client(TMultiplexedProtocol.TMultiplexedProtocol(protocol, "server_service"))
    transport.open()
    try:
        if mode in ("create", "make"):
            detail = create_job_detail(type=kind, management=["127.0.0.1"], port=console_port,
                                       machine_id=machine, triggers=[job_trigger(type=trigger_type.interval, interval=1)])
            created = service.create_job(job_id, detail)
            assert (created.v if recovery else created.w) is not None, "no job detail: %r" % created
            if mode == "make":
                print("ok")
                return 0
        elif mode == "resume":
            assert service.resume_job(job_id, kind) is True, "resume refused"
        elif mode in ("kick", "poke"):
            # (A server just started may not have loaded its jobs yet.)
            deadline = time.monotonic() + seconds
            while True:
                try:
                    service.resume_job(job_id, kind)
                    break
                except invalid_operation:
                    if time.monotonic() > deadline:
                        raise
                    time.sleep(0.5)
            if mode == "poke":
                print("ok")
                return 0
        elif mode != "watch":
            raise ValueError("unknown mode " + mode)
        deadline = time.monotonic() + seconds
        error_grace = float("inf")
        with open(report, "a") as out:
            while time.monotonic() < deadline:
                try:
                    answer = service.get_job(job_id, kind)
                    got = answer.v if recovery else answer.w
                except invalid_operation:
                    # (A server just started has not loaded its jobs yet.)
                    time.sleep(0.5)
                    continue
                except (TTransport.TTransportException, OSError, AttributeError):
                    transport, protocol = reconnect(transport, port, cert, key, "localhost", address)
                    service = server_service.Client(
                        TMultiplexedProtocol.TMultiplexedProtocol(protocol, "server_service"))
                    continue
                assert got is not None, "get_job gave no job detail"
                line = {"state": got.state, "is_error": bool(got.is_error),
                        "messages": [h.description for h in (got.histories or [])]}
                if not recovery:
                    line["snapshot"] = got.snapshot_id
                    line["progress"] = {k: {"total": p.total, "progress": p.progress, "transport": p.transport}
                                        for k, p in (got.progress or {}).items()}
                out.write(json.dumps(line) + "\n")
                out.flush()
                # (The job holds each message until its second has come: the
                # error mark can be seen a moment before its reason.)
                if until_error and got.is_error and (line["messages"] or time.monotonic() > error_grace):
                    print("error")
                    return 2
                if until_error and got.is_error and error_grace == float("inf"):
                    error_grace = time.monotonic() + 5
                written = recovery or got.snapshot_id == snapshot
                if written and got.state == job_state.job_state_finished and not got.is_error:
                    print("ok")
                    return 0
                time.sleep(0.5)
    finally:
        transport.close()
    print("FAILED: snapshot %s not written in %s s" % (snapshot, seconds))
    return 1


if __name__ == "__main__":
    run(main)

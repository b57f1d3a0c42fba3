#!/usr/bin/env python3
"""The console's side of a protection job against a running server, over
TLS with the folder's key pair, made from the Python code generated from the
interface definition.

  protection_console.py --gen <generated code> <port> <cert> <key> <job id>
                        <console port> <seconds> <report file> [create|resume <image>]

"create" (the default) creates the physical protection job (every 600 minutes; its management
host is the test console on 127.0.0.1 at the console port), then watches it;
"create-only" creates it and ends;
"machine-id" prints the server's machine id and ends; "resume" asks for the job's next pass and watches until the pass names an
image other than the one given. With "--or-settled" first, a pass that is
already settled (the job back at "none", or a later pass under way) when it
is next looked at ends the watch too, printing "ok: settled" and leaving
that record out of the report: the caller then learns from the console's
records how the pass ended. With "--type 7 --images <repo> <base> <n>"
before the port the job is a shared-folder job: its pass is over once the
state holds "completed" (or "none", the pass settled) without error, the
repository holds <n> closed images of the base in one chain and the job's run
has ended.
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
    kind, chain_of = None, None
    or_settled = bool(rest) and rest[0] == "--or-settled"
    if or_settled:
        rest = rest[1:]
    if rest and rest[0] == "--type":
        kind, rest = int(rest[1]), rest[2:]
    if rest and rest[0] == "--images":
        chain_of, rest = (rest[1], rest[2], int(rest[3])), rest[4:]
    port, cert, key, job_id = int(rest[0]), rest[1], rest[2], rest[3]
    console_port, seconds, report = int(rest[4]), float(rest[5]), rest[6]
    mode = rest[7] if len(rest) > 7 else "create"
    previous = rest[8] if mode == "resume" else None

    from thrift.protocol import TMultiplexedProtocol
    from thrift.transport import TTransport
    from quill_services import server_service
    from quill.ttypes import create_job_detail, job_state, job_trigger, job_type, trigger_type
    from quill import ttypes
    # The generated records are unhashable, and a snapshot job's detail
    # holds sets of them (the disks' partitions): hashed by their text.
    for record in vars(ttypes).values():
        if isinstance(record, type) and getattr(record, "__hash__", None) is None:
            record.__hash__ = lambda self: hash(repr(self))
    kind = kind or job_type.physical_reading_job

    transport, protocol = open_tls(port, cert, key, "localhost")
    service = server_service.Client(TMultiplexedProtocol.TMultiplexedProtocol(protocol, "server_service"))
    transport.open()
    try:
        if mode == "machine-id":
            print(service.get_machine_id())
            return 0
        if mode in ("create", "create-only"):
            detail = create_job_detail(type=kind, management=["127.0.0.1"],
                                       port=console_port, machine_id="",
                                       triggers=[job_trigger(type=trigger_type.interval, interval=600)])
            created = service.create_job(job_id, detail)
            assert created.r is not None, "no protection detail: %r" % created
            if mode == "create-only":
                return 0
        elif mode == "resume":
            assert service.resume_job(job_id, kind) is True, "resume refused"
        deadline = time.monotonic() + seconds
        watched = None
        with open(report, "a") as out:
            while time.monotonic() < deadline:
                try:
                    got = service.get_job(job_id, kind).r
                except (TTransport.TTransportException, OSError, AttributeError):
                    transport, protocol = reconnect(transport, port, cert, key, "localhost")
                    service = server_service.Client(
                        TMultiplexedProtocol.TMultiplexedProtocol(protocol, "server_service"))
                    continue
                assert got is not None, "get_job gave no protection detail"
                images = set(p.image_name for p in (got.progress or {}).values())
                # The states between a pass's end and the next pass's start
                # may last less than one look.
                if or_settled and watched is not None and (got.state & job_state.job_state_none or
                                                           (images and images != watched)):
                    print("ok: settled")
                    return 0
                line = {"state": got.state, "is_error": got.is_error,
                        "progress": {k: {"offset": p.offset, "progress": p.progress, "size": p.size,
                                         "image": p.image_name} for k, p in (got.progress or {}).items()},
                        "messages": [h.description for h in (got.histories or [])],
                        "journal": got.journal_info}
                out.write(json.dumps(line) + "\n")
                out.flush()
                if chain_of:
                    from share_target import chain
                    # A pass committed (or one committed and settled
                    # since, when the chain already holds it).
                    settled = job_state.job_state_sche_completed | job_state.job_state_none
                    # And the run that made it has ended: a resume that
                    # comes while the job still runs is no next pass.
                    if got.state & settled and not got.is_error:
                        if (len(chain(chain_of[0], chain_of[1])) >= chain_of[2] and
                                not service.is_running_job(job_id, kind)):
                            print("ok")
                            return 0
                    time.sleep(0.2)
                    continue
                new_pass = previous is None or (images and previous not in images)
                if watched is None and images and previous not in images and got.state & (
                        job_state.job_state_initialed | job_state.job_state_replicating |
                        job_state.job_state_replicated | job_state.job_state_sche_completed):
                    watched = images
                # (An offline job's pass ends the job: finished.)
                if new_pass and got.state & (job_state.job_state_replicated | job_state.job_state_sche_completed |
                                             job_state.job_state_finished):
                    print("ok")
                    return 0
                time.sleep(0.5)
    finally:
        transport.close()
    print("FAILED: not replicated in %s s" % seconds)
    return 1


if __name__ == "__main__":
    run(main)

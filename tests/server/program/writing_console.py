#!/usr/bin/env python3
"""The console's side of a writing job against a running server, over TLS
with the folder's key pair, made from the Python code generated from the
interface definition.

  writing_console.py --gen <generated code> <port> <cert> <key> <job id>
                     <console port> <seconds> <report file> create|resume <snapshot>

"create" creates the writing job (its management host is the test console on
127.0.0.1 at the console port, which hands out the job's writing detail);
"resume" asks the existing job to run now. Both then watch: get_job twice a
second, each answer appended as one JSON line (state, error mark, snapshot,
per-disk progress, messages) to the report file, until the job names the
snapshot given and holds the finished state (exit code 0), or the seconds
run out (exit code 1).
"""
import json
import sys
import time

sys.dont_write_bytecode = True

from server_client import open_tls, run  # noqa: E402


def main(argv):
    gen = argv[argv.index("--gen") + 1]
    sys.path.insert(0, gen)
    rest = argv[argv.index("--gen") + 2:]
    port, cert, key, job_id = int(rest[0]), rest[1], rest[2], rest[3]
    console_port, seconds, report = int(rest[4]), float(rest[5]), rest[6]
    mode, snapshot = rest[7], rest[8]

    from thrift.protocol import TMultiplexedProtocol
    from quill_services import server_service
    from quill.ttypes import create_job_detail, job_state, job_trigger, job_type, trigger_type

    transport, protocol = open_tls(port, cert, key, "localhost")
    service = server_service.Client(TMultiplexedProtocol.TMultiplexedProtocol(protocol, "server_service"))
    transport.open()
    try:
        if mode == "create":
            detail = create_job_detail(type=job_type.writing_job, management=["127.0.0.1"], port=console_port,
                                       machine_id="", triggers=[job_trigger(type=trigger_type.interval, interval=1)])
            created = service.create_job(job_id, detail)
            assert created.w is not None, "no writing detail: %r" % created
        elif mode == "resume":
            assert service.resume_job(job_id, job_type.writing_job) is True, "resume refused"
        else:
            raise ValueError("unknown mode " + mode)
        deadline = time.monotonic() + seconds
        with open(report, "a") as out:
            while time.monotonic() < deadline:
                got = service.get_job(job_id, job_type.writing_job).w
                assert got is not None, "get_job gave no writing detail"
                line = {"state": got.state, "is_error": bool(got.is_error), "snapshot": got.snapshot_id,
                        "progress": {k: {"total": p.total, "progress": p.progress, "transport": p.transport}
                                     for k, p in (got.progress or {}).items()},
                        "messages": [h.description for h in (got.histories or [])]}
                out.write(json.dumps(line) + "\n")
                out.flush()
                if got.snapshot_id == snapshot and got.state == job_state.job_state_finished and not got.is_error:
                    print("ok")
                    return 0
                time.sleep(0.5)
    finally:
        transport.close()
    print("FAILED: snapshot %s not written in %s s" % (snapshot, seconds))
    return 1


if __name__ == "__main__":
    run(main)

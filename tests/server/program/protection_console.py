#!/usr/bin/env python3
"""The console's side of a protection job against a running server, over
TLS with the folder's key pair, made from the Python code generated from the
interface definition.

  protection_console.py --gen <generated code> <port> <cert> <key> <job id>
                        <console port> <seconds> <report file> [create|resume <image>]

"create" (the default) creates the physical protection job (every 600 minutes; its management
host is the test console on 127.0.0.1 at the console port), then watches it;
"resume" asks for the job's next pass and watches until the pass names an
image other than the one given. Watching asks get_job twice a second (a server
that went away is asked again on a new connection until the time is up)
and appends each answer as one JSON line (state, per-disk offset, progress,
size and image, messages) to the report file, until the state holds
"replicated" or "completed" (a job run once ends its pass so; exit code 0) or the seconds run out (exit code 1).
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
    mode = rest[7] if len(rest) > 7 else "create"
    previous = rest[8] if mode == "resume" else None

    from thrift.protocol import TMultiplexedProtocol
    from thrift.transport import TTransport
    from quill_services import server_service
    from quill.ttypes import create_job_detail, job_state, job_trigger, job_type, trigger_type

    transport, protocol = open_tls(port, cert, key, "localhost")
    service = server_service.Client(TMultiplexedProtocol.TMultiplexedProtocol(protocol, "server_service"))
    transport.open()
    try:
        if mode == "create":
            detail = create_job_detail(type=job_type.physical_reading_job, management=["127.0.0.1"],
                                       port=console_port, machine_id="",
                                       triggers=[job_trigger(type=trigger_type.interval, interval=600)])
            created = service.create_job(job_id, detail)
            assert created.r is not None, "no protection detail: %r" % created
        elif mode == "resume":
            assert service.resume_job(job_id, job_type.physical_reading_job) is True, "resume refused"
        deadline = time.monotonic() + seconds
        with open(report, "a") as out:
            while time.monotonic() < deadline:
                try:
                    got = service.get_job(job_id, job_type.physical_reading_job).r
                except (TTransport.TTransportException, OSError, AttributeError):
                    # (A socket the server dropped can be left without its handle.)
                    try:
                        transport.close()
                    except (TTransport.TTransportException, OSError, AttributeError):
                        pass
                    time.sleep(0.5)
                    transport, protocol = open_tls(port, cert, key, "localhost")
                    service = server_service.Client(
                        TMultiplexedProtocol.TMultiplexedProtocol(protocol, "server_service"))
                    try:
                        transport.open()
                    except (TTransport.TTransportException, OSError, AttributeError):
                        pass
                    continue
                assert got is not None, "get_job gave no protection detail"
                line = {"state": got.state, "is_error": got.is_error,
                        "progress": {k: {"offset": p.offset, "progress": p.progress, "size": p.size,
                                         "image": p.image_name} for k, p in (got.progress or {}).items()},
                        "messages": [h.description for h in (got.histories or [])]}
                out.write(json.dumps(line) + "\n")
                out.flush()
                images = set(p.image_name for p in (got.progress or {}).values())
                new_pass = previous is None or (images and previous not in images)
                if new_pass and got.state & (job_state.job_state_replicated | job_state.job_state_sche_completed):
                    print("ok")
                    return 0
                time.sleep(0.5)
    finally:
        transport.close()
    print("FAILED: not replicated in %s s" % seconds)
    return 1


if __name__ == "__main__":
    run(main)

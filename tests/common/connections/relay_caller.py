#!/usr/bin/env python3
"""Calls base_service through the test relay's caller port, as a console
would: several threads at once, each on its own connection, each call's
answer checked. Exit code 0 when every answer came back as expected."""
import argparse
import sys
import threading

sys.dont_write_bytecode = True

parser = argparse.ArgumentParser()
parser.add_argument("--gen", required=True)
parser.add_argument("--port", type=int, required=True)
parser.add_argument("--threads", type=int, default=1)
parser.add_argument("--expect", required=True, help="the machine id the served machine answers")
args = parser.parse_args()
sys.path.insert(0, args.gen)

from thrift.protocol import TBinaryProtocol  # noqa: E402
from thrift.transport import TSocket, TTransport  # noqa: E402

from quill_services import base_service  # noqa: E402

failures = []


def one_caller():
    try:
        transport = TTransport.TBufferedTransport(TSocket.TSocket("127.0.0.1", args.port))
        client = base_service.Client(TBinaryProtocol.TBinaryProtocol(transport))
        transport.open()
        got = client.get_machine_id()
        if got != args.expect:
            failures.append("get_machine_id answered %r" % got)
        if client.ping() is not True:
            failures.append("ping did not answer true")
        transport.close()
    except Exception as e:  # noqa: BLE001
        failures.append(repr(e))


threads = [threading.Thread(target=one_caller) for _ in range(args.threads)]
for t in threads:
    t.start()
for t in threads:
    t.join(60)
if failures:
    print("\n".join(failures))
    sys.exit(1)
print("ok")

#!/usr/bin/env python3
"""An independent caller of a running client, over TLS with the folder's key
pair, made from the Python code generated from the interface definition.

  client_peer.py --gen <generated code> <port> <cert> <key> <scenario>

Scenarios: "calls" (ping, the service record, a job call that is refused,
an unknown method); "changed_areas <disk key> <disk name>" (the two-step
call of a pass for the disk: its lists printed as one JSON line after
"lists ", collected once; a computation on a snapshot set that is gone
reported as a failure); "monitor <id> <console> <servers>" (start_monitor
sampling every second and uploading every second to the console
"host:port", the client's server addresses comma-separated or "-" for
none; an id that leaves the jobs folder refused). Exit code 0 when every answer is as expected; the
first failure is printed.
"""
import json
import ssl
import sys

sys.dont_write_bytecode = True


def main(argv):
    gen = argv[argv.index("--gen") + 1]
    sys.path.insert(0, gen)
    rest = argv[argv.index("--gen") + 2:]
    port, cert, key, scenario = int(rest[0]), rest[1], rest[2], rest[3]

    from thrift.protocol import TBinaryProtocol
    from thrift.transport import TSSLSocket, TTransport
    from thrift.Thrift import TApplicationException, TMessageType
    from quill_services import client_service
    from quill.ttypes import create_client_job, invalid_operation

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_verify_locations(cert)
    context.load_cert_chain(cert, key)
    context.check_hostname = True
    socket = TSSLSocket.TSSLSocket("127.0.0.1", port, ssl_context=context, server_hostname="localhost",
                                   validate_callback=lambda cert, host: None)
    transport = TTransport.TBufferedTransport(socket)
    protocol = TBinaryProtocol.TBinaryProtocol(transport)
    client = client_service.Client(protocol)
    transport.open()
    try:
        if scenario == "calls":
            assert client.ping() is True, "ping"
            info = client.get_service_info()
            assert info.id == "{E414F5D2-5BF0-4E8B-82AC-85C2EB08BEE5}", info.id
            assert info.version == "10.1.131.0", info.version
            assert info.os_type == 1, info.os_type
            assert info.uptime >= 0 and info.timestamp > 0, info
            try:
                client.create_job("{6B29FC40-CA47-1067-B31D-00DD010662DA}", create_client_job(type=2))
                raise AssertionError("type 2 was not refused")
            except invalid_operation as e:
                assert e.code == 1 and e.why == "Job creation failed.", (e.code, e.why)
            try:
                client.get_job("6b29fc40-ca47-1067-b31d-00dd010662da", "2026-01-01 00:00:00")
                raise AssertionError("an unknown job was found")
            except invalid_operation as e:
                assert e.why == 'Job "6b29fc40-ca47-1067-b31d-00dd010662da" is not found.', e.why
            assert client.remove_job("6b29fc40-ca47-1067-b31d-00dd010662da") is True
            # A method the service does not have.
            protocol.writeMessageBegin("no_such_method", TMessageType.CALL, 7)
            protocol.writeStructBegin("args")
            protocol.writeFieldStop()
            protocol.writeStructEnd()
            protocol.writeMessageEnd()
            transport.flush()
            name, kind, seq = protocol.readMessageBegin()
            assert kind == TMessageType.EXCEPTION, kind
            error = TApplicationException()
            error.read(protocol)
            protocol.readMessageEnd()
            assert error.type == TApplicationException.UNKNOWN_METHOD, error.type
            assert error.message == "Invalid method name: 'no_such_method'", error.message
            assert client.ping() is True, "ping after the unknown method"
        elif scenario == "changed_areas":
            changed_areas(client, rest[4], rest[5])
        elif scenario == "monitor":
            monitor(client, rest[4], rest[5], rest[6])
        else:
            raise AssertionError("unknown scenario " + scenario)
    finally:
        transport.close()
    print("ok")
    return 0


def changed_areas(client, disk_key, disk_name):
    from quill.ttypes import get_disks_changed_areas_parameters, invalid_operation, snapshot

    request = get_disks_changed_areas_parameters(disks={disk_key: disk_name}, snapshots=[], excluded_paths=set(),
                                                 resync_paths=set(), previous_journals="", type=3,
                                                 file_system_filter_enable=True, replica_id="R", is_reenter=False,
                                                 checksum_block_size=4)
    lists = client.get_disks_changed_areas(request)
    assert lists, "nothing to check"
    for name, ranges in lists.items():
        assert name == disk_name, name
        for r in ranges:
            assert r.start > 0 and 0 < r.length < 2 ** 31 and r.checksum == "", r
    print("lists " + json.dumps({n: [[r.start, r.length] for r in rs] for n, rs in lists.items()}, sort_keys=True))
    request.is_reenter = True
    assert client.get_disks_changed_areas(request) == {}, "collected twice"

    # A running machine's pass whose snapshot set is gone: reported, once.
    gone = snapshot(snapshot_set_id="6b29fc40-ca47-1067-b31d-00dd010662da",
                    snapshot_id="7b29fc40-ca47-1067-b31d-00dd010662da",
                    original_volume_name="\\\\?\\Volume{8b29fc40-ca47-1067-b31d-00dd010662da}\\")
    request = get_disks_changed_areas_parameters(disks={disk_key: disk_name}, snapshots=[gone], type=1,
                                                 replica_id="R", is_reenter=False, checksum_block_size=4)
    try:
        client.get_disks_changed_areas(request)
        raise AssertionError("a gone snapshot set gave an answer")
    except invalid_operation as e:
        assert e.code == 1 and e.why.startswith("getting disks changed areas failed: "), (e.code, e.why)
    request.is_reenter = True
    assert client.get_disks_changed_areas(request) == {}, "the failure was collected twice"


def monitor(client, job_id, console, servers):
    from quill.ttypes import client_monitor, invalid_operation, monitor_extra, monitor_settings

    settings = monitor_settings(id=job_id, interval=1, update_interval=1, management=[console], port=0)
    if servers != "-":
        settings.extra = monitor_extra(client=client_monitor(addr=[], server=servers.split(",")))
    client.start_monitor(settings)
    settings.id = "../" + job_id
    try:
        client.start_monitor(settings)
        raise AssertionError("an id outside the jobs folder was taken")
    except invalid_operation:
        pass


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except AssertionError as e:
        print("FAILED:", e)
        sys.exit(1)

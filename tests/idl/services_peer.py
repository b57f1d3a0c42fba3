#!/usr/bin/env python3
"""Python client for one service served by the C++ generated processors.

Calls a method that answers a result, a method that fails with its declared
exception (or, where none is declared, with an application exception), an
unknown method, and then the first method again on the same connection.
Exit code 0 when every answer is as expected; the first failure is printed.
"""
import importlib
import sys

sys.dont_write_bytecode = True  # keep the source folder clean

from thrift.protocol import TBinaryProtocol, TMultiplexedProtocol
from thrift.Thrift import TApplicationException, TMessageType
from thrift.transport import TSocket, TTransport

import quill_peer

SERVER_SERVICE_ID = "{E414F5D1-5BF0-4E8B-82AC-85C2EB08BEE5}"


def expect_raises(kind, call, **fields):
    try:
        call()
    except kind as e:
        for name, value in fields.items():
            got = getattr(e, name)
            assert got == value, "%s.%s is %r, not %r" % (kind.__name__, name, got, value)
        return
    raise AssertionError("no %s raised" % kind.__name__)


def unknown_method(protocol, transport):
    protocol.writeMessageBegin("no_such_method", TMessageType.CALL, 7)
    protocol.writeStructBegin("no_such_method_args")
    protocol.writeFieldStop()
    protocol.writeStructEnd()
    protocol.writeMessageEnd()
    transport.flush()
    name, kind, seqid = protocol.readMessageBegin()
    assert kind == TMessageType.EXCEPTION, "reply of type %d" % kind
    assert name == "no_such_method", "reply named %r" % name
    assert seqid == 7, "reply with sequence id %d" % seqid
    error = TApplicationException()
    error.read(protocol)
    protocol.readMessageEnd()
    assert error.type == TApplicationException.UNKNOWN_METHOD, "application exception of type %d" % error.type
    assert error.message == "Invalid method name: 'no_such_method'", error.message


def expect(condition, answer):
    if not condition:
        raise AssertionError("unexpected answer: %r" % (answer,))


def checks(t):
    """Per service: (a call answered with a result, a call answered with a failure)."""

    def invalid(call, why, code=1):
        expect_raises(t.invalid_operation, call, why=why, code=code)

    def base_result(c):
        expect(c.ping() is True, "ping")
        info = c.get_service_info()
        expect((info.id, info.version, info.os_type, info.manufacturer) == (SERVER_SERVICE_ID, "10.1.131.0", 1, 0), info)

    def base_failure(c):
        # base_service declares no exception: a failed handler answers with an
        # application exception carrying the failure's text.
        expect_raises(TApplicationException, c.get_machine_id, type=TApplicationException.UNKNOWN,
                      message="machine id unavailable")

    def common_result(c):
        host = c.get_host_info(True)
        expect((host.name, host.extra, host.is_vmware_support) == ("detailed", "hyper-v", True), host)
        expect(c.ping() is True, "ping")

    def proxy_operation_result(c):
        expect(c.get_client_service_info_p("s", "a").id == "s@a", "service info")

    def proxy_result(c):
        disks = c.enumerate_client_disks_p("s", "h")
        expect({d.uri for d in disks} == {"h-a", "h-b"}, disks)
        expect(c.get_client_service_info_p("s", "a").id == "s@a", "inherited method")

    def vmware_result(c):
        connection = c.get_virtual_connection("h", "u", "p")
        expect((connection.connection_type, connection.vms) == (2, {"h": "u"}), connection)

    def hyperv_result(c):
        machines = c.hv_get_all_virtual_machine()
        expect(machines == {"vm-1": "one"}, machines)

    def azure_result(c):
        snapshots = c.get_page_blob_snapshots("cs", "c", "d")
        expect([(s.id, s.is_checkpoint) for s in snapshots] == [("d", False)], snapshots)

    def operation_result(c):
        snapshots = c.get_all_snapshots("h")
        expect({k: [s.snapshot_set_id for s in v] for k, v in snapshots.items()} == {"h": ["h"]}, snapshots)

    def server_result(c):
        detail = c.create_job("job-1", t.create_job_detail(machine_id="m"))
        expect(detail.r.id == "job-1" and detail.r.virtual_machine_id == "m" and detail.w is None, detail)
        expect(c.create_mutex("s", 120) is True and c.create_mutex("s", 10) is False, "mutex")
        checked = c.update_checkitems_result("id", {0: {"C:\\f": 2}, 1: {"svc": 3}})
        expect(checked == {0: ["C:\\f:2"], 1: ["svc:3"]}, checked)
        expect(c.stop_monitor("monitor") is None, "stop_monitor")
        expect(c.ping() is True and c.get_virtual_connection("h", "u", "p").connection_type == 2, "chain")

    def server_failure(c):
        invalid(lambda: c.get_job("x", 1), 'Job "x.prt" is not found.')
        invalid(lambda: c.stop_monitor(""), "no monitor", 2)

    def image_result(c):
        expect(c.read_file("file") == bytes(range(256)), "read_file")
        expect(c.finish_baremetal_recovery(t.baremetal_recovery_parameter()) is None, "finish")
        expect(c.ping() is True, "ping")

    def image_failure(c):
        expect_raises(t.out_of_space, lambda: c.write("image", 0, b"\x00\x01"))
        invalid(lambda: c.write_file("n", b"data"), "cannot store n")

    def winpe_result(c):
        expect(c.option({"a", "b"}, "feature", t.switch_action.CHECK) == t.operation_state.RUNNING, "option")
        job = c.create_recovery_job(t.recovery_job_create_detail(host_name="h"))
        expect(job == "recovery-h--1", job)
        expect(c.register_to_management("mgmt", "code") == "", "register_to_management")

    def client_result(c):
        taken = c.take_snapshots(t.take_snapshots_parameters(replica_id="r"))
        expect([s.snapshot_set_id for s in taken] == ["r"], taken)
        expect(c.ping() is True and c.get_host_info(False).type == 0, "inherited methods")

    def client_failure(c):
        expect_raises(t.snapshot_taking, lambda: c.take_snapshots(t.take_snapshots_parameters(is_reenter=True)))
        invalid(lambda: c.get_job("j", ""), "client job j")

    def management_result(c):
        detail = c.get_reading_job_create_detail("s", "j")
        expect(detail.virtual_machine_id == "j" and detail.checksum_block_size == 16, detail)
        answer = c.register_client("", t.registration_info(portal_addr="p", code="c"), t.machine())
        expect((answer.session, answer.mode) == ("session-for-p", t.transport_type.HTTPS), answer)

    def management_failure(c):
        expect_raises(t.job_not_found, lambda: c.get_reading_job_create_detail("s", "missing"))
        invalid(lambda: c.register_client("", t.registration_info(), t.machine()), "no code")

    def exchange_result(c):
        message = c.receive("s", "a", "host")
        expect((message.id, message.data, message.command_from) == (42, b"\x00\xffhost", ""), message)
        expect(c.response("s", "a", t.reverse_message(id=42, data=message.data)) is True, "response")

    def exchange_failure(c):
        expect_raises(t.command_empty, lambda: c.receive("idle", "a", "host"))
        expect_raises(t.invalid_session, lambda: c.receive("expired", "a", "host"))

    return {
        "base_service": (base_result, base_failure),
        "common_service": (common_result, lambda c: invalid(lambda: c.enumerate_disks(False), "no disks")),
        "client_service_operation_proxy": (proxy_operation_result, lambda c: invalid(
            lambda: c.set_client_debug_level_p("s", "a", t.debug_level.DEBUG_LEVEL_INFO), "level 4")),
        "client_service_proxy": (proxy_result, lambda c: expect_raises(
            t.snapshot_taking, lambda: c.take_snapshots_p("s", "a", t.take_snapshots_parameters()))),
        "vmware_operation": (vmware_result, lambda c: invalid(
            lambda: c.power_off_virtual_machine("h", "u", "p", "m"), 'Cannot connect to the host "h".')),
        "hyperv_operation": (hyperv_result, lambda c: invalid(lambda: c.hv_remove_virtual_machine("x"), "no x")),
        "azure_blob_operation": (azure_result, lambda c: invalid(lambda: c.delete_page_blob("cs", "c", "d"),
                                                                  "refused")),
        "client_service_operation": (operation_result, lambda c: invalid(lambda: c.remove_client_job("h", "j"),
                                                                          'Job "j" is not found.')),
        "server_service": (server_result, server_failure),
        "image_operation_service": (image_result, image_failure),
        "winpe_service": (winpe_result, lambda c: invalid(lambda: c.get_recovery_job_result("j"),
                                                          'Job "j" is not found.')),
        "client_service": (client_result, client_failure),
        "management_service": (management_result, management_failure),
        "exchange_service": (exchange_result, exchange_failure),
    }


def main():
    args = quill_peer.parse_arguments(lambda p: (p.add_argument("--port", type=int, required=True),
                                                 p.add_argument("--service", required=True),
                                                 p.add_argument("--multiplexed", action="store_true")))
    from quill import ttypes

    service = importlib.import_module("quill_services." + args.service)
    result, failure = checks(ttypes)[args.service]

    socket = TSocket.TSocket("127.0.0.1", args.port)
    socket.setTimeout(60000)  # a server that stops answering fails the check instead of hanging it
    transport = TTransport.TBufferedTransport(socket)
    protocol = TBinaryProtocol.TBinaryProtocol(transport)
    if args.multiplexed:
        protocol = TMultiplexedProtocol.TMultiplexedProtocol(protocol, args.service)
    transport.open()
    try:
        client = service.Client(protocol)
        result(client)
        failure(client)
        unknown_method(protocol, transport)
        result(client)
    finally:
        transport.close()
    print("%s: result, declared failure and unknown method answered" % args.service)
    return 0


if __name__ == "__main__":
    sys.exit(main())

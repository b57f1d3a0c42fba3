#!/usr/bin/env python3
"""The server's relays seen from the console: every relay method of the
interface definition is called on the server with random arguments; the
source machine (client_service_peer, TLS) or the controller
(controller_peer, plain) must receive the same arguments in the method the
relay names, and the console must get back the peer's result or exception
unchanged. Then the failure paths: a stopped source machine, a stopped and a
restarted controller.

relay_check.py --gen <code> --server-port N --source-port N
  --controller-port N --cert server.crt --key server.key
Exit code 0 when every check holds; the first failure is printed."""
import os
import random
import sys

sys.dont_write_bytecode = True
here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "peers"))
sys.path.insert(0, os.path.join(here, "..", "..", "idl"))

import quill_peer  # noqa: E402

args = quill_peer.parse_arguments(lambda p: [
    p.add_argument("--server-port", type=int, required=True),
    p.add_argument("--source-port", type=int, required=True),
    p.add_argument("--controller-port", type=int, required=True),
    p.add_argument("--cert", required=True),
    p.add_argument("--key", required=True),
])

from thrift.protocol import TBinaryProtocol  # noqa: E402
from thrift.Thrift import TType  # noqa: E402
from thrift.transport import TSocket, TTransport  # noqa: E402

import client_service_peer  # noqa: E402
import controller_peer  # noqa: E402
from quill import ttypes  # noqa: E402
from quill_services import (client_service, client_service_operation, client_service_operation_proxy,  # noqa: E402
                            client_service_proxy, server_service)

rnd = random.Random(20005)

# What each source-machine relay calls on the client: (remote method, the
# remote's interface module).
SOURCE_RELAYS = {
    "get_client_host_detail": "get_host_info",
    "get_client_host_detail2": "get_host_info2",
    "get_client_service_info": "get_service_info",
    "take_client_xray": "take_xray",
    "verify_client_to_server": "verify_client_to_server",
    "get_client_sub_filefolders": "get_sub_filefolders",
    "set_client_debug_level": "set_debug_level",
    "get_client_debug_level": "get_debug_level",
    "erase_all_client_snapshots": "erase_all_snapshots",
    "delete_snapshot_set": "delete_snapshot_set",
    "get_all_snapshots": "get_all_snapshots",
    "setup_client_iscsi_connection": "setup_iscsi_connection",
    "remove_client_iscsi_connection": "remove_iscsi_connection",
    "register_client_https": "register_https",
    "restart_client_service": "restart_service",
    "add_client_network_throttling": "add_network_throttling",
    "remove_client_network_throttling": "remove_network_throttling",
    "erase_all_client_network_throttling": "erase_all_network_throttling",
    "list_client_network_throttling": "list_network_throttling",
    "remove_client_job": "remove_job",
}


def own_methods(module):
    return [name for name, value in vars(module.Iface).items() if callable(value) and not name.startswith("_")]


def spec_module(module, method, kind):
    """The args or result record of a method, searched up the service chain."""
    for m in (module, client_service, client_service_proxy, client_service_operation_proxy):
        cls = getattr(m, "%s_%s" % (method, kind), None)
        if cls is not None:
            return cls
    import quill_services.common_service as common
    import quill_services.base_service as base
    for m in (common, base):
        cls = getattr(m, "%s_%s" % (method, kind), None)
        if cls is not None:
            return cls
    raise AssertionError("no %s record for %s" % (kind, method))


def random_text():
    return "".join(rnd.choice("abcXYZ019 -_/\\é✓") for _ in range(rnd.randint(0, 12)))


def random_value(ttype, targs, depth=0):
    if ttype == TType.BOOL:
        return rnd.choice([True, False])
    if ttype == TType.BYTE:
        return rnd.randint(-128, 127)
    if ttype == TType.I16:
        return rnd.randint(-2 ** 15, 2 ** 15 - 1)
    if ttype == TType.I32:
        return rnd.randint(-2 ** 31, 2 ** 31 - 1)
    if ttype == TType.I64:
        return rnd.randint(-2 ** 63, 2 ** 63 - 1)
    if ttype == TType.DOUBLE:
        return rnd.uniform(-1e9, 1e9)
    if ttype == TType.STRING:
        if targs == "BINARY":
            return bytes(rnd.randint(0, 255) for _ in range(rnd.randint(0, 16)))
        return random_text()
    if ttype == TType.STRUCT:
        return random_record(targs[0], depth + 1)
    count = rnd.randint(0, 2) if depth < 4 else 0
    if ttype == TType.LIST:
        return [random_value(targs[0], targs[1], depth + 1) for _ in range(count)]
    if ttype == TType.SET:
        return {random_value(targs[0], targs[1], depth + 1) for _ in range(count)}
    if ttype == TType.MAP:
        return {random_value(targs[0], targs[1], depth + 1): random_value(targs[2], targs[3], depth + 1)
                for _ in range(count)}
    raise AssertionError("type %d" % ttype)


def random_record(cls, depth=0):
    record = cls()
    for field in cls.thrift_spec or ():
        if field is None:
            continue
        _, ttype, name, targs, _ = field
        setattr(record, name, random_value(ttype, targs, depth))
    return record


def random_arguments(args_cls, skip=()):
    values = []
    for field in args_cls.thrift_spec:
        if field is None:
            continue
        _, ttype, name, targs, _ = field
        values.append(random_value(ttype, targs))
    return values


def random_result(result_cls):
    for field in result_cls.thrift_spec:
        if field is not None and field[2] == "success":
            return random_value(field[1], field[3])
    return None


def declares_invalid_operation(result_cls):
    return any(field is not None and field[2] == "ouch" for field in result_cls.thrift_spec)


def same(a, b):
    return quill_peer.canonical(a) == quill_peer.canonical(b)


def expect(condition, what):
    if not condition:
        raise AssertionError(what)


def console():
    socket = TSocket.TSocket("127.0.0.1", args.server_port)
    socket.setTimeout(60000)
    transport = TTransport.TBufferedTransport(socket)
    transport.open()
    return server_service.Client(TBinaryProtocol.TBinaryProtocol(transport)), transport


def check_relay(client, method, values, handler, remote, remote_values, result_cls, relay_result_cls):
    # A result passes back unchanged.
    answer = random_result(result_cls)
    if remote == "get_debug_level" or method == "get_client_debug_level_p":
        answer = rnd.randint(0, 10)
    saved = handler.answers.get(remote)
    handler.answers[remote] = answer
    got = getattr(client, method)(*values)
    call = handler.last_call()
    expect(call is not None and call[0] == remote, "%s: the peer's last call is %r, not %s" % (method, call, remote))
    expect(same(list(call[1]), remote_values), "%s: arguments %r reached the peer as %r" % (method, remote_values,
                                                                                           call[1]))
    expect(same(got, answer), "%s: answered %r, the peer %r" % (method, got, answer))
    # The peer's exception passes back unchanged.
    if declares_invalid_operation(result_cls) and declares_invalid_operation(relay_result_cls):
        failure = ttypes.invalid_operation(why=random_text(), code=rnd.randint(-100, 100))
        handler.answers[remote] = failure
        try:
            getattr(client, method)(*values)
        except ttypes.invalid_operation as e:
            expect((e.why, e.code) == (failure.why, failure.code), "%s: raised %r" % (method, e))
        else:
            raise AssertionError("%s: the peer's invalid_operation did not come back" % method)
    handler.answers[remote] = saved


def expect_invalid(call, why):
    try:
        call()
    except ttypes.invalid_operation as e:
        expect((e.why, e.code) == (why, 1), "raised %r, not %r code 1" % (e, why))
        return
    raise AssertionError("no invalid_operation %r" % why)


def main():
    source, source_handler = client_service_peer.serve(args.cert, args.key, args.source_port)
    controller, controller_handler = controller_peer.serve(args.controller_port)
    client, transport = console()
    try:
        # Source machines: every method of the interface, as the table says.
        methods = own_methods(client_service_operation)
        expect(sorted(methods) == sorted(SOURCE_RELAYS), "source relays %r" % sorted(methods))
        for method in methods:
            remote = SOURCE_RELAYS[method]
            values = random_arguments(spec_module(client_service_operation, method, "args"))
            values[0] = "127.0.0.1"
            check_relay(client, method, values, source_handler, remote, values[1:],
                        spec_module(client_service, remote, "result"),
                        spec_module(client_service_operation, method, "result"))
        # The controller: every method of both interfaces, same name.
        proxy_methods = own_methods(client_service_operation_proxy) + own_methods(client_service_proxy)
        expect(len(proxy_methods) == 29, "controller relays %r" % proxy_methods)
        for method in proxy_methods:
            module = client_service_proxy if hasattr(client_service_proxy, method + "_args") else \
                client_service_operation_proxy
            values = random_arguments(getattr(module, method + "_args"))
            check_relay(client, method, values, controller_handler, method, values,
                        getattr(module, method + "_result"), getattr(module, method + "_result"))

        # Monitoring of a source machine: the first listed address that
        # answers (127.0.0.2 does not) gets the settings whole.
        settings = ttypes.monitor_settings(
            id="mon-src", interval=2, update_interval=10, management=["console-1"], port=443,
            extra=ttypes.monitor_extra(client=ttypes.client_monitor(addr=["127.0.0.2", "127.0.0.1"],
                                                                   server=["10.0.0.9"])))
        client.start_monitor(settings)
        call = source_handler.last_call()
        expect(call is not None and call[0] == "start_monitor" and same(call[1][0], settings),
               "start_monitor reached the source machine as %r" % (call,))

        # A stopped source machine: not ready, and no remote method ran.
        source.stop()
        before = len(source_handler.calls)
        expect_invalid(lambda: client.get_client_host_detail("127.0.0.1", True), "Source machine is not ready.")
        expect(len(source_handler.calls) == before, "a remote method ran")
        try:
            client.start_monitor(settings)
            raise AssertionError("start_monitor without a source machine")
        except ttypes.invalid_operation as e:
            expect((e.why, e.code) == ("Client service is not ready", 6), "start_monitor raised %r" % e)
        source.start()
        source_handler.answers["remove_job"] = True
        expect(client.remove_client_job("127.0.0.1", "job-1") is True, "after the source machine's restart")
        expect(source_handler.last_call() == ("remove_job", ("job-1",)), "after restart %r" %
               (source_handler.last_call(),))

        # A stopped controller: not ready; restarted: reconnected before the call.
        controller.stop()
        expect_invalid(lambda: client.restart_client_service_p("s", "a"), "Management control service is not ready.")
        expect_invalid(lambda: client.interrupt_client_job_p("s", "a", "j"),
                       "Management control service is not ready.")
        controller.start()
        pings = len(controller_handler.calls_of("ping"))
        controller_handler.answers["is_running_client_job_p"] = True
        expect(client.is_running_client_job_p("s", "a", "j") is True, "after the controller's restart")
        expect(len(controller_handler.calls_of("ping")) > pings, "no check before the call")
        expect(controller_handler.last_call() == ("is_running_client_job_p", ("s", "a", "j")),
               "%r" % (controller_handler.last_call(),))
    finally:
        transport.close()
        source.stop()
        controller.stop()
    print("relays checked")


if __name__ == "__main__":
    try:
        main()
    except AssertionError as e:
        print("FAILED: %s" % e)
        sys.exit(1)

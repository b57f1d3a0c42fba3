#!/usr/bin/env python3
"""A caller of winpe_service over TLS, made from the Python code generated
from the interface definition:

  winpe_peer.py <generated code> <port> <ca> <cert> <key> <scenario>

Scenarios: "calls" (ping, the service record, option's refusals, an unknown
method answered with an exception and the next call still served), "ping"
(one ping with the given certificate), "no_recovery_disk" (a recovery job
created twice for one replica, polled until finished: an error without
history whose log says no recovery disk was found). Exit code 0 when every answer is as
expected; the first failure is printed."""
import ssl
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, sys.argv[1])

from thrift.protocol import TBinaryProtocol  # noqa: E402
from thrift.Thrift import TApplicationException, TMessageType  # noqa: E402
from thrift.transport import TSSLSocket, TTransport  # noqa: E402
from quill_services import winpe_service  # noqa: E402


def main():
    port, ca, cert, key, scenario = int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5], sys.argv[6]
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_verify_locations(ca)
    context.load_cert_chain(cert, key)
    context.check_hostname = False
    socket = TSSLSocket.TSSLSocket("127.0.0.1", port, ssl_context=context, validate_callback=lambda c, h: None)
    transport = TTransport.TBufferedTransport(socket)
    protocol = TBinaryProtocol.TBinaryProtocol(transport)
    client = winpe_service.Client(protocol)
    import time as clock
    began = clock.monotonic()
    transport.open()
    try:
        assert client.ping() is True, "ping"
        if scenario == "ping":
            # With the seconds from the connection to the answer.
            print("ping ok %.3f" % (clock.monotonic() - began))
            return 0
        if scenario == "no_recovery_disk":
            from quill.ttypes import recovery_job_create_detail
            import time
            detail = recovery_job_create_detail(replica_id="replica-1")
            assert client.create_recovery_job(detail) == "replica-1"
            assert client.create_recovery_job(detail) == "replica-1"
            states = []
            for _ in range(600):
                result = client.get_recovery_job_result("replica-1")
                if not states or states[-1] != result.state:
                    states.append(result.state)
                if result.state == 1024:
                    break
                time.sleep(0.05)
            assert states[-1] == 1024, states
            assert states == sorted(states), states
            assert result.is_error, "an error"
            assert not result.histories, result.histories
            assert "Cannot find any recovery disk" in result.logs, result.logs
            print("recovery ok", states)
            return 0
        info = client.get_service_info()
        assert info.id == "{E414F5D6-5BF0-4E8B-82AC-85C2EB08BEE5}", info.id
        assert info.version == "10.1.131.0", info.version
        assert info.data_path == "DAVROOT-FOLDER", info.data_path
        assert client.option(set(), "", 0) == 2, "empty name"
        assert client.option(set(), "../x", 2) == 2, "climbing name"
        assert client.option(set(), "0123456789abcdef0123456789abcdef", 1) == 2, "no URL"
        assert client.option(set(), "0123456789abcdef0123456789abcdef", 0) == 3, "not installed"
        result = client.get_recovery_job_result("never")
        assert result.state == 1 and not result.is_error, result
        assert client.register_to_management("", "code") == "invalid parameter(s)"
        protocol.writeMessageBegin("x", TMessageType.CALL, 77)
        protocol.writeStructBegin("x_args")
        protocol.writeFieldStop()
        protocol.writeStructEnd()
        protocol.writeMessageEnd()
        transport.flush()
        name, kind, seq = protocol.readMessageBegin()
        assert kind == TMessageType.EXCEPTION and seq == 77, (name, kind, seq)
        error = TApplicationException()
        error.read(protocol)
        protocol.readMessageEnd()
        assert error.type == 1 and error.message == "Invalid method name: 'x'", (error.type, error.message)
        assert client.ping() is True, "ping after the unknown method"
        print("calls ok")
        return 0
    except AssertionError as e:
        print("failed: %s" % e)
        return 1
    finally:
        transport.close()


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""An independent client of a running server, over TLS with the folder's key
pair, made from the Python code generated from the interface definition.

  server_client.py --gen <generated code> <port> <cert> <key> <scenario>

Scenarios: "calls" (host calls through the multiplexed and the plain
processor). Exit code 0 when every answer is as expected; the first
failure is printed.
"""
import ssl
import sys

sys.dont_write_bytecode = True


def main(argv):
    gen = argv[argv.index("--gen") + 1]
    sys.path.insert(0, gen)
    rest = argv[argv.index("--gen") + 2:]
    port, cert, key, scenario = int(rest[0]), rest[1], rest[2], rest[3]

    from thrift.protocol import TBinaryProtocol, TMultiplexedProtocol
    from thrift.transport import TSSLSocket, TTransport
    from quill_services import image_operation_service, server_service

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_verify_locations(cert)
    context.load_cert_chain(cert, key)
    context.check_hostname = True
    socket = TSSLSocket.TSSLSocket("127.0.0.1", port, ssl_context=context, server_hostname="velmor-node",
                                   validate_callback=lambda cert, host: None)
    transport = TTransport.TBufferedTransport(socket)
    protocol = TBinaryProtocol.TBinaryProtocol(transport)
    full = server_service.Client(TMultiplexedProtocol.TMultiplexedProtocol(protocol, "server_service"))
    image = image_operation_service.Client(TMultiplexedProtocol.TMultiplexedProtocol(protocol, "image_operation"))
    plain = server_service.Client(protocol)
    transport.open()
    try:
        if scenario == "calls":
            assert full.ping() is True, "multiplexed ping"
            assert plain.ping() is True, "plain ping"
            assert image.ping() is True, "image ping"
            full.set_debug_level(4)
            assert full.get_debug_level() == 4, "debug level"
            info = full.get_service_info()
            assert info.id == "{E414F5D1-5BF0-4E8B-82AC-85C2EB08BEE5}", info.id
            # (Records holding sets of records, such as the host record, do
            # not load in the generated Python: its records are unhashable.)
            assert len(full.get_machine_id()) == 36, "machine id"
            assert full.remove_network_throttling(["10.0.0.1"], 1) is True
            assert full.add_network_throttling(["10.0.0.1"], 1, 1) is False
        else:
            raise AssertionError("unknown scenario %r" % scenario)
    finally:
        transport.close()
    print("ok")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except Exception as e:  # the first failure, as text
        print("FAILED: %s: %s" % (type(e).__name__, e))
        sys.exit(1)

#!/usr/bin/env python3
"""An independent client of a running server, over TLS with the folder's key
pair, made from the Python code generated from the interface definition.

  server_client.py --gen <generated code> <port> <cert> <key> <scenario>

Scenarios: "calls" (host calls through the multiplexed and the plain
processor); "life <job id>" (a script job from creation to removal);
"create <job id>", "create-reading <job id>" and "create-writing <job id>" (a physical reading or a writing job) and "get <job id>" (one step each); "absent <job id>"
(the job is not found); "pause <seconds>" (a ping after a silent while); "show" (prints what the server says of itself);
"monitor-start <id>" (interval 1, update 5; then "../x" refused and a
concurrent second start of the id quiet); "monitor-data <seconds back>" (the
samples hold memory, processors and their labels, and the memory in use
matches the machine's at this moment); "monitor-running <id> <0|1>";
"monitor-stop <id>"; "silent <seconds>" and "truncated <seconds>" (how soon
the server cuts a peer that is silent after its handshake, or that never
finishes a message); "pings <seconds>" (the slowest of pings made four times
a second). Exit code 0 when every answer is as expected; the first
failure is printed.
"""
import ssl
import sys

sys.dont_write_bytecode = True


def open_tls(port, cert, key, hostname, address="127.0.0.1"):
    """A buffered TLS transport to the address (127.0.0.1 unless given) at the port, with the key pair
    as client certificate and the certificate as the only trusted one, and
    its binary protocol; not open yet."""
    from thrift.protocol import TBinaryProtocol
    from thrift.transport import TSSLSocket, TTransport

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_verify_locations(cert)
    context.load_cert_chain(cert, key)
    context.check_hostname = True
    socket = TSSLSocket.TSSLSocket(address, port, ssl_context=context, server_hostname=hostname,
                                   validate_callback=lambda cert, host: None)
    transport = TTransport.TBufferedTransport(socket)
    return transport, TBinaryProtocol.TBinaryProtocol(transport)


def reconnect(transport, port, cert, key, hostname, address="127.0.0.1"):
    """After a dropped connection: closes the old transport (a socket the
    server dropped can be left without its handle) and, half a second later,
    opens a new one as open_tls does; the new transport and protocol, open
    when the server answered (else the next call fails again)."""
    import time
    from thrift.transport import TTransport

    errors = (TTransport.TTransportException, OSError, AttributeError)
    try:
        transport.close()
    except errors:
        pass
    time.sleep(0.5)
    transport, protocol = open_tls(port, cert, key, hostname, address)
    try:
        transport.open()
    except errors:
        pass
    return transport, protocol


def run(main):
    """Runs main with the arguments and exits with its code; the first
    failure is printed as text, exit code 1, after why each connect that
    failed on the way failed (Thrift tells it only to its log)."""
    import logging

    class kept(logging.Handler):
        def __init__(self):
            super().__init__(logging.INFO)
            self.lines = []

        def emit(self, record):
            self.lines.append(self.format(record))

    connects = kept()
    thrift_log = logging.getLogger("thrift.transport")
    thrift_log.addHandler(connects)
    thrift_log.setLevel(logging.INFO)
    thrift_log.propagate = False
    try:
        sys.exit(main(sys.argv))
    except Exception as e:
        for line in connects.lines:
            print(line)
        print("FAILED: %s: %s" % (type(e).__name__, e))
        sys.exit(1)


def main(argv):
    gen = argv[argv.index("--gen") + 1]
    sys.path.insert(0, gen)
    rest = argv[argv.index("--gen") + 2:]
    port, cert, key, scenario = int(rest[0]), rest[1], rest[2], rest[3]
    job_id = rest[4] if len(rest) > 4 else None

    from thrift.protocol import TMultiplexedProtocol
    from quill_services import image_operation_service, server_service
    from quill.ttypes import create_job_detail, invalid_operation, job_detail, job_trigger, job_type, trigger_type

    def detail(interval, kind=job_type.script_job, triggers=True, start=""):
        return create_job_detail(type=kind, management=["127.0.0.1"], port=18443, machine_id="m-1",
                                 triggers=[job_trigger(type=trigger_type.interval, start=start, interval=interval)]
                                 if triggers else [])

    def refused(why, call):
        try:
            call()
        except invalid_operation as e:
            assert e.why == why, "why is %r, not %r" % (e.why, why)
            assert e.code == 1, "code %r" % e.code
            return
        raise AssertionError("no invalid_operation %r" % why)

    job_key = (job_id.lower() + ".scr") if job_id else None

    transport, protocol = open_tls(port, cert, key, "velmor-node")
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
            # Traffic control records limits on the interfaces the machine reports.
            added = full.add_network_throttling(["10.0.0.1"], 1, 1)
            expected = {"10.0.0.1:1": "0 Kbit/sec"} if added else {}
            assert full.list_network_throttling() == expected, full.list_network_throttling()
            assert full.erase_all_network_throttling() is True
            assert full.list_network_throttling() == {}
        elif scenario == "hyperv-none":
            # Without the role: empty answers, no error.
            assert full.hv_get_all_virtual_machine() == {}, full.hv_get_all_virtual_machine()
            assert full.hv_get_network_switchs() == {}, full.hv_get_network_switchs()
            for call in (full.hv_power_off_virtual_machine, full.hv_shutdown_virtual_machine,
                         full.hv_remove_virtual_machine):
                assert call("8A1C2D3E-0000-4000-8000-000000000001") is False, call
            got = full.hv_get_virtual_machine_detail("8A1C2D3E-0000-4000-8000-000000000001")
            # A default record (its always-sent fields at their defaults).
            assert (got.type, got.name, got.uuid, got.memory, got.number_of_cpu, got.detail.v) == \
                (0, "", "", 0, 0, None), got
            refused('Cannot connect to the host "esx.example".',
                    lambda: full.get_virtual_connection("esx.example", "root", "secret"))
            assert full.get_all_virtual_machines("esx.example", "root", "secret") == {}, "vmware machines"
            assert full.power_off_virtual_machine("esx.example", "root", "secret", "vm-1") is False, "vmware off"
        elif scenario == "hyperv":
            # Machines <gen 1 id>,<gen 2 id> named "one" and "two" on a host
            # with two switches both shown as "External" (ids ...0A, ...0B).
            from quill.ttypes import firmware_type, machine_type
            one, two = job_id.split(",")
            assert full.hv_get_all_virtual_machine() == {one: "one", two: "two"}, full.hv_get_all_virtual_machine()
            assert full.hv_get_network_switchs() == {"External": "8A1C2D3E-0000-4000-8000-00000000000B",
                                                     "Internal": "8A1C2D3E-0000-4000-8000-00000000000C"}, \
                full.hv_get_network_switchs()
            d = full.hv_get_virtual_machine_detail(one)
            assert d.type == machine_type.VIRTUAL and d.name == "one" and d.uuid == one, d
            assert d.memory == 4294967296 and d.number_of_cpu == 2, d
            assert d.firmware == firmware_type.FIRMWARE_BIOS, d
            assert d.detail.v is not None and d.detail.v.config_file == "C:\\VMs\\one", d
            d = full.hv_get_virtual_machine_detail(two)
            assert d.firmware == firmware_type.FIRMWARE_EFI and d.memory == 2048 * 1048576, d
            try:
                full.hv_get_virtual_machine_detail(one.lower())
                raise AssertionError("a differently written id was found")
            except invalid_operation as e:
                assert e.code == 1, e
                assert e.format == "The specified virtual machine '%1' doesn't exist.", e
                assert e.arguments == [one.lower()], e
                assert e.why == "The specified virtual machine '%s' doesn't exist." % one.lower(), e
            assert full.hv_power_off_virtual_machine(two) is False, "an off machine stays off"
        elif scenario == "life":
            created = full.create_job(job_id, detail(60))
            assert created.s is not None, "no script detail: %r" % created
            assert full.create_job(job_id.upper(), detail(60)) == job_detail(), "duplicate not refused"
            got = full.get_job(job_id, job_type.script_job)
            assert got.s is not None, "get_job gave %r" % got
            refused('Job "%s.wrt" is not found.' % job_id.lower(), lambda: full.get_job(job_id, job_type.writing_job))
            assert full.update_job(job_id, detail(30)) is True, "update"
            assert full.interrupt_job(job_id, job_type.script_job) is True, "interrupt"
            assert full.resume_job(job_id, job_type.script_job) is True, "resume"
            full.is_running_job(job_id, job_type.script_job)
            assert full.remove_job(job_id, job_type.script_job) is True, "remove"
            refused('Job "%s" is not found.' % job_key, lambda: full.get_job(job_id, job_type.script_job))
            assert full.remove_job(job_id, job_type.script_job) is True, "remove of an unknown job"
            refused("Invalid schedule configurations.", lambda: full.create_job(job_id, detail(60, triggers=False)))
            refused("Job creation failed due to invalid job ID.", lambda: full.create_job("not-a-guid", detail(60)))
            refused("Job creation failed.", lambda: full.create_job(job_id, detail(60, kind=job_type.virtual_reading_job)))
            # An id that is no GUID is a job that is not there.
            for bad in ("not-a-guid", "", "../x"):
                for call in (full.get_job, full.interrupt_job, full.resume_job, full.is_running_job, full.reset_job):
                    refused('Job "%s.scr" is not found.' % bad, lambda: call(bad, job_type.script_job))
                assert full.remove_job(bad, job_type.script_job) is True, "remove of %r" % bad
                refused("Job creation failed due to invalid job ID.", lambda: full.update_job(bad, detail(60)))
        elif scenario == "pause":
            # Silent for a while after the handshake, then a call: a logged-in
            # connection is not timed out.
            import time
            time.sleep(float(job_id))
            assert full.ping() is True, "ping after the pause"
        elif scenario == "pings":
            # A ping every quarter second for the given seconds; prints the
            # slowest answer ("slowest ping S").
            import time
            slowest, end = 0.0, time.monotonic() + float(job_id)
            while time.monotonic() < end:
                start = time.monotonic()
                assert full.ping() is True, "ping"
                slowest = max(slowest, time.monotonic() - start)
                time.sleep(0.25)
            print("slowest ping %.2f" % slowest)
        elif scenario in ("silent", "truncated"):
            # After the handshake: nothing more ("silent"), or the start of a
            # call whose string announces more than is ever sent, a byte
            # every half second after it ("truncated"). Prints the seconds
            # until the server cut the connection ("cut after S"), or
            # "not cut" after the given seconds.
            import select
            import struct
            import time
            sock = transport._TBufferedTransport__trans.handle
            limit = float(job_id)
            start = time.monotonic()
            if scenario == "truncated":
                name = b"server_service:ping"
                sock.sendall(struct.pack("!iI", -2147418112 | 1, len(name)) + name + struct.pack("!i", 1) +
                             struct.pack("!bhI", 11, 1, 1000) + b"x")
            cut = False
            while not cut and time.monotonic() - start < limit:
                readable, _, _ = select.select([sock], [], [], 0.5)
                try:
                    if readable:
                        cut = sock.recv(4096) == b""
                    elif scenario == "truncated":
                        sock.sendall(b"x")
                except (OSError, ValueError):
                    cut = True
            print("cut after %.1f" % (time.monotonic() - start) if cut else "not cut")
        elif scenario == "show":
            info = full.get_service_info()
            print("service %s, up %d s, machine %s, log level %d"
                  % (info.id, info.uptime, full.get_machine_id(), full.get_debug_level()))
        elif scenario == "create":
            # Due only in the far future, so that it does not run here.
            assert full.create_job(job_id, detail(60, start="2099-Jan-01 00:00:00")).s is not None, "create"
        elif scenario in ("create-reading", "create-writing"):
            # A physical reading or a writing job, due only in the far future as well.
            reading = scenario == "create-reading"
            created = full.create_job(job_id, detail(60, kind=job_type.physical_reading_job if reading
                                                     else job_type.writing_job, start="2099-Jan-01 00:00:00"))
            assert (created.r if reading else created.w) is not None, "no job detail: %r" % created
        elif scenario == "get":
            assert full.get_job(job_id, job_type.script_job).s is not None, "get"
        elif scenario == "absent":
            refused('Job "%s" is not found.' % job_key, lambda: full.get_job(job_id, job_type.script_job))
        elif scenario == "monitor-start":
            from quill.ttypes import monitor_settings
            import threading
            settings = monitor_settings(id=job_id, interval=1, update_interval=5, management=[], port=443)
            errors = []

            def start():
                t, p = open_tls(port, cert, key, "velmor-node")
                c = server_service.Client(TMultiplexedProtocol.TMultiplexedProtocol(p, "server_service"))
                t.open()
                try:
                    c.start_monitor(settings)
                except Exception as e:  # noqa: BLE001
                    errors.append(e)
                finally:
                    t.close()
            callers = [threading.Thread(target=start) for _ in range(2)]
            for t in callers:
                t.start()
            for t in callers:
                t.join()
            assert not errors, errors
            try:
                full.start_monitor(monitor_settings(id="../x", interval=1, update_interval=5))
                raise AssertionError("../x accepted")
            except invalid_operation as e:
                assert e.code == 1, e.code
            assert full.is_monitor_running(job_id) is True
            assert full.is_monitor_running("../x") is False
        elif scenario == "monitor-data":
            import time
            back = int(job_id)
            now = int(time.time())
            data = full.get_monitor_data(now - back, back + 5)
            assert "Memory" in data and "Memory" in data["Memory"], data.keys()
            assert list(data["Memory"]["Memory"]) == ["Usage(MB)"], data["Memory"]
            assert "CPU" in data and all(list(v) == ["Utilization(%)"] for v in data["CPU"].values()), data.get("CPU")
            for obj in data:
                assert obj in ("Memory", "CPU", "Disk", "Disk Usage", "Network"), obj
            info = {}
            with open("/proc/meminfo") as f:
                for line in f:
                    k, v = line.split(":", 1)
                    info[k] = int(v.split()[0])
            used = (info["MemTotal"] - info["MemAvailable"]) / 1024.0
            last = sorted(data["Memory"]["Memory"]["Usage(MB)"], key=lambda r: r.time)[-1]
            margin = max(256.0, info["MemTotal"] / 1024.0 * 0.05)
            assert abs(last.value - used) <= margin, "memory in use %r, the machine says %r" % (last.value, used)
            print("samples %d" % len(data["Memory"]["Memory"]["Usage(MB)"]))
        elif scenario == "monitor-running":
            expected = rest[5] == "1"
            assert full.is_monitor_running(job_id) is expected, "running is not %r" % expected
        elif scenario == "curl":
            # A GET of the address given: its status, body length, whether
            # the body is all "b", and its Location header when there is one.
            # (the library's readAll adds piece to piece: a large string
            # would take time that grows with its square)
            import types
            from quill.ttypes import curl_parameters, http_method

            def read_all(self, size):
                got = bytearray()
                while len(got) < size:
                    piece = self.read(size - len(got))
                    if not piece:
                        raise EOFError("the reply was cut")
                    got += piece
                return bytes(got)
            transport.readAll = types.MethodType(read_all, transport)
            answer = full.execute_curl(curl_parameters(uri=job_id, method=http_method.GET_METHOD))
            data = answer.data or ""
            b = b"b" if isinstance(data, bytes) else "b"
            print("curl %d %d %s" % (answer.code, len(data), data.count(b) == len(data)))
            for line in (answer.headers or "").splitlines():
                if line.lower().startswith("location:"):
                    print("location %s" % line.split(":", 1)[1].strip())
        elif scenario == "monitor-stop":
            full.stop_monitor(job_id)
        else:
            raise AssertionError("unknown scenario %r" % scenario)
    finally:
        transport.close()
    print("ok")
    return 0


if __name__ == "__main__":
    run(main)

#!/usr/bin/env python3
"""The other programs' side of the settings file, in the runtime's JSON
protocol: "read <file>" prints the record's fields as JSON; "write <file>
<case>" writes a record of that case ("partial": only fields 1 and 7 with
a repeated MAC, plus a field of an unknown id)."""
import json
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, sys.argv[1])

from thrift.protocol import TJSONProtocol  # noqa: E402
from thrift.transport import TTransport  # noqa: E402
from quill import ttypes  # noqa: E402


def read(path):
    record = ttypes.bmr_settings()
    with open(path, "rb") as f:
        record.read(TJSONProtocol.TJSONProtocol(TTransport.TMemoryBuffer(f.read())))
    out = {k: v for k, v in record.__dict__.items() if k != "network_infos"}
    out["network_infos"] = [
        {"mac": n.mac, "adapter_name": n.adapter_name, "description": n.description, "dhcp4": n.is_dhcp_v4,
         "dhcp6": n.is_dhcp_v6, "dnss": n.dnss, "gateways": n.gateways,
         "addresses": [[a.address, a.subnet_mask] for a in n.addresses]} for n in record.network_infos]
    with open(path, "rb") as f:
        raw = f.read().decode()
    out["field_ids"] = sorted(int(k) for k in json.loads(raw).keys())
    print(json.dumps(out, sort_keys=True))


def write(path, case):
    if case != "partial":
        raise SystemExit("unknown case")
    first = ttypes.network_info(mac="00:11", addresses=[ttypes.ip_address("10.0.0.1", "255.0.0.0")], dnss=["1.1.1.1"])
    second = ttypes.network_info(mac="00:11", addresses=[ttypes.ip_address("10.0.0.2", "255.255.0.0")], gateways=["10.0.0.254"])
    buffer = TTransport.TMemoryBuffer()
    protocol = TJSONProtocol.TJSONProtocol(buffer)
    protocol.writeStructBegin("bmr_settings")
    protocol.writeFieldBegin("host_name", 11, 1)
    protocol.writeString("recovered")
    protocol.writeFieldEnd()
    protocol.writeFieldBegin("network_infos", 15, 7)
    protocol.writeListBegin(12, 2)
    first.write(protocol)
    second.write(protocol)
    protocol.writeListEnd()
    protocol.writeFieldEnd()
    protocol.writeFieldBegin("later", 11, 42)
    protocol.writeString("from a newer writer")
    protocol.writeFieldEnd()
    protocol.writeFieldStop()
    protocol.writeStructEnd()
    with open(path, "wb") as f:
        f.write(buffer.getvalue())


if __name__ == "__main__":
    {"read": lambda: read(sys.argv[3]), "write": lambda: write(sys.argv[3], sys.argv[4])}[sys.argv[2]]()

#!/usr/bin/python3
"""Reads back what a conversion left for the boot agent, independently of
the C++ code: the NewClient identity value (base-32 with the given
alphabet, then the two repeating XOR keys) and agent.cfg (the Thrift JSON
encoding of network_settings, read with python3-thrift)."""
import sys


def new_client(value, alphabet, identity_key, second_key):
    values = [alphabet.index(c) if c in alphabet else 0 for c in value]
    data = bytearray()
    for start in range(0, len(values), 8):
        group = values[start:start + 8]
        count = len(group) * 5 // 8
        number = 0
        for v in group + [0] * (8 - len(group)):
            number = number << 5 | v
        data += number.to_bytes(5, "big")[:count]
    for key in (identity_key.encode(), second_key.encode()):
        for i in range(len(data)):
            data[i] ^= key[i % len(key)]
    return bytes(data)


def agent_cfg(path, generated):
    sys.path.insert(0, generated)
    from thrift.protocol import TJSONProtocol
    from thrift.transport import TTransport
    from quill import ttypes
    raw = open(path, "rb").read()
    if raw.startswith(b"\xef\xbb\xbf") or raw.endswith(b"\n"):
        print("framing: byte-order mark or line end")
    settings = ttypes.network_settings()
    settings.read(TJSONProtocol.TJSONProtocol(TTransport.TMemoryBuffer(raw)))
    print("mtu=%s" % settings.default_mtu)
    for n in settings.network_infos:
        print("adapter=%s mac=%s dhcp=%s dns=%s gw=%s addr=%s" % (
            n.adapter_name, n.mac, n.is_dhcp_v4, ",".join(n.dnss), ",".join(n.gateways),
            ",".join("%s/%s" % (a.address, a.subnet_mask) for a in n.addresses)))


if __name__ == "__main__":
    if sys.argv[1] == "newclient":
        sys.stdout.write(new_client(*sys.argv[2:6]).rstrip(b"\0").decode("latin-1"))
    else:
        agent_cfg(sys.argv[2], sys.argv[3])

#!/usr/bin/env python3
"""Python peer for the records of the interface definition.

fill DIR:  writes every record and exception, once with every field filled
           (<name>.filled.bin/.json) and once freshly constructed
           (<name>.default.py.bin/.json), in the binary and JSON protocols.
check DIR: reads what the C++ side wrote back (<name>.filled.cpp.*) and its own
           fresh records (<name>.default.cpp.*) and compares them with what
           they must be. Prints one line per difference; exit code 1 if any.
"""
import json
import os
import sys

sys.dont_write_bytecode = True  # keep the source folder clean

import quill_peer

MAX_DEPTH = 3


class Filler:
    def __init__(self, idl, ttypes):
        self.structs = {s["name"]: s for s in idl["structs"]}
        self.ttypes = ttypes

    def cls(self, name):
        return getattr(self.ttypes, name.split(".")[-1])

    def value(self, t, depth, variant, path):
        kind = t["typeId"]
        if kind == "bool":
            return variant == 0
        if kind == "i8":
            return [-7, 127][variant]
        if kind == "i16":
            return [-300, 32767][variant]
        if kind == "i32":
            return [-70000, 2**31 - 1][variant]
        if kind == "i64":
            return [-(1 << 40), (1 << 63) - 1][variant]
        if kind == "double":
            return [0.1, -2.5e300][variant]
        if kind == "string":
            return "%s=v\u00fc\u20ac#%d" % (path, variant)
        if kind == "binary":
            return bytes(range(256)) + bytes([variant])
        if kind == "list":
            return [self.value(self.elem(t), depth, v, path) for v in (0, 1)]
        if kind == "set":
            return {self.value(self.elem(t), depth, v, path) for v in (0, 1)}
        if kind == "map":
            key = self.sub(t, "key")
            val = self.sub(t, "value")
            return {self.value(key, depth, v, path): self.value(val, depth, v, path) for v in (0, 1)}
        if kind in ("struct", "exception"):
            return self.filled(t["class"], depth + 1, variant)
        raise ValueError("unknown type %s" % kind)

    @staticmethod
    def elem(t):
        return Filler.sub(t["type"] if "type" in t else t, "elem")

    @staticmethod
    def sub(t, role):
        t = t["type"] if "type" in t else t
        inner = t.get(role + "Type")
        return inner if inner is not None else {"typeId": t[role + "TypeId"]}

    def filled(self, name, depth=0, variant=0):
        name = name.split(".")[-1]
        if depth > MAX_DEPTH:
            return self.fresh_as_read(name)
        values = {}
        for f in self.structs[name]["fields"]:
            t = f if "type" not in f else f["type"]
            values[f["name"]] = self.value(t, depth, variant, "%s.%s" % (name, f["name"]))
        return self.cls(name)(**values)

    def zero(self, t):
        kind = t["typeId"]
        if kind == "struct":
            return self.fresh_as_read(t["class"])
        return {"bool": False, "i8": 0, "i16": 0, "i32": 0, "i64": 0, "double": 0.0, "string": "",
                "binary": b"", "list": [], "set": set(), "map": {}}[kind]

    def fresh_as_read(self, name):
        """A fresh C++ record as this side reads it: fields of default
        requiredness carry their value (zero when the definition gives no
        default), optional fields are present only when they have a default."""
        name = name.split(".")[-1]
        fresh = self.cls(name)()
        values = {}
        for f in self.structs[name]["fields"]:
            t = f if "type" not in f else f["type"]
            value = getattr(fresh, f["name"])
            if f["typeId"] == "binary" and isinstance(value, str):
                value = value.encode()
            if value is None and f["required"] != "optional":
                value = self.zero(t)
            values[f["name"]] = value
        return self.cls(name)(**values)


def main():
    args = quill_peer.parse_arguments(lambda p: (p.add_argument("--idl", required=True),
                                                 p.add_argument("mode", choices=["fill", "check"]),
                                                 p.add_argument("dir")))
    from quill import ttypes

    with open(args.idl, encoding="utf-8") as f:
        idl = json.load(f)
    filler = Filler(idl, ttypes)
    names = [s["name"] for s in idl["structs"]]
    out = lambda *parts: os.path.join(args.dir, ".".join(parts))

    if args.mode == "fill":
        for name in names:
            for protocol in ("bin", "json"):
                with open(out(name, "filled", protocol), "wb") as f:
                    f.write(quill_peer.encode(filler.filled(name), protocol))
                with open(out(name, "default", "py", protocol), "wb") as f:
                    f.write(quill_peer.encode(filler.cls(name)(), protocol))
        print("%d records written" % len(names))
        return 0

    failures = 0
    for name in names:
        expected = {"filled": filler.filled(name), "default": filler.fresh_as_read(name)}
        for form, want in expected.items():
            for protocol in ("bin", "json"):
                path = out(name, form, "cpp", protocol)
                try:
                    with open(path, "rb") as f:
                        got = quill_peer.decode(filler.cls(name), f.read(), protocol)
                except Exception as e:  # noqa: BLE001 - every failure is reported
                    print("%s: cannot read: %s" % (path, e))
                    failures += 1
                    continue
                if got != want:
                    print("%s: differs\n  got:  %r\n  want: %r" % (path, got, want))
                    failures += 1
    print("%d records checked, %d differences" % (len(names), failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

"""Shared set-up of the Python peers: finds the Python code that the Thrift
compiler generated from the interface definition, and makes its records
usable as set elements (sets of records arrive from the C++ side)."""
import argparse
import sys

from thrift.protocol import TBinaryProtocol, TJSONProtocol
from thrift.transport import TTransport

PROTOCOLS = {"bin": TBinaryProtocol.TBinaryProtocol, "json": TJSONProtocol.TJSONProtocol}


def parse_arguments(add_arguments):
    parser = argparse.ArgumentParser()
    parser.add_argument("--gen", required=True, help="folder of the generated Python code")
    add_arguments(parser)
    args = parser.parse_args()
    sys.path.insert(0, args.gen)
    _make_records_hashable()
    return args


def canonical(value):
    """A hashable value that is equal for equal records, containers included."""
    if isinstance(value, dict):
        return ("map", frozenset((canonical(k), canonical(v)) for k, v in value.items()))
    if isinstance(value, (set, frozenset)):
        return ("set", frozenset(canonical(v) for v in value))
    if isinstance(value, list):
        return ("list", tuple(canonical(v) for v in value))
    if hasattr(value, "thrift_spec"):
        return (type(value).__name__, tuple(sorted((k, canonical(v)) for k, v in value.__dict__.items())))
    return value


def _make_records_hashable():
    from quill import ttypes

    for name in dir(ttypes):
        cls = getattr(ttypes, name)
        if isinstance(cls, type) and hasattr(cls, "thrift_spec") and not issubclass(cls, Exception):
            cls.__hash__ = lambda self: hash(canonical(self))


def encode(record, protocol):
    buffer = TTransport.TMemoryBuffer()
    record.write(PROTOCOLS[protocol](buffer))
    return buffer.getvalue()


def decode(cls, data, protocol):
    """Exceptions are immutable in the generated code: their read makes a new
    instance instead of filling one."""
    record = cls()
    read = record.read(PROTOCOLS[protocol](TTransport.TMemoryBuffer(data)))
    return read if read is not None else record

#!/usr/bin/env python3
"""Reads block batches as captured at the intake, independent of the
server's code: each file holds one batch, named "<n>.lz4" when compressed
(with "<n>.size" beside it giving the bytes before compression) and "<n>.raw"
otherwise. A batch is a little-endian u32 count, then per block a u64 start,
a u32 length, a u32 data size and the data. Prints the sum of the data
bytes and the highest block end; exit code 1 when a batch does not parse.
"""
import os
import struct
import sys

import lz4.block


def main(folder):
    total, end = 0, 0
    for name in sorted(os.listdir(folder)):
        stem, kind = os.path.splitext(name)
        if kind not in (".lz4", ".raw"):
            continue
        data = open(os.path.join(folder, name), "rb").read()
        if kind == ".lz4":
            size = int(open(os.path.join(folder, stem + ".size")).read())
            data = lz4.block.decompress(data, uncompressed_size=size)
        (count,), at = struct.unpack_from("<I", data, 0), 4
        for _ in range(count):
            start, length, size = struct.unpack_from("<QII", data, at)
            at += 16
            if size != length or at + size > len(data):
                raise SystemExit("bad block in %s" % name)
            at += size
            total += size
            end = max(end, start + length)
        if at != len(data):
            raise SystemExit("bytes after the last block in %s" % name)
    print(total, end)


if __name__ == "__main__":
    main(sys.argv[1])

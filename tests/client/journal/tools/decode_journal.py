#!/usr/bin/env python3
"""Decodes a changed-block journal file on its own terms: header, ring of
16-byte records, trailer. Prints the header line, then one line per
record of non-zero length in key order from the first key, and exits 1
when the ring breaks its rules (tag, consecutive keys by slot, trailer)."""
import struct
import sys


def main(path, cluster):
    data = open(path, 'rb').read()
    first, loop = struct.unpack_from('<II', data, 0)
    latest = struct.unpack_from('<I', data, 16)[0]
    end = struct.unpack_from('<I', data, 32)[0]
    if data[40:44] != b'zkjr' or end > len(data) or end < 2 * cluster:
        print('bad header')
        return 1
    slots = (end - cluster) // 16
    trailer = None
    for s in range(slots):
        p = cluster + 16 * s
        if p + 36 <= end and data[p + 32:p + 36] == b'zkjr':
            trailer = s
            break
    if trailer is None:
        print('no trailer')
        return 1
    key, ident = struct.unpack_from('<I4xQ', data, cluster + 16 * trailer + 8)
    if key != latest or (key - first) % 2**32 != trailer:
        print('trailer key %d latest %d slot %d' % (key, latest, trailer))
        return 1
    print('header', first, loop, latest, ident, slots)
    # This loop's records before the trailer: keys first .. latest - 1.
    for s in range(trailer):
        offset, k, length = struct.unpack_from('<QII', data, cluster + 16 * s)
        if k != (first + s) % 2**32:
            print('slot %d key %d' % (s, k))
            return 1
        if length:
            print('record', k, offset, length)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1], int(sys.argv[2])))

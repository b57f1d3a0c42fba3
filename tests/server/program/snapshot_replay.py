#!/usr/bin/env python3
"""Replays the chain of closed images of a disk, independent of the
server's code (the image store's records parsed by the intake peer).

  snapshot_replay.py --gen <generated code> <repo> <base> <output>
      Writes the disk the chain gives back (oldest image first) into a
      sparse file of the image's size. Prints one JSON line: the images,
      per image the data bytes its blocks carried, and every area a block
      carried as [start, length, the time its block file was written].
"""
import json
import os
import sys

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "image_store", "peer"))

from server_client import run  # noqa: E402


def main(argv):
    rest = argv[argv.index("--gen") + 2:] if "--gen" in argv else argv[1:]
    repo, base, output = rest[0], rest[1], rest[2]
    import intake_peer
    from share_target import chain

    def read(name):
        with open(os.path.join(repo, name), "rb") as f:
            return f.read()

    images = chain(repo, base)
    assert images, "no closed image of %s" % base
    carried = {}
    areas = []
    with open(output, "wb") as out:
        size = intake_peer.parse_header(read(images[-1]))["size"]
        out.truncate(size)
        for image in images:
            journal = intake_peer.parse_journal(read(image + ".journal"))
            total = 0
            for k in range(journal["block_count"]):
                name = "%s-%08d" % (image, k)
                written = os.stat(os.path.join(repo, name)).st_mtime
                for start, data in intake_peer.parse_block(read(name)):
                    assert start + len(data) <= size, "block beyond the disk"
                    os.pwrite(out.fileno(), data, start)
                    total += len(data)
                    areas.append([start, len(data), written])
            carried[image] = total
    print(json.dumps({"images": images, "carried": carried, "areas": areas}))
    return 0


if __name__ == "__main__":
    run(main)

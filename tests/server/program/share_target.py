#!/usr/bin/env python3
"""The target side of a shared-folder job, independent of the server's code:
it reads the repository folder itself (the image store's records, parsed by
the intake peer's replay).

  share_target.py --gen <generated code> rebuild <repo> <base> <share> <skip,...>
      Replays the chain of closed images of the base (oldest first, each
      image's parent the one before) and compares the result with the share
      folder: every folder, every file's bytes (sha256), size and write time
      (whole seconds). Paths in <skip> are left out of the comparison. Prints
      one JSON line: the images, and per image the file bytes it carried and
      by which file; exit code 0 when all equal.
  share_target.py --gen <generated code> target <repo> <base>
      Answers the checksum requests that appear in the repository
      ("<name>.chk", either form; checksum_requests.py): for each piece
      asked, the MD5 of the piece as the closed images give the file back,
      when they hold it whole. The result goes beside the request as
      "<name>.chk.result", written aside and renamed, and a line "answered
      <name> <form>" is printed. Runs until killed.
  share_target.py --gen <generated code> echo <repo>
      Answers every checksum request in the repository, of any job, with the
      blocks it asks for and no checksum (nothing counts as held), printed
      as for "target". Runs until killed.
"""
import hashlib
import json
import os
import re
import sys
import time

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "image_store", "peer"))
sys.path.insert(0, HERE)


def chain(repo, base):
    import intake_peer
    pattern = re.compile(re.escape(base) + r"_[0-9a-fA-F-]{36}$")
    headers = {}
    for name in os.listdir(repo):
        if not pattern.match(name):
            continue
        try:
            with open(os.path.join(repo, name), "rb") as f:
                h = intake_peer.parse_header(f.read())
        except (AssertionError, OSError, UnicodeDecodeError):
            continue
        if h["closed"] == 1 and not h["is_canceled"]:
            headers[name] = h
    children = {}
    for name, h in headers.items():
        children.setdefault(h["parent"], []).append(name)
    out, at = [], ""
    while at in children:
        nxt = children[at]
        if len(nxt) != 1:
            raise AssertionError("images %r share the parent %r" % (nxt, at))
        at = nxt[0]
        out.append(at)
    return out


def rebuild(repo, base, share, skip):
    import intake_peer
    images = chain(repo, base)
    state, carried, by_file = intake_peer.replay_share(repo, images)
    seen = {}
    for root, dirs, files in os.walk(share):
        for d in dirs:
            rel = os.path.relpath(os.path.join(root, d), share).replace("/", "\\")
            seen[rel] = {"type": 1}
        for f in files:
            full = os.path.join(root, f)
            rel = os.path.relpath(full, share).replace("/", "\\")
            if rel in skip:
                continue
            st = os.stat(full)
            with open(full, "rb") as fh:
                digest = hashlib.sha256(fh.read()).hexdigest()
            seen[rel] = {"type": 0, "size": st.st_size, "modified": int(st.st_mtime), "sha256": digest}
    problems = []
    for path in sorted(set(seen) | set(state)):
        if path in skip:
            continue
        want, got = seen.get(path), state.get(path)
        if want is None or got is None:
            problems.append("%s: %s" % (path, "only in the image" if want is None else "not in the image"))
            continue
        if want["type"] != got["type"]:
            problems.append("%s: type %d in the image" % (path, got["type"]))
            continue
        if want["type"] == 1:
            continue
        digest = hashlib.sha256(bytes(got["data"])).hexdigest()
        if (got["size"], got["modified"], digest) != (want["size"], want["modified"], want["sha256"]):
            problems.append("%s: size %d/%d, time %d/%d, sha256 %s" % (
                path, got["size"], want["size"], got["modified"], want["modified"],
                "equal" if digest == want["sha256"] else "differs"))
    print(json.dumps({"images": images, "carried": carried, "by_file": by_file, "problems": problems}))
    return 0 if not problems else 1


def answer_requests(repo, base):
    import checksum_requests
    import intake_peer
    from quill.ttypes import data_checksum, disks_checksums

    def answer(asked):
        state, _, _ = intake_peer.replay_share(repo, chain(repo, base))
        out = disks_checksums(checksums={})
        for path, pieces in (asked.checksums or {}).items():
            held = state.get(path.replace("/", "\\"))
            listed = []
            for p in pieces or []:
                if held and held["type"] == 0 and p.start + p.length <= len(held["data"]):
                    piece = bytes(held["data"][p.start:p.start + p.length])
                    listed.append(data_checksum(start=p.start, length=p.length,
                                                checksum=hashlib.md5(piece).hexdigest()))
            out.checksums[path] = listed
        return out

    checksum_requests.answer_requests(repo, answer)


def main(argv):
    gen = argv[argv.index("--gen") + 1]
    sys.path.insert(0, gen)
    rest = argv[argv.index("--gen") + 2:]
    if rest[0] == "rebuild":
        skip = set(s for s in (rest[4] if len(rest) > 4 else "").split(",") if s)
        return rebuild(rest[1], rest[2], rest[3], skip)
    if rest[0] == "target":
        return answer_requests(rest[1], rest[2])
    if rest[0] == "echo":
        import checksum_requests
        return checksum_requests.answer_requests(rest[1], checksum_requests.echo)
    print("FAILED: unknown mode %r" % rest[0])
    return 2


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except Exception as e:  # report the first failure
        print("FAILED: %s: %s" % (type(e).__name__, e))
        sys.exit(1)

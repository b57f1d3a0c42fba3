#!/usr/bin/python3
"""scripts/demo --disk protects a user's own image and writes it back.

  demo_disk.py --source DIR --build DIR

Makes a small GPT disk image with an NTFS volume (read only to its owner)
and runs the demo on it as a user would: the raw image with --once, the same
disk as a dynamic VHD onto a --target of its own, and the raw image with
--continuous while a file of its volume changes. Each time the target must
equal the disk, the image must be exactly as it was (bytes, time, mode) but
for the change the test itself made, and the demo must say where the replica
is; bad requests end with exit code 2 and touch nothing. Exit code 0 when
all held, 3 when a fixed port is taken.
"""
import argparse
import hashlib
import os
import re
import signal
import subprocess
import sys
import tempfile
from importlib.machinery import SourceFileLoader

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from script_test import Background, Checks  # noqa: E402

MiB = 1 << 20


def sha256_of(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(MiB), b""):
            h.update(chunk)
    return h.hexdigest()


def state_of(path):
    st = os.stat(path)
    return sha256_of(path), st.st_mtime_ns, st.st_mode & 0o7777


class Demo(Background):
    """scripts/demo run in the background, its output gathered."""

    def __init__(self, source, build, args):
        super().__init__(["/usr/bin/python3", os.path.join(source, "scripts", "demo"), "--build", build, "--seconds",
                          "240"] + args)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--source", required=True)
    parser.add_argument("--build", required=True)
    args = parser.parse_args()
    demo = SourceFileLoader("demo", os.path.join(args.source, "scripts", "demo")).load_module()
    if any(demo.port_taken(p) for p in demo.FIXED_PORTS):
        print("skipped: a fixed port is taken")
        return 3
    checks = Checks()
    expect = checks.expect

    with tempfile.TemporaryDirectory(prefix="velmor-demo-disk-") as scratch:
        # The user's disk: GPT, an NTFS volume holding a file.
        image = os.path.join(scratch, "mine.img")
        with open(image, "wb") as f:
            f.truncate(demo.DISK_SIZE)
        demo.run(["sgdisk", "-o", "-n", "1:2048:+%dM" % (demo.VOLUME_SIZE // MiB), "-t", "1:0700", image])
        part = image + ".part"
        with open(part, "wb") as f:
            f.truncate(demo.VOLUME_SIZE)
        demo.run(["mkntfs", "-F", "-Q", "-L", "MINE", part])
        demo.copy_range(part, image, 0, demo.VOLUME_SIZE, demo.VOLUME_START)
        os.remove(part)
        notes = os.path.join(scratch, "notes.txt")
        with open(notes, "w") as f:
            f.write("my own notes\n" * 3000)
        demo.ntfs_put(image, {"notes.txt": notes})
        os.chmod(image, 0o444)
        before = state_of(image)

        # Requests the demo refuses, before anything runs.
        taken = os.path.join(scratch, "taken.img")
        with open(taken, "wb") as f:
            f.write(b"keep me")
        # File system images without a partition table: an ext4 one (no
        # boot signature) and NTFS and FAT32 ones, whose boot sectors end
        # with the signature an MBR ends with.
        bare = {}
        for name, command in (("ext4", "mkfs.ext4 -F -q"), ("ntfs", "mkntfs -F -Q"), ("fat32", "mkfs.vfat -F 32")):
            bare[name] = os.path.join(scratch, "bare-%s.img" % name)
            with open(bare[name], "wb") as f:
                f.truncate(40 * MiB)
            demo.run(command.split() + [bare[name]])
        for what, extra, says in (
                ("a missing image", ["--disk", os.path.join(scratch, "absent.img")], "is not a file"),
                ("a target that holds data", ["--disk", image, "--target", taken], "not an empty file"),
                ("the image as its own target", ["--disk", image, "--target", image], "is the image to protect"),
                ("a target without --disk", ["--target", os.path.join(scratch, "t.img")], "go with --disk"),
                ("--continuous with --once", ["--disk", image, "--continuous", "--once"], "not with --once"),
                ("a bare ext4 file system", ["--disk", bare["ext4"]], "holds no partition table"),
                ("a bare NTFS volume", ["--disk", bare["ntfs"]], "holds no partition table"),
                ("a bare FAT32 volume", ["--disk", bare["fat32"]], "holds no partition table")):
            d = Demo(args.source, args.build, extra + ["--once", "--folder", os.path.join(scratch, "refused")])
            rc = d.end(120)
            expect(rc == 2 and says in d.text(), "%s: exit code %d, not 2 with \"%s\"" % (what, rc, says), d.text())
            if says == "holds no partition table":
                expect("whole disk" in d.text(), "%s: the refusal does not ask for a whole disk" % what, d.text())

        with open(taken, "rb") as f:
            expect(f.read() == b"keep me", "a refused target was written")
        expect(not os.path.exists(os.path.join(scratch, "refused", "server")), "a refused run started programs")
        expect(state_of(image) == before, "a refused run touched the image")

        # The raw image, once.
        folder = os.path.join(scratch, "raw")
        d = Demo(args.source, args.build, ["--disk", image, "--once", "--folder", folder])
        rc = d.end()
        out = d.text()
        target = os.path.join(folder, "target.img")
        expect(rc == 0, "raw: exit code %d" % rc, out[-4000:])
        expect(os.path.exists(target) and sha256_of(target) == before[0], "raw: the target differs from the image")
        expect("The replica: %s" % target in out, "raw: the demo does not say where the replica is", out[-2000:])
        # The first pass's image: its header and journal, and its data in
        # block files of the repository.
        repo = os.path.join(folder, "repository")
        expect(re.search(r"its records in %s/\S+, %s/\S+\.journal, .*; its data in [1-9]\d* block files of %s"
                         % (re.escape(repo), re.escape(repo), re.escape(repo)), out) is not None,
               "raw: the demo does not say where the stored image lives", out[-3000:])
        expect(state_of(image) == before, "raw: the image changed")
        # The last line gives the folder's size (as du counts it) and says
        # that it may be removed.
        last = out.strip().splitlines()[-1] if out.strip() else ""
        said = re.search(r"The folder (\S+) stays for a look: it takes (\d+) MB on disk .* may be removed when done: "
                         r"rm -rf (\S+)$", last)
        du = subprocess.run(["du", "-sm", folder], stdout=subprocess.PIPE, text=True).stdout.split()
        expect(said is not None and said.group(1) == folder and said.group(3) == folder and du
               and abs(int(said.group(2)) - int(du[0])) <= 2,
               "raw: the last line does not give the folder's size (du: %s MB) and that it may be removed"
               % (du[0] if du else "?"), last)

        # The same disk as a dynamic VHD, onto a target of the user's.
        vhd = os.path.join(scratch, "mine.vhd")
        demo.run(["qemu-img", "convert", "-f", "raw", "-O", "vpc", "-o", "subformat=dynamic,force_size=on", image, vhd])
        vhd_before = state_of(vhd)
        target = os.path.join(scratch, "back.img")
        d = Demo(args.source, args.build, ["--disk", vhd, "--target", target, "--once",
                                           "--folder", os.path.join(scratch, "vhd")])
        rc = d.end()
        out = d.text()
        expect(rc == 0, "vhd: exit code %d" % rc, out[-4000:])
        expect(os.path.exists(target) and sha256_of(target) == before[0], "vhd: the target differs from the disk")
        expect(state_of(vhd) == vhd_before, "vhd: the image changed")

        # Continuous: a file changes on the image; the change reaches the
        # replica, and Ctrl-C ends the demo with 0.
        folder = os.path.join(scratch, "continuous")
        d = Demo(args.source, args.build, ["--disk", image, "--continuous", "--folder", folder])
        if d.wait_for("Keeping the replica current", 300):
            with open(notes, "a") as f:
                f.write("a line written later\n" * 200)
            os.chmod(image, 0o644)
            demo.ntfs_put(image, {"notes.txt": notes})
            changed = sha256_of(image)
            expect(changed != before[0], "continuous: the test's change did not change the image")
            reached = d.wait_for("reached the replica", 300)
            expect(reached, "continuous: no change reached the replica", d.text()[-4000:])
            if reached:
                expect(sha256_of(os.path.join(folder, "target.img")) == changed,
                       "continuous: the replica differs from the changed image")
                # The next pass goes straight onto the ready writing job's
                # target: no block file.
                expect("its data went straight onto the writing job's target" in d.text(),
                       "continuous: the demo does not say the pass went straight onto the target",
                       d.text()[-3000:])
        else:
            expect(False, "continuous: the demo did not begin to watch", d.text()[-4000:])
        d.process.send_signal(signal.SIGINT)
        rc = d.end(120)
        expect(rc == 0, "continuous: exit code %d after Ctrl-C" % rc, d.text()[-3000:])
    return checks.verdict()


if __name__ == "__main__":
    sys.exit(main())

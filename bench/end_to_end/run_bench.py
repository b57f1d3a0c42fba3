#!/usr/bin/python3
"""The main job's speed through the built `server` and `client` on loopback,
each figure paired with a baseline of the same run (run `make build` first;
as root, it runs itself in a private network namespace).

  bench/end_to_end/run_bench.py [--build DIR] [--folder DIR] [--size BYTES]
                                [--shape system|incompressible|both] [--ext4]

As scripts/demo does, in a fresh folder (on a real disk, not tmpfs: it needs
about four times the disk size) it makes a GPT disk image with one NTFS
volume, starts the built server and client and a console, and has the console
create a protection job and, after each pass, a writing job of the same id;
by default on an XFS made for the run, on a file written whole (--ext4: in
the folder's own file system). It runs once per data shape (--shape, both by
default): "system", where the volume holds incompressible data (a quarter of
the disk), files shaped like a system's (text, incompressible and zeroed
pieces; 45%) and 400 small files, and "incompressible", the same files all
noise.
The source machine's disk lies on a device of its own in memory (an XFS on a
loop device over a file in /dev/shm, as root), so that reading it costs next
to nothing and a first pass's limit is the repository disk's write alone; a
copy of it on the repository's disk serves the pass that reads and writes the
one disk.
The size: --size or VELMOR_E2E_DISK_BYTES (default 4 GiB).
The protection job's workers: VELMOR_E2E_READERS (default 0, the job's own
4); the writing job's: VELMOR_E2E_WRITERS (default 4).

Timed, in this order, first with the client started without the journal
driver stand-in, then (new jobs, the client started again) with it:
  first pass, source on the disk
                   a first pass of a job of its own that reads the copy of
                   the source on the repository's disk; baseline: the read
                   of the source's used bytes with O_DIRECT and the write of
                   files of the sizes of its block files into the
                   repository's folder, as many at a time as the intake's
                   streams, one fsync each, started together (median of
                   three), since the pass does both at once on that disk
  first pass, 8 workers
                   a first pass of a job of its own with eight workers set;
                   baseline: the write as below, with eight streams
  first pass       the first protection pass, from the job's creation to its
                   replicated state; baseline: its limit, the write of files
                   of the sizes of its block files into the repository's
                   folder, as many at a time as the intake's streams (the
                   job's workers), one fsync each, the median of three
                   readings taken after the pass (target: 0.80 or more of
                   that limit's pace; without the memory device, the slower
                   of that write and the read of the used bytes with
                   O_DIRECT, each the median of three readings taken in
                   turns); also `dd oflag=dsync bs=4M` of the bytes it stored
  write-back       the writing job of the same id writing that pass onto a
                   blank disk image; baseline: `qemu-img convert -O raw -t
                   none` of the source onto a fresh target (zeros skipped, as
                   the writer skips them; target: 1.0 or better), the median
                   of three readings, one before the write-back, one after it
                   and one after the dd; also `dd oflag=direct conv=fsync
                   bs=4M` of the whole source
  incremental      after 1% of the used bytes changed in 64 KiB writes
                   scattered over the volume's files: without the driver the
                   client reads and sums the whole disk (target: no more than
                   the first pass's time), with it the driver recorded the
                   writes (target: 0.10 or less of the first pass's time);
                   then its write-back onto the same target
The passes of jobs of their own are removed from the repository once
measured. Also `dd iflag=direct bs=4M` of each copy of the source, for its
read pace. The target's sha256 is compared with the source's after each
write-back.

Per stage it prints the wall time and what the server and the client did
meanwhile: CPU seconds (user+system) and bytes read and written (from
/proc), so a stage whose programs neither compute nor move bytes is waiting.
For each first pass it prints the server's and the client's CPU seconds per
GB the pass read (the protection size in the client's log), beside `md5sum`
and `lz4 -1` fed as many bytes through a pipe: the source's data extents,
then zeros for the zeroed pieces its sparse image leaves as holes (their own
CPU seconds, the median of three readings each; their sum is the floor,
target: the two programs together at most 1.5 times it).
Exit code 0 when every comparison held (the targets are reported, not
enforced: the figures are noisy on a shared machine).
"""
import argparse
import datetime
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time
import uuid
from importlib.machinery import SourceFileLoader

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
demo = SourceFileLoader("velmor_demo", os.path.join(ROOT, "scripts", "demo")).load_module()
say, run = demo.say, demo.run

MiB = 1 << 20
GiB = 1 << 30
PIECE = 64 * 1024
# How often the bench looks at a job: its times are the programs', not a
# console's that looks twice a second. A look costs the server a detail
# built under the job's lock; the bench's share of a pass is up to one look.
LOOK = 0.01
VOLUME_START = demo.VOLUME_START
DISK_ID = demo.DISK_ID


# --- the disk ---------------------------------------------------------------

def noise(size, rng):
    """`size` bytes of noise, in pieces of at most 16 MiB."""
    while size > 0:
        n = min(size, 16 * MiB)
        yield rng.randbytes(n)
        size -= n


def system_like(size, seed):
    """Bytes shaped like a used system volume's files: text, incompressible
    and zeroed 64 KiB pieces, four, three and three of every ten."""
    rng = random.Random(seed)
    text = (b"name=value; path=C:\\Windows\\System32\\drivers 0123456789\r\n" * 1200)[:PIECE]
    piece = 0
    while size > 0:
        k = piece % 10
        out = text[k:] + text[:k] if k < 4 else rng.randbytes(PIECE) if k < 7 else bytes(PIECE)
        yield out[:size]
        size -= len(out)
        piece += 1


SHAPES = ("system", "incompressible")


def make_files(folder, disk_bytes, shape="system"):
    """The files of the volume: name -> local path, and the names of the
    large ones (where the changes go). The "system" shape: incompressible
    data (a quarter of the disk), files shaped like a system's (45%) and 400
    small files; the "incompressible" shape: the same sizes, every byte
    noise, so that what is stored is what is used."""
    os.makedirs(folder)
    files, large = {}, []
    def put(name, pieces):
        path = os.path.join(folder, name.replace("/", "_"))
        with open(path, "wb") as f:
            for piece in pieces:
                f.write(piece)
        files[name] = path
    rng = random.Random(74)
    left = disk_bytes // 4
    n = 0
    while left > 0:  # incompressible data in files of up to 256 MiB
        size = min(left, 256 * MiB)
        put("data%02d.bin" % n, noise(size, rng))
        large.append("data%02d.bin" % n)
        left -= size
        n += 1
    left = disk_bytes * 45 // 100
    n = 0
    while left > 0:
        size = min(left, 256 * MiB)
        put("system%02d.dat" % n, system_like(size, n) if shape == "system" else noise(size, rng))
        large.append("system%02d.dat" % n)
        left -= size
        n += 1
    for i in range(400):  # small files, 1-64 KiB, half text
        size = rng.randint(1024, 64 * 1024)
        data = rng.randbytes(size) if i % 2 or shape != "system" else (b"small file %d of the volume\n" % i * 3000)[:size]
        put("small%03d.txt" % i, [data])
    return files, large


def size_text(n):
    """A size in GiB from 1 GiB on, else in MiB."""
    return "%.1f GiB" % (n / GiB) if n >= GiB else "%d MiB" % (n // MiB)


def make_disk(folder, disk_bytes, shape="system"):
    """The source disk image: GPT, one NTFS volume from 1 MiB to the end;
    its volume's size, and the runs {offset in the disk, bytes} of the large
    files' clusters. Says what it does as each stage starts and how long it
    took."""
    source = os.path.join(folder, "source.img")
    volume_bytes = (disk_bytes - 2 * MiB) // MiB * MiB
    t = time.monotonic()
    say("Making the source disk: a GPT disk of %s and an empty NTFS volume of %s, data shape %s"
        % (size_text(disk_bytes), size_text(volume_bytes), shape))
    with open(source, "wb") as f:
        f.truncate(disk_bytes)
    run(["sgdisk", "-o", "-n", "1:2048:+%dM" % (volume_bytes // MiB), "-t", "1:0700", source])
    part = os.path.join(folder, "volume.ntfs")
    with open(part, "wb") as f:
        f.truncate(volume_bytes)
    run(["mkntfs", "-F", "-Q", "-L", "DATA", part])
    cluster = int(re.search(r"Cluster Size:\s+(\d+)", run(["ntfsinfo", "-m", part])).group(1))
    say("  made in %.0f s; writing the files to copy in" % (time.monotonic() - t))
    t = time.monotonic()
    files, large = make_files(os.path.join(folder, "files"), disk_bytes, shape)
    total = sum(os.path.getsize(p) for p in files.values())
    say("  %d files of %s written in %.0f s; copying them into the volume (ntfscp)"
        % (len(files), size_text(total), time.monotonic() - t))
    t = time.monotonic()
    for name, path in files.items():
        run(["ntfscp", "-f", part, path, name])
    say("  copied in %.0f s; reading where the %d large files lie (ntfsinfo)" % (time.monotonic() - t, len(large)))
    t = time.monotonic()
    runs = []
    for name in large:
        out = run(["ntfsinfo", "-v", "-F", name, part])
        listing = out.split("Runlist:")[-1]
        for vcn, lcn, length in re.findall(r"\s(0x[0-9a-f]+)\s+(0x[0-9a-f]+)\s+(0x[0-9a-f]+)", listing):
            runs.append((VOLUME_START + int(lcn, 16) * cluster, int(length, 16) * cluster))
    say("  %d runs read in %.0f s; writing the volume into the disk image (dd, sparse)"
        % (len(runs), time.monotonic() - t))
    t = time.monotonic()
    run(["dd", "if=" + part, "of=" + source, "bs=4M", "seek=%d" % VOLUME_START, "oflag=seek_bytes",
         "conv=notrunc,sparse", "status=none"])
    os.remove(part)
    shutil.rmtree(os.path.join(folder, "files"))
    say("  written in %.0f s" % (time.monotonic() - t))
    return source, volume_bytes, runs


def change(source, runs, total, seed):
    """Writes `total` bytes of noise in 64 KiB pieces at places scattered
    over the runs (64 KiB aligned); the bytes written."""
    rng = random.Random(seed)
    slots = []
    for offset, length in runs:
        first = (offset + PIECE - 1) // PIECE * PIECE
        slots += [(first, (offset + length - first) // PIECE)]
    count = sum(n for _, n in slots)
    wanted = min(count, max(1, total // PIECE))
    chosen = sorted(rng.sample(range(count), wanted))
    done = 0
    with open(source, "r+b") as f:
        it = iter(slots)
        base, (start, n) = 0, next(it)
        for k in chosen:
            while k >= base + n:
                base += n
                start, n = next(it)
            f.seek(start + (k - base) * PIECE)
            f.write(rng.randbytes(PIECE))
            done += PIECE
        f.flush()
        os.fsync(f.fileno())
    return done


# --- measuring --------------------------------------------------------------

def uncache(*paths):
    """Drops the files' pages (of these files only) from the page cache, so
    that every stage reads them from the disk alike."""
    for path in paths:
        for base, _, names in os.walk(path) if os.path.isdir(path) else [("", None, [path])]:
            for n in names:
                try:
                    fd = os.open(os.path.join(base, n), os.O_RDONLY)
                except OSError:
                    continue
                try:
                    os.fsync(fd)
                    os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
                except OSError:
                    pass
                os.close(fd)


def usage(pid):
    """CPU seconds and bytes read and written by the process so far."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
        io = {}
        with open("/proc/%d/io" % pid) as f:
            for line in f:
                k, v = line.split(":")
                io[k] = int(v)
        return cpu, io.get("read_bytes", 0), io.get("write_bytes", 0), io.get("rchar", 0), io.get("wchar", 0)
    except (OSError, IndexError, ValueError):
        return 0, 0, 0, 0, 0


LOG_MARKS = re.compile(r"\|U\||Number of running threads|: exit|job state is|resume job|Threads : |ID : |"
                       r"Snapshot : |delta size :|removing source machine")


def log_marks(log, since, until):
    """The lines of a program's log that mark where a job is, between two
    wall-clock times: (seconds from `since`, text)."""
    marks = []
    try:
        with open(log, errors="replace") as f:
            for line in f:
                try:
                    at = datetime.datetime.strptime(line[:23], "%Y-%m-%d %H:%M:%S.%f")
                except ValueError:
                    continue
                if since <= at <= until and LOG_MARKS.search(line):
                    marks.append(((at - since).total_seconds(), line[24:].strip()[:110]))
    except OSError:
        pass
    return marks


class Stages:
    def __init__(self, programs):
        self.programs = programs
        self.rows = []

    def begin(self):
        return time.monotonic(), {p.name: usage(p.process.pid) for p in self.programs}, datetime.datetime.now()

    def end(self, name, began, detail=""):
        t0, u0, wall = began
        seconds = time.monotonic() - t0
        row = {"stage": name, "seconds": seconds, "detail": detail}
        for p in self.programs:
            u1 = usage(p.process.pid)
            row[p.name] = [b - a for a, b in zip(u0[p.name], u1)]
        self.rows.append(row)
        say("  %s: %.2f s; where the programs were (s from the stage's start):" % (name, seconds))
        now = datetime.datetime.now()
        marks = []
        for p in self.programs:
            for at, text in log_marks(os.path.join(p.folder, "logs", p.name + ".log"), wall, now):
                say("    %6.2f %-6s %s" % (at, p.name, text))
                marks.append((at, text))
        # The stage's parts: until the client's job exists (the server's
        # "ID" line: the snapshot is taken), the workers' time (from their
        # start to the disk's last block), and the rest (analysis, messages,
        # closing, reports).
        def first(key):
            found = [at for at, text in sorted(marks) if key in text]
            return found[0] if found else None
        created, workers, done = first("ID : "), first("Number of running threads"), first("read completed")
        writers = first("Threads : ")
        if workers is not None and done is not None:
            row["parts"] = "job+snapshot %.1f, workers %.1f, rest %.1f" % (
                created or 0, done - workers, seconds - (created or 0) - (done - workers))
        elif writers is not None:
            row["parts"] = "until the writers start %.1f, writers and the rest %.1f" % (writers, seconds - writers)
        return seconds

    def print(self):
        say("\nPer stage (CPU s user+system; disk read/written MB; read/written through calls MB):")
        say("  %-36s %7s  %-34s %-34s" % ("stage", "wall s", "server", "client"))
        for r in self.rows:
            cells = []
            for p in self.programs:
                cpu, rd, wr, rc, wc = r[p.name]
                cells.append("cpu %6.1f disk %5d/%5d io %5d/%5d" % (cpu, rd // MiB, wr // MiB, rc // MiB, wc // MiB))
            say("  %-36s %7.2f  %-34s %-34s %s" % (r["stage"], r["seconds"], cells[0], cells[1], r["detail"]))
            if r.get("parts"):
                say("  %-36s          %s" % ("", r["parts"]))


def dd(args):
    """Runs dd; its seconds."""
    began = time.monotonic()
    run(["dd"] + args + ["status=none"])
    return time.monotonic() - began


def stored_files(repo, image):
    """The block files of an image in the repository, in order."""
    found = []
    for base, _, names in os.walk(repo):
        for n in names:
            if n.startswith(image + "-") and n[len(image) + 1:].isdigit():
                found.append(os.path.join(base, n))
    return sorted(found)


def dd_stored(files, folder):
    """`dd oflag=dsync bs=4M` of the files' bytes (read from the page cache)
    into the folder; its seconds."""
    out = os.path.join(folder, "dd-stored.tmp")
    cat = subprocess.Popen(["cat"] + files, stdout=subprocess.PIPE)
    began = time.monotonic()
    run(["dd", "of=" + out, "bs=4M", "iflag=fullblock", "oflag=dsync", "status=none"], stdin=cat.stdout)
    seconds = time.monotonic() - began
    cat.wait()
    os.remove(out)
    return seconds


def data_extents(path):
    """The (offset, length) extents a sparse file holds as data."""
    out, fd = [], os.open(path, os.O_RDONLY)
    try:
        end, at = os.fstat(fd).st_size, 0
        while at < end:
            try:
                start = os.lseek(fd, at, os.SEEK_DATA)
            except OSError:
                break
            stop = os.lseek(fd, start, os.SEEK_HOLE)
            out.append((start, stop - start))
            at = stop
    finally:
        os.close(fd)
    return out


def read_used_direct(path):
    """Reads the file's data extents with O_DIRECT in 4 MiB pieces, as
    `dd iflag=direct` of the used bytes would; its seconds and the bytes."""
    import mmap
    buf = mmap.mmap(-1, 4 * MiB)
    extents = data_extents(path)
    fd = os.open(path, os.O_RDONLY | os.O_DIRECT)
    total = 0
    began = time.monotonic()
    try:
        for start, length in extents:
            at, stop = start // 4096 * 4096, start + length
            while at < stop:
                n = os.preadv(fd, [buf], at)
                if n <= 0:
                    break
                total += min(n, stop - at)
                at += n
    finally:
        os.close(fd)
    return time.monotonic() - began, total


def write_like_intake(sizes, folder, streams):
    """Writes files of the given sizes (incompressible bytes made before the
    clock starts) into the folder, `streams` at a time, each flushed once
    (fsync) when written, then the folder flushed: the intake's own layout of
    a pass's stored bytes. Its seconds."""
    import threading
    chunk = os.urandom(4 * MiB)
    os.makedirs(folder, exist_ok=True)
    pending = list(enumerate(sizes))
    lock = threading.Lock()
    failures = []

    def worker():
        while True:
            with lock:
                if not pending:
                    return
                n, size = pending.pop(0)
            try:
                fd = os.open(os.path.join(folder, "%08d" % n), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
                try:
                    left = size
                    while left:
                        left -= os.write(fd, chunk[:min(left, len(chunk))])
                    os.fsync(fd)
                finally:
                    os.close(fd)
            except OSError as e:
                failures.append(e)
                return
    began = time.monotonic()
    threads = [threading.Thread(target=worker) for _ in range(max(1, streams))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    os.fsync(fd)
    os.close(fd)
    seconds = time.monotonic() - began
    shutil.rmtree(folder, ignore_errors=True)
    if failures:
        raise failures[0]
    return seconds


def read_and_write_at_once(source, sizes, folder, streams):
    """read_used_direct of the source and write_like_intake of the sizes
    started together, as a pass does both on one disk: the seconds until both
    are done."""
    import threading
    failures = []

    def read():
        try:
            read_used_direct(source)
        except OSError as e:
            failures.append(e)
    began = time.monotonic()
    reader = threading.Thread(target=read)
    reader.start()
    try:
        write_like_intake(sizes, folder, streams)
    finally:
        reader.join()
    if failures:
        raise failures[0]
    return time.monotonic() - began


class MemoryDevice:
    """An XFS (reflink on) on a loop device over a file in /dev/shm: the
    source machine's disk, on a device of its own that costs next to nothing
    to read. Only what is written there takes memory (the source's used
    bytes; the snapshots are clones of them)."""

    def __init__(self, size):
        self.image = tempfile.mktemp(prefix="velmor-e2e-source-", suffix=".img", dir="/dev/shm")
        self.mount = tempfile.mkdtemp(prefix="velmor-e2e-source-")
        self.loop = None
        try:
            with open(self.image, "wb") as f:
                f.truncate(size)
            run(["mkfs.xfs", "-q", "-m", "reflink=1", self.image])
            self.loop = run(["losetup", "-f", "--show", self.image]).strip()
            run(["mount", self.loop, self.mount])
        except BaseException:
            self.remove()
            raise
        say("The source's device: an XFS (reflink) in %s, mounted on %s" % (self.image, self.mount))

    def remove(self):
        if os.path.ismount(self.mount):
            subprocess.call(["umount", self.mount])
        if self.loop:
            subprocess.call(["losetup", "-d", self.loop])
        os.rmdir(self.mount)
        if os.path.exists(self.image):
            os.remove(self.image)


# How many times each half of a pass's limit is measured (the median counts).
LIMIT_TIMES = 3


def median(values):
    ordered = sorted(values)
    return ordered[len(ordered) // 2]


def spread(values):
    """The readings of a median, lowest to highest, as "a-b s"."""
    return "%.2f-%.2f s" % (min(values), max(values))


def tool_cpu(argv, path, total):
    """Feeds the file's data extents to the tool's standard input, then zeros
    up to `total` bytes (a pass reads the zeroed pieces of the files, which
    the sparse image holds as holes), the output thrown away: the tool's CPU
    seconds (user+system, its own, not the feeding's), its user seconds and
    the bytes fed."""
    tool = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
    fed = 0
    fd = os.open(path, os.O_RDONLY)
    try:
        for start, length in data_extents(path):
            at, stop = start, start + length
            while at < stop:
                piece = os.pread(fd, min(4 * MiB, stop - at), at)
                if not piece:
                    break
                tool.stdin.write(piece)
                fed += len(piece)
                at += len(piece)
        zeros = bytes(4 * MiB)
        while fed < total:
            n = min(len(zeros), total - fed)
            tool.stdin.write(zeros[:n])
            fed += n
    finally:
        os.close(fd)
        tool.stdin.close()
    _, status, use = os.wait4(tool.pid, 0)
    tool.returncode = os.waitstatus_to_exitcode(status)
    if tool.returncode != 0:
        raise RuntimeError("%s ended with %d" % (argv[0], tool.returncode))
    return use.ru_utime + use.ru_stime, use.ru_utime, fed


# The floor of a pass's CPU: the sum every byte read takes, and LZ4 of the
# bytes, by the system's own tools.
FLOOR_TOOLS = (("md5sum", ["md5sum"]), ("lz4 -1", ["lz4", "-1", "-c"]))


def floor_cpu(path, total):
    """The CPU seconds per GB of md5sum and of lz4 -1 of the source's data
    and as many zeros as make `total` bytes, each the median of LIMIT_TIMES
    readings: {tool: (s per GB, readings, user s per GB)} and the bytes fed
    (user+system counts: a pass's programs also pay the system for the bytes
    they read)."""
    out, fed = {}, 0
    for name, argv in FLOOR_TOOLS:
        readings, users = [], []
        for _ in range(LIMIT_TIMES):
            uncache(path)
            seconds, user, fed = tool_cpu(argv, path, total)
            readings.append(seconds / (fed / 1e9))
            users.append(user / (fed / 1e9))
        out[name] = (median(readings), readings, median(users))
    return out, fed


PROTECTION_SIZE = re.compile(r"Protection size of disk \d+ is (\d+)")


def pass_bytes(program):
    """The bytes the program's last pass read: the protection size its log
    gave last."""
    found = None
    with open(os.path.join(program.folder, "logs", program.name + ".log"), errors="replace") as f:
        for line in f:
            m = PROTECTION_SIZE.search(line)
            if m:
                found = int(m.group(1))
    if found is None:
        raise RuntimeError("no protection size in the %s's log" % program.name)
    return found


def qemu_img_write(source, folder):
    """`qemu-img convert -O raw -t none` of the source onto a fresh target in
    the folder (zeros are skipped, as the writer skips them); its seconds."""
    out = os.path.join(folder, "qemu-img.img")
    began = time.monotonic()
    run(["qemu-img", "convert", "-f", "raw", "-O", "raw", "-t", "none", source, out])
    seconds = time.monotonic() - began
    os.remove(out)
    return seconds


# --- the run ----------------------------------------------------------------

def histories_since(got, shown):
    return [h.description for h in (got.histories or [])][shown:]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.environ.get("BUILD", os.path.join(ROOT, "build")))
    parser.add_argument("--folder", help="an empty or missing folder (default: a new one in the temporary folder)")
    parser.add_argument("--size", type=int, default=int(os.environ.get("VELMOR_E2E_DISK_BYTES", 4 * GiB)))
    parser.add_argument("--seconds", type=int, default=1800, help="the longest wait for one pass")
    parser.add_argument("--keep", action="store_true", help="keep the folder")
    parser.add_argument("--level", type=int, help="the programs' trace level (-l), for a closer look at a stage")
    parser.add_argument("--xfs", action="store_true",
                        help="the default: run on an XFS made for the run (reflink on, in a file beside the folder on "
                             "a loop device with direct I/O): the snapshot stand-in then clones the volume, as a "
                             "copy-on-write snapshot costs nothing to take, where on a file system without shared "
                             "blocks it copies the volume's data")
    parser.add_argument("--ext4", action="store_true",
                        help="run in the folder's own file system instead (ext4 on most machines): the snapshot "
                             "stand-in copies the volume's data")
    parser.add_argument("--shape", choices=SHAPES + ("both",), default="both",
                        help="the volume's data: files shaped like a system's, every byte incompressible, or both "
                             "one after the other (the default)")
    args = parser.parse_args()
    if args.xfs and args.ext4:
        parser.error("--xfs or --ext4, not both")
    args.xfs = not args.ext4
    shapes = SHAPES if args.shape == "both" else (args.shape,)
    if os.geteuid() == 0 and not os.environ.get("VELMOR_E2E_IN_NAMESPACE"):
        os.environ["VELMOR_E2E_IN_NAMESPACE"] = "1"
        os.execv(os.path.join(ROOT, "scripts", "in_private_network"),
                 [os.path.join(ROOT, "scripts", "in_private_network"), sys.executable] + sys.argv)

    build = os.path.abspath(args.build)
    server_binary = os.path.join(build, "server", "program", "server")
    client_binary = os.path.join(build, "client", "program", "client")
    journal_control = os.path.join(build, "bench", "end_to_end", "end_to_end_journal_control")
    reg_tool = os.path.join(build, "server", "tools", "reg")
    gen = os.path.join(build, "tests", "idl", "gen", "py")
    for need in (server_binary, client_binary, journal_control, reg_tool, os.path.join(gen, "quill_services")):
        if not os.path.exists(need):
            say("%s is missing: run `make build` first" % need)
            return 2
    for p in demo.FIXED_PORTS:
        if demo.port_taken(p):
            say("port %d on 127.0.0.1 is taken: run the bench as root (a namespace of its own) or stop it" % p)
            return 3
    sys.path.insert(0, gen)
    sys.path.insert(0, os.path.join(ROOT, "tests", "server", "program"))
    from quill.ttypes import (cascading, connection, connection_detail, create_job_detail, local_folder, detect_type,
                              folder_type, job_state, job_trigger, job_type, reading_job_create_detail,
                              transport_type, trigger_type, writing_job_create_detail)
    quill_types = (cascading, connection, connection_detail, create_job_detail, local_folder, detect_type, folder_type,
                   job_state, job_trigger, job_type, reading_job_create_detail, transport_type, trigger_type,
                   writing_job_create_detail)

    xfs_image = xfs_mount = xfs_loop = None
    if args.xfs:
        if os.geteuid() != 0:
            say("the bench mounts an XFS for its run: run it as root, or with --ext4 in the folder's file system")
            return 2
        parent = os.path.dirname(os.path.abspath(args.folder)) if args.folder else \
            os.environ.get("VELMOR_BENCH_DIR", tempfile.gettempdir())
        xfs_mount = tempfile.mkdtemp(prefix="velmor-e2e-xfs-", dir=parent)
        xfs_image = xfs_mount + ".img"
        # Written whole once, not made sparse: on a file with holes the first
        # write to each place costs the host an allocation, which a real disk
        # does not, and which would fall on whatever writes there first (the
        # first pass) and not on the limit's later readings of reused room.
        xfs_bytes = args.size * 5 * (len(shapes) if args.keep else 1) + 4 * GiB
        t = time.monotonic()
        say("Writing the XFS's %s once, so that no hole lies below it" % size_text(xfs_bytes))
        with open(xfs_image, "wb") as f:
            f.truncate(xfs_bytes)
        run(["dd", "if=/dev/zero", "of=" + xfs_image, "bs=64M", "count=%d" % (xfs_bytes // (64 * MiB)),
             "oflag=direct", "conv=notrunc", "status=none"])
        say("  written in %.0f s" % (time.monotonic() - t))
        run(["mkfs.xfs", "-q", "-m", "reflink=1", xfs_image])
        # Direct I/O on the file below, so that the host's page cache does
        # not hold the disk for the baselines.
        xfs_loop = run(["losetup", "-f", "--show", "--direct-io=on", xfs_image]).strip()
        run(["mount", xfs_loop, xfs_mount])
        if args.folder:
            args.folder = os.path.join(xfs_mount, os.path.basename(os.path.abspath(args.folder)))
        else:
            os.environ["VELMOR_BENCH_DIR"] = xfs_mount
        say("On an XFS (reflink) in %s, mounted on %s" % (xfs_image, xfs_mount))
    memory = None
    try:
        if os.geteuid() == 0:
            memory = MemoryDevice(args.size + 2 * GiB)
        else:
            say("Not root: the source stays on the disk, and a first pass's limit is the slower of its read and write")
        rc = 0
        for shape in shapes:
            rc = max(rc, measure(args, build, server_binary, client_binary, journal_control, reg_tool, quill_types,
                                 shape, memory.mount if memory else None))
        return rc
    finally:
        if memory:
            memory.remove()
        if xfs_mount:
            subprocess.call(["umount", xfs_mount])
            subprocess.call(["losetup", "-d", xfs_loop])
            os.rmdir(xfs_mount)
            if args.keep:
                say("The XFS stays in %s (mount it with mount -o loop to look)." % xfs_image)
            else:
                os.remove(xfs_image)


def remove_image_files(repo, image):
    """Removes every file of an image from the repository (its header, its
    journal, its block files and their backups): a pass measured alone, whose
    image is written back by no one, leaves the room to the next."""
    for base, _, names in os.walk(repo):
        for n in names:
            if n == image or n.startswith(image + "-") or n.startswith(image + "."):
                os.remove(os.path.join(base, n))


def measure(args, build, server_binary, client_binary, journal_control, reg_tool, quill_types, shape, memory):
    (cascading, connection, connection_detail, create_job_detail, local_folder, detect_type, folder_type, job_state,
     job_trigger, job_type, reading_job_create_detail, transport_type, trigger_type, writing_job_create_detail) = \
        quill_types
    if args.folder:
        folder = os.path.join(os.path.abspath(args.folder), shape)
        if os.path.exists(folder) and os.listdir(folder):
            say("%s is not empty: name a new folder" % folder)
            return 2
        os.makedirs(folder, exist_ok=True)
    else:
        folder = tempfile.mkdtemp(prefix="velmor-e2e-%s-" % shape, dir=os.environ.get("VELMOR_BENCH_DIR"))
    size = args.size // MiB * MiB
    say("\nBench folder %s, disk %d MiB, data shape %s" % (folder, size // MiB, shape))
    t = time.monotonic()
    disk_source, volume_bytes, runs = make_disk(folder, size, shape)
    used = int(run(["du", "-B1", disk_source]).split()[0])
    say("Source disk made in %.0f s: %d MiB used (allocated) of %d" % (time.monotonic() - t, used // MiB, size // MiB))
    # The source machine's disk: by default on a device of its own in memory,
    # so that a pass's limit is the repository disk's write alone; the copy
    # on the repository's disk serves the pass that shares the one disk.
    memory_folder = None
    if memory:
        memory_folder = os.path.join(memory, shape)
        os.makedirs(memory_folder)
        source = os.path.join(memory_folder, "source.img")
        t = time.monotonic()
        run(["cp", "--sparse=always", disk_source, source])
        say("Source copied onto the memory device in %.0f s (%s)" % (time.monotonic() - t, source))
    else:
        source = disk_source

    server = demo.Program(os.path.join(folder, "server"), server_binary, "server")
    demo.make_key_pair(server.folder, "server", "localhost")
    # A client for each place of the source: its folder (with the snapshots
    # it takes) lies beside the disk it reads, where the snapshot stand-in
    # clones the volume.
    clients = {"memory": demo.Program(os.path.join(memory_folder or folder, "client"), client_binary, "client")}
    clients["disk"] = clients["memory"] if not memory else \
        demo.Program(os.path.join(folder, "client-disk"), client_binary, "client")
    sources = {"memory": source, "disk": disk_source}
    for place, c in clients.items():
        for ext in ("crt", "key"):
            shutil.copy2(os.path.join(server.folder, "server." + ext), os.path.join(c.folder, "server." + ext))
        demo.write_disk_entry(c.machine_root, 0, sources[place])
    console_keys = os.path.join(folder, "console")
    os.makedirs(console_keys, mode=0o700)
    demo.make_key_pair(console_keys, "console", "localhost")
    target_folder = os.path.join(folder, "targets")
    os.makedirs(target_folder)
    targets = [os.path.join(target_folder, "target%d.img" % n) for n in (1, 2)]
    for n, target in enumerate(targets):
        with open(target, "wb") as f:
            f.truncate(size)
        demo.write_disk_entry(server.machine_root, n + 1, target)
    repo = os.path.join(folder, "repository")
    os.makedirs(repo)
    run([reg_tool, "add", "HKLM\\Software\\Orvane", "/v", "DisableTimerSync", "/t", "REG_DWORD", "/d", "1", "/f"],
        env=dict(os.environ, VELMOR_MACHINE_ROOT=server.machine_root))

    console = demo.Console(os.path.join(console_keys, "console.crt"), os.path.join(console_keys, "console.key"))
    source_key = json.dumps({"serial_number": "VLM1000"})
    # The intake's streams: the protection job's workers (its own 4 unless set).
    default_workers = int(os.environ.get("VELMOR_E2E_READERS", 0))

    class Job:
        """A protection job of the disk and the writing job of its id, which
        writes its passes onto one of the blank targets."""

        def __init__(self, n, workers=default_workers):
            self.id, self.target, self.previous, self.passes, self.writes = str(uuid.uuid4()), targets[n], None, 0, 0
            self.streams = workers or 4
            console.reading[self.id] = reading_job_create_detail(
                addr=["127.0.0.1"], server=["127.0.0.1"], disks={DISK_ID: source_key},
                transmit_type=transport_type.RPC_SSL, client_status_update_interval=1,
                worker_thread_number=workers,
                connections=cascading(conn=connection(type=folder_type.LOCAL_FOLDER)))
            self.w = writing_job_create_detail(
                detect_type=detect_type.LOCAL_DISK, disks=[DISK_ID],
                lun_mapping={DISK_ID: json.dumps({"serial_number": "VLM%d" % (1001 + n)})},
                size_of_disks={DISK_ID: size}, snapshots=[], snapshot_mapping={},
                worker_thread_number=int(os.environ.get("VELMOR_E2E_WRITERS", 4)),
                conn=connection(type=folder_type.LOCAL_FOLDER, detail=connection_detail(local=local_folder(path=repo))))

    figures, ok, transport, written = [], True, None, []
    cpu_lines = []  # (label, bytes read, [(program, s per GB)])
    floors = {}     # md5sum and lz4 -1 of the used bytes, taken once
    levels = ["-l", str(args.level)] if args.level is not None else []
    running = [None]
    try:
        def start_client(place, journal):
            """Starts the client of the source's place (the one running
            stops), with the journal driver stand-in installed or not."""
            if running[0]:
                running[0].stop()
            c = clients[place]
            run([journal_control, "on" if journal else "off", c.machine_root])
            c.start({}, levels)
            running[0] = c
            stages.programs = [server, c]
            demo.wait_listening(demo.FIXED_PORTS, 30, [server.process, c.process])

        server.start({"DAVROOT": repo, "VELMOR_CURL_CA_FILE": os.path.join(console_keys, "console.crt")}, levels)
        stages = Stages([server])
        start_client("memory", False)
        transport, service = demo.open_server(server.folder)

        # The disks' read pace, in this run.
        read_dd = {}
        for place in ("memory", "disk") if memory else ("disk",):
            uncache(sources[place])
            read_dd[place] = dd(["if=" + sources[place], "of=/dev/null", "bs=4M", "iflag=direct"])
            say("dd iflag=direct of the source on the %s: %.2f s (%.0f MB/s)"
                % (place, read_dd[place], size / read_dd[place] / 1e6))

        def protection_pass(job, label):
            job.passes += 1
            uncache(source, disk_source, repo)
            began = stages.begin()
            if job.passes == 1:
                service.create_job(job.id, create_job_detail(
                    type=job_type.physical_reading_job, management=["127.0.0.1"], port=console.port, machine_id="",
                    triggers=[job_trigger(type=trigger_type.interval, interval=6000)]))
            else:
                service.resume_job(job.id, job_type.physical_reading_job)

            def replicated(got):
                images = set(p.image_name for p in (got.progress or {}).values())
                fresh = images and (job.previous is None or job.previous not in images)
                return fresh and bool(got.state & (job_state.job_state_replicated | job_state.job_state_sche_completed))
            got = demo.watch("protection", lambda: service.get_job(job.id, job_type.physical_reading_job).r,
                             replicated, args.seconds, LOOK)
            image = got.progress[DISK_ID].image_name
            job.previous = image
            # A writing job of the id may take the blocks as they come: only
            # a first pass's stay until its write-back.
            files = stored_files(repo, image)
            stored = sum(os.path.getsize(f) for f in files)
            seconds = stages.end(label, began, "%d MiB in %d block files at the end" % (stored // MiB, len(files)))
            return image, seconds, files, stored

        def write_back(job, image, label):
            job.writes += 1
            # The console's snapshot names are the run's, not the job's.
            written.append(image)
            snapshot = "w%d" % len(written)
            with console.lock:
                job.w.snapshots.append(snapshot)
                job.w.snapshot_mapping[snapshot] = {DISK_ID: image}
                console.writing_snapshots.add(snapshot)
                console.writing[job.id] = job.w
            uncache(source, repo, job.target)
            began = stages.begin()
            if job.writes == 1:
                service.create_job(job.id, create_job_detail(
                    type=job_type.writing_job, management=["127.0.0.1"], port=console.port, machine_id="",
                    triggers=[job_trigger(type=trigger_type.interval, interval=1)]))
            else:
                service.resume_job(job.id, job_type.writing_job)
            demo.watch("writing", lambda: service.get_job(job.id, job_type.writing_job).w,
                       lambda got: got.snapshot_id == snapshot and got.state == job_state.job_state_finished
                       and not got.is_error, args.seconds, LOOK)
            seconds = stages.end(label, began)
            a, b = demo.sha256_of(source), demo.sha256_of(job.target)
            say("  target sha256 %s the source's" % ("equals" if a == b else "DIFFERS FROM"))
            return seconds, a == b

        def dd_write():
            out = os.path.join(target_folder, "dd.img")
            seconds = dd(["if=" + source, "of=" + out, "bs=4M", "oflag=direct", "conv=fsync"])
            os.remove(out)
            return seconds

        def limit_readings(files, streams, from_source=None):
            """LIMIT_TIMES readings of writing files of the sizes of a pass's
            block files in the intake's layout (`streams` at a time, an fsync
            each); with from_source, also of reading its used bytes and of the
            read and the write started together, each in turns with the
            others, each from a disk out of the page cache: three lists of
            seconds (the last two empty without from_source)."""
            reads, writes, both = [], [], []
            sizes = [os.path.getsize(f) for f in files]
            scratch = os.path.join(repo, "limit.tmp")
            for _ in range(LIMIT_TIMES):
                if from_source:
                    uncache(from_source)
                    reads.append(read_used_direct(from_source)[0])
                writes.append(write_like_intake(sizes, scratch, streams))
                if from_source:
                    uncache(from_source)
                    both.append(read_and_write_at_once(from_source, sizes, scratch, streams))
            return reads, writes, both

        def write_limit_text(files, stored, streams, writes):
            return "write %d files of %d MiB, %d streams, an fsync each: %.2f s [%s]" % (
                len(files), stored // MiB, streams, median(writes), spread(writes))

        def cpu_per_gb(label):
            """The CPU seconds per GB read of each program in the pass just
            measured; md5sum and lz4 -1 of as many bytes of the source are
            measured once, after the first."""
            read = pass_bytes(stages.programs[1])
            if not floors:
                floors.update(zip(("tools", "bytes"), floor_cpu(source, read)))
            row = stages.rows[-1]
            cpu_lines.append((label, read, [(p.name, row[p.name][0] / (read / 1e9)) for p in stages.programs]))

        def first_pass(job, label):
            image, first_s, files, stored = protection_pass(job, label)
            cpu_per_gb(label)
            dd_stored_s = dd_stored(files, repo)
            figures.append((label, first_s, "dd oflag=dsync of its %d MiB stored" % (stored // MiB), dd_stored_s,
                            dd_stored_s / first_s, ""))
            # The pass's limit. With the source in memory, reading it costs
            # next to nothing: the limit is writing what the pass stored, in
            # the intake's own layout. On a shared machine one reading swings
            # by 2x from run to run: it is taken LIMIT_TIMES times and the
            # median counts. Without the memory device the source shares the
            # disk: the limit is the slower of that read and the write, apart.
            reads, writes, _ = limit_readings(files, job.streams, None if memory else disk_source)
            if memory:
                write_s = median(writes)
                figures.append((label, first_s, "limit: " + write_limit_text(files, stored, job.streams, writes),
                                write_s, write_s / first_s, ">= 0.80"))
            else:
                read_s, write_s = median(reads), median(writes)
                figures.append((label, first_s, "limit: max(read %d MiB used, O_DIRECT: %.2f s [%s]; %s)"
                                % (used // MiB, read_s, spread(reads),
                                   write_limit_text(files, stored, job.streams, writes)),
                                max(read_s, write_s), max(read_s, write_s) / first_s, ">= 0.80"))
            # qemu-img's reading swings as much as the write-back's from one
            # instant to the next: it is taken LIMIT_TIMES times in turns
            # with the write-back and dd, and the median counts.
            qemu = []

            def qemu_reading():
                uncache(source)
                qemu.append(qemu_img_write(source, target_folder))
            qemu_reading()
            wb_s, held = write_back(job, image, "write-back, " + label)
            qemu_reading()
            dd_write_s = dd_write()
            figures.append(("write-back, " + label, wb_s, "dd oflag=direct conv=fsync of the source", dd_write_s,
                            dd_write_s / wb_s, ""))
            while len(qemu) < LIMIT_TIMES:
                qemu_reading()
            qemu_s = median(qemu)
            figures.append(("write-back, " + label, wb_s, "qemu-img convert -O raw -t none of the source [%s]"
                            % spread(qemu), qemu_s, qemu_s / wb_s, ">= 1.00"))
            return first_s, held

        def first_pass_alone(label, place, workers, journal):
            """A first pass of a job of its own, measured and removed again:
            with the source on the shared disk against the read and the
            write at once, or with more workers against the write with as
            many streams."""
            start_client(place, journal)
            job = Job(0, workers)
            image, s, files, stored = protection_pass(job, label)
            reads, writes, both = limit_readings(files, job.streams, disk_source if place == "disk" else None)
            if place == "disk":
                both_s = median(both)
                figures.append((label, s, "the same read and write at once, on the one disk they share: %.2f s [%s]"
                                % (both_s, spread(both)), both_s, both_s / s, ""))
            else:
                write_s = median(writes)
                figures.append((label, s, "limit: " + write_limit_text(files, stored, job.streams, writes), write_s,
                                write_s / s, ""))
            remove_image_files(repo, image)

        def incremental(job, label, first_s, seed, journal):
            nonlocal ok
            changed = change(source, runs, used // 100, seed)
            if journal:
                run([journal_control, "record", running[0].machine_root])
            say("%d MiB changed in 64 KiB pieces%s" % (changed // MiB, "; the journal driver recorded them"
                                                       if journal else ""))
            image, s, files, stored = protection_pass(job, label)
            figures.append((label, s, "the first pass", first_s, s / first_s, "<= 0.10" if journal else "<= 1.00"))
            wb_s, held = write_back(job, image, "write-back, " + label)
            ok &= held
            figures.append(("write-back, " + label, wb_s, "(the changes only)", 0, 0, ""))

        for journal in (False, True):
            suffix = ", journal on" if journal else ""
            # With the driver, which the client finds when it starts: a new
            # job (its block size follows the driver), whose next pass reads
            # what the journal recorded; without it, the next pass reads the
            # whole disk and sends what its sums tell changed.
            if memory:
                first_pass_alone("first pass, source on the disk" + suffix, "disk", default_workers, journal)
            first_pass_alone("first pass, 8 workers" + suffix, "memory", 8, journal)
            start_client("memory", journal)
            job = Job(1 if journal else 0)
            first_s, held = first_pass(job, "first pass" + suffix)
            ok &= held
            incremental(job, "incremental, journal" if journal else "incremental, no journal", first_s,
                        2 if journal else 1, journal)

        stages.print()
        say("\nFigures, data shape %s, load %s (ratio: baseline time / figure's time for paces, figure's time /"
            " baseline for the passes):" % (shape, " ".join(open("/proc/loadavg").read().split()[:3])))
        say("  %-36s %7s  %-40s %7s %6s  %s" % ("figure", "s", "baseline", "s", "ratio", "target"))
        for name, s, base, bs, ratio, aim in figures:
            if bs:
                say("  %-36s %7.2f  %-40s %7.2f %6.2f  %s" % (name, s, base, bs, ratio, aim))
            else:
                say("  %-36s %7.2f  %s" % (name, s, base))
        for place, seconds in read_dd.items():
            say("  source read on the %s: dd iflag=direct %.2f s, %.0f MB/s" % (place, seconds, size / seconds / 1e6))
        if floors:
            tools = floors["tools"]
            floor = sum(per_gb for per_gb, _, _ in tools.values())
            say("\nCPU s per GB a pass read, beside %s of the source's data and zeros, %d MB"
                % (" and ".join(tools), floors["bytes"] // 1000000))
            for name, (per_gb, readings, user) in tools.items():
                say("  %-36s %6.2f  [%s], of it user %.2f" % (name, per_gb, " ".join("%.2f" % r for r in readings),
                                                               user))
            say("  %-36s %6.2f" % ("floor (their sum)", floor))
            for label, read, programs in cpu_lines:
                together = sum(per_gb for _, per_gb in programs)
                say("  %-36s %s; together %.2f, %.2f of the floor  (target <= 1.50; %d MB read)"
                    % (label, ", ".join("%s %.2f" % p for p in programs), together, together / floor,
                       read // 1000000))
        say("Target equal to the source after every write-back: %s" % ("yes" if ok else "NO"))
    except Exception as e:
        say("FAILED: %s" % e)
        for p in [server] + list(clients.values()):
            log = os.path.join(p.folder, "output.txt")
            if os.path.exists(log):
                say("--- %s output (last lines)" % p.folder)
                with open(log, errors="replace") as f:
                    say("".join(f.readlines()[-30:]))
        ok = False
    finally:
        if transport:
            transport.close()
        if running[0]:
            running[0].stop()
        server.stop()
        console.stop()
        # On the bench's own XFS a named folder goes with the XFS at the end
        # anyway, and the XFS holds one shape's folder at a time.
        if ok and not args.keep and (args.xfs or not args.folder):
            shutil.rmtree(folder, ignore_errors=True)
        else:
            say("The folder %s stays for a look." % folder)
        # The memory device holds one shape's source at a time.
        if memory_folder:
            shutil.rmtree(memory_folder, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())

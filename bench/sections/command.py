"""The `wexo` command, each run a fresh process, against the same work done by
hand in Python (open().read(), the call, open(..., "wb").write()) and against
Debian's `lz4` command (same liblz4) on a 256 MiB file, half text and half
random; --threads 2 against --threads 1; info against a loop of os.stat (and beside
it a bare loop of the footer's system calls, the floor of any Python reader);
start-up against `import wexo_engine`; the peak memory of decoding a 1 GiB container;
files per second for 100,000 files of 4 KiB on --cluster local and --threads; and
SFTP uploads and downloads of 20 MiB against paramiko's own putfo and getfo
(sftp_transfer.py), on the tests' sshd on loopback.

Within a round every contender of a cell runs once, in an order that rotates
from round to round; a ratio is the median of the per-round ratios of wall
times (lower is better for ours)."""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from corpora import stdlib_text
from goals import Goal
from harness import BUILD_DIR, MiB, REPO, Cell, child_env

BIG = 256 * MiB
HAND = {
    "encode": "d = open(a, 'rb').read(); open(b, 'wb').write(w.encode(d, 1))",
    "decode": "d = open(a, 'rb').read(); open(b, 'wb').write(w.decode(d))",
    "test": "d = open(a, 'rb').read(); w.decode(d)",
}

# The least a Python program that reads footers must do, printing nothing: the
# four system calls per file that `info` makes, in a bare loop. Shown beside the
# stat loop, it says how much of the info goal any implementation can reach.
FOOTER_LOOP = """import os, sys
for e in os.scandir(sys.argv[1]):
    fd = os.open(e.path, os.O_RDONLY)
    os.lseek(fd, -20, os.SEEK_END); os.read(fd, 20); os.close(fd)"""

GOALS = [
    Goal("wexo encode/decode/test of 256 MiB / the same by hand in Python (time)",
         {"section": "command", "vs": "hand"}, "wexo", "by hand", "<= 1.1", by="op", detail=True),
    Goal("wexo encode/decode/test of 256 MiB / lz4 -1 -T1, -d, -t (time)",
         {"section": "command", "vs": "lz4"}, "wexo", "lz4", "<= 1.0", by="op", detail=True),
    Goal("wexo test -r of 64 x 4 MiB: --threads 1 / --threads 2 (time)",
         {"section": "command", "op": "threads"}, "threads 1", "threads 2", ">= 1.7", detail=True),
    Goal("wexo info of 10,000 containers / a loop of os.stat (time)",
         {"section": "command", "op": "info"}, "wexo info", "stat loop", "<= 1.5", detail=True),
    Goal("wexo --version, wexo info of one file / python -c 'import wexo_engine' (time)",
         {"section": "command", "op": "start-up"}, "wexo", "import", "<= 2", by="what", detail=True),
    Goal("wexo decode of a 1 GiB container: peak RSS / original size",
         {"section": "command", "op": "peak"}, "wexo decode", "original", "<= 1.1", detail=True),
    Goal("100,000 files of 4 KiB: --cluster local / --threads (time)",
         {"section": "command", "op": "small files"}, "cluster", "threads", "<= 2", detail=True),
    Goal("SFTP upload and download of 20 MiB on loopback: the command's store / paramiko putfo, getfo (time)",
         {"section": "command", "op": ("sftp upload", "sftp download")}, "wexo", "paramiko", "<= 1.11",
         by="op", detail=True),
]


class TimeCell(Cell):
    def __init__(self, labels, times, unit_note=""):
        self.labels = labels
        self.times = times  # seconds by contender, one per round
        self.unit_note = unit_note

    @property
    def name(self):
        return " ".join(str(self.labels[k]) for k in ("op", "what", "vs") if k in self.labels)

    def ratio(self, ours, against):
        if ours not in self.times or against not in self.times:
            return None
        return statistics.median(o / a for o, a in zip(self.times[ours], self.times[against]))

    def detail(self, ours, against):
        return (f"{ours} {statistics.median(self.times[ours]) * 1e3:.0f} ms, "
                f"{against} {statistics.median(self.times[against]) * 1e3:.0f} ms{self.unit_note}")


class PeakCell(Cell):
    labels = {"section": "command", "op": "peak"}

    def __init__(self, peaks, original):
        self.peaks, self.original = peaks, original

    def ratio(self, ours, against):
        return statistics.median(self.peaks) / self.original if ours == "wexo decode" else None

    def detail(self, ours, against):
        return f"peak RSS {statistics.median(self.peaks) / MiB:.0f} MiB for {self.original / MiB:.0f} MiB out"


def env():
    # The build's tree holds the package (its files linked in) beside its
    # native module, and the module.
    return child_env()


def timed(command, cpu=None, **kwargs):
    """Wall time of the command; on processor `cpu` alone when one is given."""
    pin = None if cpu is None else lambda: os.sched_setaffinity(0, {cpu})
    start = time.perf_counter()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env(),
                   preexec_fn=pin, **kwargs)
    return time.perf_counter() - start


def rounds_of(contenders, rounds, before=None, pinned=False):
    """{name: [seconds]}: each contender once a round, in rotating order. With
    `pinned`, the commands of a round run on one processor, the rounds taking
    the processors in turn: one vCPU of the development VM runs the same
    single-threaded work up to 1.5 times as fast as the other."""
    times = {name: [] for name in contenders}
    names = list(contenders)
    cpus = sorted(os.sched_getaffinity(0))
    for r in range(rounds):
        shift = r % len(names)
        for name in names[shift:] + names[:shift]:
            if before:
                before()
            times[name].append(timed(contenders[name], cpus[r % len(cpus)] if pinned else None))
    return times


def emptied(directory):
    """A `before` for rounds_of: each contender writes its output anew, as a
    user's run writes a new file. Replacing the last round's 256 MiB output
    made the times depend on who wrote it: a rename over a file makes ext4
    allocate the new file's blocks at once, and freeing an allocated file's
    blocks sends discards to the VM's disk (the file system is mounted with
    `discard`), while a file truncated before it was written back frees none.
    The command, which renames, took 0.34 to 0.88 s to decode the file where
    by hand, which truncates, took 0.33; with the outputs removed first, 0.29
    against 0.28, run after run."""
    def empty():
        shutil.rmtree(directory, ignore_errors=True)
        os.makedirs(directory)
        # The last run's write-back and the discards of the files just
        # removed finish before the next run, not during it.
        os.sync()
    return empty


def peak_rss(command):
    """The child's peak resident set in bytes (ru_maxrss of its wait4)."""
    process = subprocess.Popen(command, env=env(), stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    assert process.returncode == 0, command
    return usage.ru_maxrss * 1024


def half_text_half_random(size):
    return stdlib_text(size // 2) + os.urandom(size - size // 2)


def breakdown(path, out):
    """Where the by-hand time of encode goes, in one fresh process: start-up,
    read (of which page population), the call, the write."""
    code = f"""
import time, os
t0 = time.perf_counter(); import wexo_engine as w; t1 = time.perf_counter()
d = open({path!r}, 'rb').read(); t2 = time.perf_counter()
buf = bytearray(len(d)); buf[:] = d; t3 = time.perf_counter()
with open({path!r}, 'rb', buffering=0) as f: f.readinto(buf)
t4 = time.perf_counter()
e = w.encode(d, 1); t5 = time.perf_counter()
open({out!r}, 'wb').write(e); t6 = time.perf_counter()
w.decode(e); t7 = time.perf_counter()
print(t1 - t0, t2 - t1, t4 - t3, t5 - t4, t6 - t5, t7 - t6)
"""
    results = []
    for _ in range(3):
        start = time.perf_counter()
        out_text = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True,
                                  env=env()).stdout
        total = time.perf_counter() - start
        results.append([total, *map(float, out_text.split())])
    return [statistics.median(column) for column in zip(*results)]


def run(context):
    print("command: fresh processes ...", file=sys.stderr, flush=True)
    rounds = 3 if context.quick else 7
    work = tempfile.mkdtemp(dir=BUILD_DIR, prefix="command-")
    python = sys.executable
    wexo = [python, "-m", "wexo"]
    lz4 = shutil.which("lz4")
    cells = []
    try:
        big = os.path.join(work, "big")
        with open(big, "wb") as f:
            f.write(half_text_half_random(BIG))
        subprocess.run([*wexo, "encode", "--type", "lz4", "-q", "-f", big], check=True, env=env())
        if lz4:
            subprocess.run([lz4, "-1", "-T1", "-q", "-f", big, big + ".lz4"], check=True)
        o = os.path.join(work, "o")
        os.makedirs(o, exist_ok=True)
        hand = [python, "-c", "import sys, wexo_engine as w; a, b = sys.argv[1:3]; "]
        for op in ("encode", "decode", "test"):
            source = big if op == "encode" else big + ".wexo"
            ours = {"encode": [*wexo, "encode", "--type", "lz4", "-q", "-f", "-o", o, big],
                    "decode": [*wexo, "decode", "-q", "-f", "-o", o, source],
                    "test": [*wexo, "test", "-q", source]}[op]
            contenders = {"wexo": ours, "by hand": [*hand[:2], hand[2] + HAND[op], source,
                                                     os.path.join(o, "hand")]}
            if lz4:
                contenders["lz4"] = {"encode": [lz4, "-1", "-T1", "-q", "-f", big, os.path.join(o, "big.lz4")],
                                     "decode": [lz4, "-d", "-q", "-f", big + ".lz4", os.path.join(o, "lz4out")],
                                     "test": [lz4, "-t", "-q", big + ".lz4"]}[op]
            times = rounds_of(contenders, rounds, before=emptied(o))
            for vs in ("hand", "lz4"):
                cells.append(TimeCell({"section": "command", "op": op, "vs": vs}, times))
        parts = breakdown(big, os.path.join(o, "breakdown"))
        print("command: by-hand encode of 256 MiB, where the time goes (ms, medians of 3 processes): "
              + ", ".join(f"{name} {seconds * 1e3:.0f}" for name, seconds in zip(
                  ("whole process", "import wexo_engine", "read into new bytes", "read into touched buffer",
                   "encode LZ4", "write", "decode"), parts)))

        # --threads 2 against --threads 1: 64 files of 4 MiB cut from the big file.
        many = os.path.join(work, "many")
        os.makedirs(many)
        with open(big, "rb") as f:
            for i in range(64):
                with open(os.path.join(many, f"f{i:02d}"), "wb") as g:
                    f.seek((i * 4 * MiB + i * 4099) % (BIG - 4 * MiB))
                    g.write(f.read(4 * MiB))
        subprocess.run([*wexo, "encode", "--type", "lz4", "-q", "-r", "-o", many + ".wexo", many], check=True, env=env())
        times = rounds_of({"threads 1": [*wexo, "test", "-q", "-T", "1", "-r", many + ".wexo"],
                           "threads 2": [*wexo, "test", "-q", "-T", "2", "-r", many + ".wexo"]}, rounds)
        cells.append(TimeCell({"section": "command", "op": "threads"}, times))

        # info of 10,000 small containers against a stat loop over the same files.
        small = os.path.join(work, "small")
        os.makedirs(small)
        import wexo_engine
        for i in range(10_000):
            with open(os.path.join(small, f"c{i:05d}.wexo"), "wb") as f:
                f.write(wexo_engine.encode(b"small container %d " % i * 10, 1))
        stat_loop = [python, "-c", "import os, sys\nfor e in os.scandir(sys.argv[1]): os.stat(e.path)", small]
        # Not pinned: the command splits a directory this large between
        # processes, and its one-process run is timed beside it.
        times = rounds_of({"wexo info": [*wexo, "info", "-r", small], "wexo info --processes 1": [*wexo, "info", "--processes", "1", "-r", small],
                           "stat loop": stat_loop, "footer loop": [python, "-c", FOOTER_LOOP, small]}, rounds)
        cells.append(TimeCell({"section": "command", "op": "info"}, times))

        # Start-up.
        one = os.path.join(small, "c00000.wexo")
        times = rounds_of({"import": [python, "-c", "import wexo_engine"],
                           "version": [*wexo, "--version"], "info": [*wexo, "info", one]}, rounds * 3, pinned=True)
        for what in ("version", "info"):
            cells.append(TimeCell({"section": "command", "op": "start-up", "what": what},
                                  {"wexo": times[what], "import": times["import"]}))

        # Peak memory of decoding a 1 GiB container (of the big file's content, four times).
        shutil.rmtree(o)
        os.makedirs(o)
        gib = os.path.join(work, "gib")
        with open(big, "rb") as f:
            content = f.read()
        with open(gib, "wb") as f:
            for _ in range(4):
                f.write(content)
        del content
        subprocess.run([*wexo, "encode", "--type", "lz4", "-q", "-f", gib], check=True, env=env())
        os.unlink(gib)
        peaks = [peak_rss([*wexo, "decode", "-q", "-f", "-o", o, gib + ".wexo"]) for _ in range(3)]
        cells.append(PeakCell(peaks, 4 * BIG))
        shutil.rmtree(o)

        # 100,000 files of 4 KiB: --cluster local against --threads.
        tiny = os.path.join(work, "tiny")
        for d in range(100):
            os.makedirs(os.path.join(tiny, f"d{d:02d}"))
            for i in range(1000):
                with open(os.path.join(tiny, f"d{d:02d}", f"f{i:03d}"), "wb") as f:
                    f.write(os.urandom(2048) + b"x" * 2048)
        out = os.path.join(work, "tiny-out")
        contenders = {"threads": [*wexo, "encode", "--type", "lz4", "-q", "-r", "-o", out, tiny],
                      "cluster": [*wexo, "encode", "--type", "lz4", "-q", "-r", "-o", out, tiny, "--cluster", "local"]}
        times = rounds_of(contenders, 1 if context.quick else 3, before=lambda: shutil.rmtree(out, True))
        cells.append(TimeCell({"section": "command", "op": "small files"}, times,
                              unit_note=f" for 100,000 files (files/s: threads {1e5 / statistics.median(times['threads']):.0f}"
                                        f", cluster {1e5 / statistics.median(times['cluster']):.0f})"))

        # SFTP transfers against paramiko's putfo and getfo (sftp_transfer.py).
        import sftp_transfer
        try:
            cells.extend(sftp_transfer.cells(rounds, 20 * MiB, TimeCell, env()))
        except (FileNotFoundError, ImportError) as e:
            print(f"command: SFTP transfers skipped ({e})", file=sys.stderr, flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return cells


def report(cells):
    print()
    print("COMMAND (medians of wall times, fresh processes)")
    for cell in cells:
        if isinstance(cell, TimeCell):
            print(f"  {cell.name:<24} " + ", ".join(f"{k} {statistics.median(v) * 1e3:.0f} ms"
                                                   for k, v in cell.times.items()))
        else:
            print(f"  decode 1 GiB peak RSS    {cell.detail('wexo decode', 'original')}")
    # What the module's API and the machine allow, measured in the same rounds:
    # by hand is the whole-buffer work with nothing of the command's, and the
    # footer loop the system calls of info with nothing of Python's output.
    floors = []
    for cell in cells:
        if not isinstance(cell, TimeCell):
            continue
        if cell.labels.get("vs") == "lz4" and "lz4" in cell.times:
            floors.append(f"{cell.labels['op']} by hand / lz4 {cell.ratio('by hand', 'lz4'):.2f}")
        elif cell.labels.get("op") == "info":
            floors.append(f"footer loop / stat loop {cell.ratio('footer loop', 'stat loop'):.2f}, "
                          f"info --processes 1 / stat loop {cell.ratio('wexo info --processes 1', 'stat loop'):.2f}")
    if floors:
        print("  floors, not goals: " + ", ".join(floors))

"""Codecs in data stacks: Zarr chunks encoded and decoded through the package's
codecs (wexo.codecs, LZ4 fast, comp_type=1) against numcodecs' LZ4 (the same
liblz4 compressor, no checksum) and Zarr's default compressor, Zstd at level 0,
on the same chunks in the same run.

The chunks: a float32 field (a daily cycle, a trend and sensor noise, rounded to
tenths) of 256 KiB, 1 MiB and 4 MiB. Two levels:
1. numcodecs: `codec.encode(array)`, `codec.decode(container)` and
   `codec.decode(container, out=array)`, on one thread: what a Zarr format 2
   array or any numcodecs user calls.
2. Zarr: the format 3 codecs' `_encode_single` and `_decode_single` on batches of
   8 chunks gathered on an event loop whose default executor has 1 or 2
   threads: they run in `asyncio.to_thread`, as Zarr's pipeline runs them.

Every contender runs in fresh processes of its own (codec_child.py): one per
contender and round, the contenders taking turns in an order
that rotates from round to round. In its process each figure is the median of
three timed loops of calls. A ratio is the median over the rounds of the ratios
of that round. Our process also times the part of our decode into `out` that
is not Python: the native module's decode into `out` alone. Two more processes
per round repeat the Zarr-level calls of ours and of LZ4 with glibc keeping
freed memory (GLIBC_TUNABLES): in a worker thread's arena glibc hands a freed
chunk-sized result back to the kernel at once, and the next one is faulted in
page by page, which is most of the Zarr-level time here. And once per round
each contender's Zarr-level calls run in one forked process against two at once
(codec_child.py's `processes`): the 2-thread speedup is judged against that
2-process one, since two processes on this 2-vCPU VM reach only 1.5 to 2 times
one.
"""
import json
import os
import statistics
import subprocess
import sys

from goals import Goal
from harness import REPO, Cell, MiB, child_env, size_label

CHILD = os.path.join(REPO, "bench", "codec_child.py")
CONTENDERS = ("wexo", "lz4", "zstd")
NAMES = {"wexo": "wexo (LZ4)", "lz4": "numcodecs LZ4", "zstd": "Zstd 0"}
# The Zarr-level calls again, ours and LZ4's, with glibc told to keep freed
# memory rather than hand it back to the kernel at once (which a worker
# thread's arena does with each freed chunk-sized result, so that the next
# result's pages are faulted in anew): where the Zarr-level time goes.
KEEPING = {"wexo kept": "wexo", "lz4 kept": "lz4"}
KEEP_MEMORY = "glibc.malloc.trim_threshold=268435456:glibc.malloc.mmap_threshold=33554432"
# As in codec_child.py.
CHUNK_SIZES = (256 * 1024, MiB, 4 * MiB)
BATCH = 8
# The module lets the interpreter go from 128 KiB of result for an LZ4 block
# that it decompresses (these chunks halve, so none is a block of literals
# copied out) and from 16 KiB of input for a compression
# (src/python/interpreter_release.h).
DETACH_DECODE_FROM = 128 * 1024
CALLS = [("numcodecs", "encode", 1), ("numcodecs", "decode", 1), ("numcodecs", "decode into out", 1),
         ("zarr", "encode", 1), ("zarr", "encode", 2), ("zarr", "decode", 1), ("zarr", "decode", 2)]

GOALS = [
    Goal("codec decode into out / numcodecs LZ4 decode into out",
         {"section": "codecs", "level": "numcodecs", "call": "decode into out"}, "wexo", "lz4", ">= 1.0",
         by="size"),
    Goal("codec decode without out / numcodecs LZ4 decode",
         {"section": "codecs", "level": "numcodecs", "call": "decode"}, "wexo", "lz4", ">= 0.95", by="size",
         misses=True),
    # Through Zarr the call runs in a worker thread, whose glibc arena hands
    # each freed chunk-sized result back to the kernel: most of the time is the
    # next result's pages faulted in, for either codec, and it varies from run
    # to run by more than the codecs differ.
    Goal("the same through Zarr on 1 thread",
         {"section": "codecs", "level": "zarr", "call": "decode", "threads": 1}, "wexo", "lz4", ">= 1.0",
         by="size", misses=True),
    Goal("Zarr codec on 2 threads / 1 thread, where the calls let go",
         {"section": "codecs", "kind": "speedup", "contender": "wexo", "detached": True},
         "2 threads", "1 thread", ">= 1.7", misses=True),
    # Two processes reach 1.5 to 2 times one on the development VM: the
    # thread figure is judged against what the machine gives processes.
    Goal("Zarr codec: 2-thread speedup / 2-process speedup, where the calls let go",
         {"section": "codecs", "kind": "speedup", "contender": "wexo", "detached": True},
         "threads", "processes", ">= 0.9", misses=True),
]


class CodecCell(Cell):
    """One call on one chunk size: nanoseconds per chunk of each contender, one
    figure per round."""

    def __init__(self, level, call, threads, chunk, ns):
        self.labels = {"section": "codecs", "kind": "speed", "level": level, "call": call, "threads": threads,
                       "size": chunk}
        self.ns = ns

    @property
    def name(self):
        return f"{size_label(self.labels['size'])} {self.labels['level']} {self.labels['call']}" + (
            f" {self.labels['threads']} threads" if self.labels["level"] == "zarr" else "")

    def ratio(self, ours, against):
        if ours not in self.ns or against not in self.ns:
            return None
        return statistics.median(a / o for o, a in zip(self.ns[ours], self.ns[against]))

    def mb_s(self, contender):
        return statistics.median(self.labels["size"] * 1e3 / t for t in self.ns[contender])


class SpeedupCell(Cell):
    """A contender's Zarr-level call on 2 threads against 1, per round, and (for
    the contenders timed so) the same calls in 2 processes against 1."""

    def __init__(self, contender, call, chunk, one, two, processes=None):
        detached = call == "encode" or chunk >= DETACH_DECODE_FROM
        self.labels = {"section": "codecs", "kind": "speedup", "contender": contender, "call": call,
                       "size": chunk, "detached": detached}
        self.speedups = [o / t for o, t in zip(one, two)]
        self.process_speedups = processes

    @property
    def name(self):
        return f"{size_label(self.labels['size'])} {self.labels['call']}"

    def ratio(self, ours, against):
        if (ours, against) == ("2 threads", "1 thread"):
            return statistics.median(self.speedups)
        if (ours, against) == ("2 processes", "1 process") and self.process_speedups:
            return statistics.median(self.process_speedups)
        if (ours, against) == ("threads", "processes") and self.process_speedups:
            return statistics.median(t / p for t, p in zip(self.speedups, self.process_speedups))
        return None


def run(context):
    print("codecs: numcodecs and Zarr codecs, a fresh process per contender and round ...",
          file=sys.stderr, flush=True)
    env = child_env()  # the build's tree holds the package and its native module
    # Each child times 27 figures; five rounds keep the section to minutes.
    rounds = 3 if context.quick else 5
    target_ms = 25 if context.quick else 60
    keep_env = dict(env, GLIBC_TUNABLES=KEEP_MEMORY)
    # Other work on a 2-core machine takes a core from the 2-thread figures:
    # the load is printed with them.
    load = [os.getloadavg()[0]]
    everyone = CONTENDERS + tuple(KEEPING)
    results = {c: [] for c in everyone}
    in_processes = {c: [] for c in CONTENDERS}
    for r in range(rounds):
        order = everyone[r % len(everyone):] + everyone[:r % len(everyone)]
        for contender in order:
            if contender in KEEPING:
                command, child_env_ = [KEEPING[contender], str(target_ms), "zarr-only"], keep_env
            else:
                command, child_env_ = [contender, str(target_ms)], env
            out = subprocess.run([sys.executable, CHILD, *command], env=child_env_, capture_output=True,
                                 text=True, cwd="/")
            if out.returncode:
                raise RuntimeError(f"codecs bench child {contender} failed:\n{out.stderr}")
            results[contender].append(json.loads(out.stdout))
        for contender in order:
            if contender not in KEEPING:
                out = subprocess.run([sys.executable, CHILD, contender, str(10 * target_ms), "processes"], env=env,
                                     capture_output=True, text=True, cwd="/")
                if out.returncode:
                    raise RuntimeError(f"codecs bench child {contender} processes failed:\n{out.stderr}")
                in_processes[contender].append(json.loads(out.stdout))
        print(f"  round {r + 1}/{rounds} done", file=sys.stderr, flush=True)
        load.append(os.getloadavg()[0])
    cells = []
    for chunk in CHUNK_SIZES:
        for level, call, threads in CALLS:
            key = f"{chunk} {level} {call} {threads}"
            cells.append(CodecCell(level, call, threads, chunk,
                                   {c: [round_[key] for round_ in results[c]] for c in everyone
                                    if key in results[c][0]}))
        for contender in everyone:
            for call in ("encode", "decode"):
                one = [round_[f"{chunk} zarr {call} 1"] for round_ in results[contender]]
                two = [round_[f"{chunk} zarr {call} 2"] for round_ in results[contender]]
                processes = [round_[f"{chunk} zarr {call} processes"] for round_ in in_processes.get(contender, [])]
                cells.append(SpeedupCell(contender, call, chunk, one, two, processes or None))
    cells.append(PartsCell(results, load))
    return cells


class PartsCell(Cell):
    """Where our decode into out spends its time, and the sizes each codec stores:
    shown, not judged."""
    labels = {"section": "codecs", "kind": "parts"}

    def __init__(self, results, load):
        self.results = results
        self.load = load  # the 1-minute load average before the rounds and after each

    def median(self, contender, key):
        return statistics.median(round_[key] for round_ in self.results[contender])


def report(cells):
    speed = [c for c in cells if c.labels.get("kind") == "speed"]
    speedups = [c for c in cells if c.labels.get("kind") == "speedup"]
    (parts,) = [c for c in cells if c.labels.get("kind") == "parts"]
    print(f"\nCodecs: MB/s of content per chunk (medians; ratios: medians of the rounds' ratios); load average "
          f"{' '.join(f'{x:.1f}' for x in parts.load)} on {os.cpu_count()} CPUs during the rounds")
    print(f"  {'chunk':>8s} {'call':34s} " + " ".join(f"{NAMES[c]:>14s}" for c in CONTENDERS)
          + f" {'wexo/LZ4':>9s} {'wexo/Zstd':>9s}")
    for c in speed:
        call = f"{c.labels['level']} {c.labels['call']}" + (
            f", {c.labels['threads']} thread{'s' if c.labels['threads'] > 1 else ''}"
            if c.labels["level"] == "zarr" else "")
        print(f"  {size_label(c.labels['size']):>8s} {call:34s} "
              + " ".join(f"{c.mb_s(k):14.0f}" for k in CONTENDERS)
              + f" {c.ratio('wexo', 'lz4'):9.2f} {c.ratio('wexo', 'zstd'):9.2f}")
    print("Zarr codecs on 2 threads / 1 thread (asyncio.to_thread, batches of 8 chunks)")
    everyone = CONTENDERS + tuple(KEEPING)
    print(f"  {'chunk':>8s} {'call':7s} " + " ".join(f"{NAMES.get(c, c):>14s}" for c in everyone)
          + "  ours let go")
    for chunk in CHUNK_SIZES:
        for call in ("encode", "decode"):
            row = {c.labels["contender"]: c for c in speedups
                   if c.labels["size"] == chunk and c.labels["call"] == call}
            print(f"  {size_label(chunk):>8s} {call:7s} "
                  + " ".join(f"{row[k].ratio('2 threads', '1 thread'):14.2f}" for k in everyone)
                  + f"  {'yes' if row['wexo'].labels['detached'] else 'no (the module keeps the lock)'}")
    print("The same calls in 2 processes / 1 process (each with its own event loop and one worker thread),")
    print("and the 2-thread speedup over the 2-process one")
    print(f"  {'chunk':>8s} {'call':7s} " + " ".join(f"{NAMES[c]:>14s}" for c in CONTENDERS)
          + " " + " ".join(f"{'thr/proc ' + c:>14s}" for c in CONTENDERS))
    for chunk in CHUNK_SIZES:
        for call in ("encode", "decode"):
            row = {c.labels["contender"]: c for c in speedups
                   if c.labels["size"] == chunk and c.labels["call"] == call}
            print(f"  {size_label(chunk):>8s} {call:7s} "
                  + " ".join(f"{row[k].ratio('2 processes', '1 process'):14.2f}" for k in CONTENDERS) + " "
                  + " ".join(f"{row[k].ratio('threads', 'processes'):14.2f}" for k in CONTENDERS))
    print(f"Zarr level with glibc keeping freed memory ({KEEP_MEMORY}): MB/s")
    print(f"  {'chunk':>8s} {'call':34s} " + " ".join(f"{k:>14s}" for k in KEEPING) + f" {'ratio':>9s}")
    for c in speed:
        if c.labels["level"] == "zarr":
            call = f"zarr {c.labels['call']}, {c.labels['threads']} thread{'s' if c.labels['threads'] > 1 else ''}"
            print(f"  {size_label(c.labels['size']):>8s} {call:34s} "
                  + " ".join(f"{c.mb_s(k):14.0f}" for k in KEEPING) + f" {c.ratio('wexo kept', 'lz4 kept'):9.2f}")
    print("Where our decode into out goes, per chunk (us; medians of the rounds), from numcodecs LZ4's:")
    print("  LZ4 into out, + CRC and checks (the native module's decode into out alone),")
    print("  + the Python around it (our codec's call); and the bytes each stores")
    print(f"  {'chunk':>8s} {'LZ4 out':>8s} {'+CRC':>8s} {'+Python':>8s}"
          f" {'= ours':>8s} {'stored: wexo':>13s} {'LZ4':>9s} {'Zstd':>9s}")
    for chunk in CHUNK_SIZES:
        lz4_out = parts.median("lz4", f"{chunk} numcodecs decode into out 1") / 1e3
        native = parts.median("wexo", f"{chunk} part native decode into out") / 1e3
        ours = parts.median("wexo", f"{chunk} numcodecs decode into out 1") / 1e3
        sizes = [int(parts.median(c, f"{chunk} stored bytes")) for c in CONTENDERS]
        print(f"  {size_label(chunk):>8s} {lz4_out:8.0f} {native - lz4_out:+8.0f} {ours - native:+8.0f}"
              f" {ours:8.0f} {sizes[0]:13,d} {sizes[1]:9,d} {sizes[2]:9,d}")


def goal_note(cells):
    return f"codecs: chunks of {', '.join(size_label(s) for s in CHUNK_SIZES)}, a fresh process per contender"

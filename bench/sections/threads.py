"""Threads: how much of the process a large call leaves free, and how calls on
two threads scale, with CPython's zlib, python3-lz4 and python3-isal measured
the same way in the same run.

1. Other-thread worst gap. A ticker thread sleeps 1 ms in a loop and notes
   when it wakes; the main thread makes one large call. The longest stretch
   between two ticks that overlaps the call is the longest time the rest of
   the process could not run because of it (a call that never lets the
   interpreter go shows its whole length). The machine's own figure is
   measured beside it: the same ticker while the main thread sleeps as long
   as the call lasted (a VM's vCPUs are paused now and then, and over a long
   call that shows). The goal: at most 5 ms, or at most the figure of one of
   the call's peers or the machine's own, where that is larger. The stored
   decode has, beside zlib's and ISA-L's CRC of the same bytes (which only
   read), two peers that write as much new memory, detached: os.read of as
   many bytes from /dev/zero, the interpreter's own call that fills as many
   new pages, and a plain memmove of the payload into a new mapping through
   ctypes, the call's own work done the plain way. On a VM, writing memory
   fast on one vCPU can hold up the other for milliseconds (docs/benchmarks.md).
   Every figure is the median of seven rounds that take turns between the
   contenders, one call each per round.
2. Two threads against one. The same calls made by two threads at once,
   against one thread making both threads' calls one after the other; and the
   same pair of workloads in two forked processes against one, which is the
   ceiling this machine sets (its cores share caches and one memory bus). The
   goal: the thread speedup at least 0.9 of the process speedup, in every cell
   where the calls let the interpreter go (from 16 KiB to compress, from
   128 KiB to decompress, from 1 MiB to copy; the others are shown, not
   judged).
Both measure this machine only: its core count is printed with them.
"""
import ctypes
import mmap
import os
import statistics
import sys
import threading
import time
import zlib

from isal.isal_zlib import crc32 as isal_crc32

from forked import forked_seconds
from glue import lz4_block, lz4_compress_mode
from goals import Goal
from harness import MiB, TYPE_NAMES, Cell, size_label

SPEEDUP_SIZES = (64 * 1024, 256 * 1024, MiB, 16 * MiB)
GAP_LIMIT_MS = 5.0
# The sizes from which a call detaches (src/python/interpreter_release.h).
DETACH_COMPRESSION_FROM = 16 * 1024
DETACH_DECOMPRESSION_FROM = 128 * 1024
DETACH_COPY_FROM = MiB

GOALS = [
    Goal("other-thread worst gap during a large call / max(5 ms, a peer's gap, the machine's)",
         {"section": "threads", "kind": "gap"}, "ours", "limit", "<= 1", by="call", detail=True),
    Goal("2-thread speedup / 2-process speedup of the same calls, where they detach",
         {"section": "threads", "kind": "speedup", "detached": True}, "threads", "processes", ">= 0.9",
         misses=True),
]


def real_data(context, size):
    """The benchmark's real file (a shared library of the interpreter), repeated to `size`."""
    binary = dict(context.inputs)["binary"]
    return (binary * (size // len(binary) + 1))[:size]


class GapCell(Cell):
    def __init__(self, call, peer, ours_ms, peer_ms, machine_ms):
        self.labels = {"section": "threads", "kind": "gap", "call": call}
        # (call ms, gap ms) each; the machine's: the ticker's worst gap while
        # the main thread slept as long as our call lasted. A call's first row
        # holds our figures and also sees the peers shown on its further rows.
        self.peer, self.ours_ms, self.peer_ms, self.machine_ms = peer, ours_ms, peer_ms, machine_ms
        self.other_peers_ms = []

    @property
    def name(self):
        return self.labels["call"]

    def limit_ms(self):
        peers = [m[1] for m in [self.peer_ms, *self.other_peers_ms] if m]
        return max(GAP_LIMIT_MS, *peers, self.machine_ms[1] if self.machine_ms else 0.0)

    def ratio(self, ours, against):
        if (ours, against) != ("ours", "limit") or not self.ours_ms:
            return None  # a row that shows one more peer only
        return self.ours_ms[1] / self.limit_ms()

    def detail(self, ours, against):
        peer = f"{self.peer} {self.peer_ms[1]:.1f} ms" if self.peer_ms else f"{self.peer}: not measured"
        others = "".join(f", another peer {m[1]:.1f} ms" for m in self.other_peers_ms if m)
        return (f"gap {self.ours_ms[1]:.1f} ms in a {self.ours_ms[0]:.0f} ms call; {peer}{others}; "
                f"the machine {self.machine_ms[1]:.1f} ms")


class SpeedupCell(Cell):
    def __init__(self, size, comp_type, op, threads, processes):
        # The content is compressible, so an LZ4 decode decompresses rather
        # than copies a block of literals out.
        if comp_type == 0:
            detach_from = DETACH_COPY_FROM
        elif op == "decode":
            detach_from = DETACH_DECOMPRESSION_FROM
        else:
            detach_from = DETACH_COMPRESSION_FROM
        detached = size >= detach_from
        self.labels = {"section": "threads", "kind": "speedup", "size": size, "type": TYPE_NAMES[comp_type],
                       "op": op, "detached": detached}
        self.speedup = {"threads": threads, "processes": processes}

    @property
    def name(self):
        return f"{size_label(self.labels['size'])} {self.labels['type']} {self.labels['op']}"

    def ratio(self, ours, against):
        if ours not in self.speedup or against not in self.speedup:
            return None  # another section's goal, selecting by size, type and op
        return self.speedup[ours] / self.speedup[against]


# ---------------------------------------------------------------------------
# 1. Worst gap seen by another thread.

def worst_gap_ms(call):
    """Runs `call` once on this thread while a ticker sleeps 1 ms in a loop;
    returns (call ms, longest ticker stretch overlapping the call, ms)."""
    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.001)

    thread = threading.Thread(target=ticker)
    thread.start()
    time.sleep(0.02)  # the ticker is running
    start = time.perf_counter()
    result = call()
    end = time.perf_counter()
    time.sleep(0.02)  # the ticker ticks again after the call
    stop.set()
    thread.join()
    # Released only now: giving a large result's memory back to the system is
    # the caller's doing, after the call, and would show as the call's gap.
    del result
    gaps = [b - a for a, b in zip(ticks, ticks[1:]) if b > start and a < end]
    return (end - start) * 1e3, max(gaps) * 1e3


def gap_cells(w, context):
    quick = context.quick
    lz4_hc = lz4_compress_mode(2)
    data = real_data(context, 32 * MiB)
    lz4_blob = w.encode(data, w.COMP_LZ4)
    stored_content = bytes(256 * MiB) if not quick else bytes(64 * MiB)
    stored_blob = w.encode(stored_content, w.COMP_NONE)
    del stored_content
    zero_fd = os.open("/dev/zero", os.O_RDONLY)
    stored_size = len(stored_blob) - 20
    stored = f"NONE decode, {len(stored_blob) // MiB} MiB"
    # Each call of ours with its peers: (name, call) pairs.
    calls = [
        ("LZ4 HC encode, 32 MiB", lambda: w.encode(data, w.COMP_LZ4_HC),
         [("lz4.block.compress HC 9", lambda: lz4_hc(data)), ("zlib.compress 6", lambda: zlib.compress(data, 6))]),
        ("LZ4 decode, 32 MiB", lambda: w.decode(lz4_blob),
         [("lz4.block.decompress", lambda: lz4_block.decompress(lz4_blob[:-20], uncompressed_size=len(data)))]),
        (stored, lambda: w.decode(stored_blob),
         [("zlib.crc32", lambda: zlib.crc32(stored_blob)), ("isal crc32", lambda: isal_crc32(stored_blob)),
          ("os.read /dev/zero", lambda: os.read(zero_fd, stored_size)),
          ("memmove to new memory", lambda: copy_to_new_memory(stored_blob, stored_size))]),
    ]
    cells = []
    for what, ours, peers in calls:
        ours_ms, peers_ms, machine_ms = median_gaps(ours, [peer for _, peer in peers], 1 if quick else 7)
        judged = GapCell(what, peers[0][0], ours_ms, peers_ms[0], machine_ms)
        cells.append(judged)
        for (name, _), peer_ms in zip(peers[1:], peers_ms[1:]):
            cells.append(GapCell(what, name, None, peer_ms, None))
            judged.other_peers_ms.append(peer_ms)
    os.close(zero_fd)
    return cells


def copy_to_new_memory(source, size):
    """The stored decode's work without its CRC, done the plain way: one
    memmove of `size` bytes into a new anonymous mapping, detached (ctypes
    lets the interpreter go around a foreign call)."""
    target = mmap.mmap(-1, size)
    ctypes.memmove(ctypes.addressof(ctypes.c_char.from_buffer(target)), source, size)
    return target


def median_gaps(ours, peers, rounds):
    """(call ms, worst gap ms) of our call, of each peer and of the machine
    (sleeping as long as our call took in the same round), each the median
    over `rounds` rounds. The rounds interleave the contenders, so that a slow
    phase of a shared machine falls on all of them alike rather than on
    whichever ran through it, and the median keeps one stall of the VM in
    one call from deciding a figure."""
    figures = [[] for _ in range(len(peers) + 2)]
    for _ in range(rounds):
        figures[0].append(worst_gap_ms(ours))
        for i, peer in enumerate(peers):
            figures[1 + i].append(worst_gap_ms(peer))
        ours_call_ms = figures[0][-1][0]
        figures[-1].append(worst_gap_ms(lambda: time.sleep(ours_call_ms / 1e3)))
    medians = [(statistics.median(call for call, _ in f), statistics.median(gap for _, gap in f)) for f in figures]
    return medians[0], medians[1:-1], medians[-1]


# ---------------------------------------------------------------------------
# 2. Two threads against one, two processes against one.

def run_calls(function, argument, calls):
    for _ in range(calls):
        function(argument)


def threads_seconds(function, argument, calls, threads):
    """Wall time of `threads` threads making `calls` calls each, started together."""
    barrier = threading.Barrier(threads + 1)

    def worker():
        barrier.wait()
        run_calls(function, argument, calls)

    workers = [threading.Thread(target=worker) for _ in range(threads)]
    for t in workers:
        t.start()
    barrier.wait()
    start = time.perf_counter()
    for t in workers:
        t.join()
    return time.perf_counter() - start


def processes_seconds(function, argument, calls, processes):
    """Wall time of `processes` forked children making `calls` calls each,
    released together once all of them exist."""
    return forked_seconds(lambda: run_calls(function, argument, calls), processes)


def speedups(function, argument, seconds_per_run, rounds):
    """(thread speedup, process speedup): medians over rounds of
    one-doing-both-halves time / two-at-once time."""
    start = time.perf_counter()
    function(argument)
    once = max(time.perf_counter() - start, 1e-6)
    calls = max(2, int(seconds_per_run / 2 / once))
    thread_ratios, process_ratios = [], []
    for _ in range(rounds):
        one = threads_seconds(function, argument, 2 * calls, 1)
        two = threads_seconds(function, argument, calls, 2)
        thread_ratios.append(one / two)
        one = processes_seconds(function, argument, 2 * calls, 1)
        two = processes_seconds(function, argument, calls, 2)
        process_ratios.append(one / two)
    return statistics.median(thread_ratios), statistics.median(process_ratios)


def speedup_cells(w, context):
    quick = context.quick
    data = real_data(context, max(SPEEDUP_SIZES))
    cells = []
    for size in SPEEDUP_SIZES:
        content = data[:size]
        for comp_type in (0, 1, 2):
            blob = w.encode(content, comp_type)
            for op, function, argument in (("encode", lambda d, t=comp_type: w.encode(d, t), content),
                                           ("decode", w.decode, blob)):
                t, p = speedups(function, argument, 0.15 if quick else 0.4, 3 if quick else 5)
                cells.append(SpeedupCell(size, comp_type, op, t, p))
    return cells


# ---------------------------------------------------------------------------

def run(context):
    print("threads: worst gaps and 2-thread speedups ...", file=sys.stderr, flush=True)
    return gap_cells(context.wexo, context) + speedup_cells(context.wexo, context)


def report(cells):
    cores = len(os.sched_getaffinity(0))
    print(f"\nThreads, on {cores} cores usable by this process (os.cpu_count() = {os.cpu_count()}); "
          "a machine this small says nothing of many cores")
    print("Other-thread worst gap during one large call (a ticker sleeping 1 ms; ms)")
    print(f"  {'call':24s} {'ours call':>9s} {'ours gap':>9s} {'machine':>8s}   {'peer':24s} {'call':>7s} {'gap':>7s}")
    for c in (c for c in cells if c.labels["kind"] == "gap"):
        ours = (f"{c.ours_ms[0]:9.1f} {c.ours_ms[1]:9.2f} {c.machine_ms[1]:8.2f}" if c.ours_ms
                else f"{'':9s} {'':9s} {'':8s}")
        peer = f"{c.peer_ms[0]:7.1f} {c.peer_ms[1]:7.2f}" if c.peer_ms else f"{'-':>7s} {'-':>7s}"
        print(f"  {c.labels['call']:24s} {ours}   {c.peer:24s} {peer}")
    print("Two threads vs one thread making both calls, against two processes vs one")
    print(f"  {'size':>7s} {'type':6s} {'op':6s} {'threads':>8s} {'processes':>9s} {'ratio':>6s}  detached")
    for c in (c for c in cells if c.labels["kind"] == "speedup"):
        print(f"  {size_label(c.labels['size']):>7s} {c.labels['type']:6s} {c.labels['op']:6s} "
              f"{c.speedup['threads']:8.2f} {c.speedup['processes']:9.2f} {c.ratio('threads', 'processes'):6.2f}  "
              f"{'yes' if c.labels['detached'] else 'no'}")

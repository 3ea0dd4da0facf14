"""Threads: how much of the process a call leaves free, and how calls on two
threads scale, with CPython's zlib, python3-lz4 and python3-isal measured the
same way in the same run.

    python threads.py [--quick]

1. Other-thread worst gap. A ticker thread sleeps 1 ms in a loop and notes
   when it wakes; the main thread makes one large call. The longest stretch
   between two ticks that overlaps the call is the longest time the rest of
   the process could not run because of it (a call that never lets the
   interpreter go shows its whole length).
2. Two threads against one. The same calls made by two threads at once,
   against one thread making both threads' calls one after the other; and the
   same pair of workloads in two forked processes against one, which is the
   ceiling this machine sets (cores shared with other tenants, one memory
   bus). A thread speedup at 0.9 of the process speedup or better means the
   threads scale as far as the machine lets anything scale.
"""
import argparse
import os
import statistics
import sys
import threading
import time
import zlib

MiB = 1 << 20
SPEEDUP_SIZES = (64 * 1024, MiB, 16 * MiB)
TYPE_NAMES = {0: "NONE", 1: "LZ4", 2: "LZ4_HC"}
GAP_GOAL_MS = 5.0
SPEEDUP_GOAL = 0.9


def real_data(size):
    """The interpreter's shared library (the example's default file), repeated to `size`."""
    sys.path.append(os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples"))
    import roundtrip
    with open(roundtrip.default_file(), "rb") as f:
        binary = f.read()
    return (binary * (size // len(binary) + 1))[:size]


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
    call()
    end = time.perf_counter()
    time.sleep(0.02)  # the ticker ticks again after the call
    stop.set()
    thread.join()
    gaps = [b - a for a, b in zip(ticks, ticks[1:]) if b > start and a < end]
    return (end - start) * 1e3, max(gaps) * 1e3


def gap_rows(w, peers, quick):
    data = real_data(32 * MiB)
    lz4_blob = w.encode(data, w.COMP_LZ4)
    stored_content = bytes(256 * MiB) if not quick else bytes(64 * MiB)
    stored_blob = w.encode(stored_content, w.COMP_NONE)
    del stored_content
    cases = [
        ("LZ4 HC encode, 32 MiB", lambda: w.encode(data, w.COMP_LZ4_HC), "lz4.block.compress HC 9",
         peers.get("lz4_hc") and (lambda: peers["lz4_hc"](data))),
        ("LZ4 HC encode, 32 MiB", None, "zlib.compress 6", lambda: zlib.compress(data, 6)),
        ("LZ4 decode, 32 MiB", lambda: w.decode(lz4_blob), "lz4.block.decompress",
         peers.get("lz4_decompress") and (lambda: peers["lz4_decompress"](lz4_blob[:-20], len(data)))),
        (f"NONE decode, {len(stored_blob) // MiB} MiB", lambda: w.decode(stored_blob), "zlib.crc32",
         lambda: zlib.crc32(stored_blob)),
    ]
    if peers.get("isal_crc32"):
        cases.append((cases[-1][0], None, "isal crc32", lambda: peers["isal_crc32"](stored_blob)))
    rows = []
    for what, ours, peer_name, peer in cases:
        row = {"what": what, "peer": peer_name}
        if ours:
            row["ours call"], row["ours gap"] = min(worst_gap_ms(ours) for _ in range(1 if quick else 3))
        if peer:
            row["peer call"], row["peer gap"] = min(worst_gap_ms(peer) for _ in range(1 if quick else 3))
        rows.append(row)
    return rows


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
    go_read, go_write = os.pipe()
    ready_read, ready_write = os.pipe()
    children = []
    for _ in range(processes):
        pid = os.fork()
        if pid == 0:
            os.close(go_write)
            os.write(ready_write, b"r")
            os.read(go_read, 1)
            run_calls(function, argument, calls)
            os._exit(0)
        children.append(pid)
    for _ in range(processes):
        os.read(ready_read, 1)
    start = time.perf_counter()
    os.write(go_write, b"g" * processes)
    for pid in children:
        os.waitpid(pid, 0)
    elapsed = time.perf_counter() - start
    for fd in (go_read, go_write, ready_read, ready_write):
        os.close(fd)
    return elapsed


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


def speedup_rows(w, quick):
    data = real_data(max(SPEEDUP_SIZES))
    rows = []
    for size in SPEEDUP_SIZES:
        content = data[:size]
        for comp_type in (0, 1, 2):
            blob = w.encode(content, comp_type)
            for op, function, argument in (("encode", lambda d, t=comp_type: w.encode(d, t), content),
                                           ("decode", w.decode, blob)):
                t, p = speedups(function, argument, 0.15 if quick else 0.4, 3 if quick else 5)
                rows.append({"size": size, "type": TYPE_NAMES[comp_type], "op": op, "threads": t, "processes": p})
    return rows


# ---------------------------------------------------------------------------

def size_label(n):
    return f"{n // MiB} MiB" if n >= MiB else f"{n // 1024} KiB"


def import_peers():
    peers = {}
    try:
        import lz4.block
        peers["lz4_hc"] = lambda d: lz4.block.compress(d, mode="high_compression", compression=9, store_size=False)
        peers["lz4_decompress"] = lambda b, n: lz4.block.decompress(b, uncompressed_size=n)
    except ImportError:
        pass
    try:
        from isal.isal_zlib import crc32 as isal_crc32
        peers["isal_crc32"] = isal_crc32
    except ImportError:
        pass
    return peers


def run(quick=False, out=print):
    """Prints both tables; returns the goal rows as
    (goal, cell, ours, against, threshold, higher is better)."""
    import wexo_engine as w
    cores = len(os.sched_getaffinity(0))
    out(f"threads: {cores} cores usable by this process (os.cpu_count() = {os.cpu_count()}); "
        "figures from a machine this small say nothing of many cores")
    goals = []

    out("\nOther-thread worst gap during one large call (ticker sleeping 1 ms; ms)")
    out(f"{'call':24s} {'ours call':>9s} {'ours gap':>9s}   {'peer':24s} {'call':>7s} {'gap':>7s}")
    for row in gap_rows(w, import_peers(), quick):
        ours = f"{row['ours call']:9.1f} {row['ours gap']:9.2f}" if "ours gap" in row else " " * 19
        peer = f"{row['peer call']:7.1f} {row['peer gap']:7.2f}" if "peer gap" in row else "      -       -"
        out(f"{row['what']:24s} {ours}   {row['peer']:24s} {peer}")
        if "ours gap" in row:
            limit = max(GAP_GOAL_MS, row.get("peer gap", 0.0))
            goals.append((f"other-thread worst gap, {row['what']}", f"vs {row['peer']}",
                          row["ours gap"], limit, limit, False))

    out("\nTwo threads vs one thread making both calls, against two processes vs one")
    out(f"{'size':>7s} {'type':6s} {'op':6s} {'threads':>8s} {'processes':>9s} {'ratio':>6s}")
    for row in speedup_rows(w, quick):
        ratio = row["threads"] / row["processes"]
        out(f"{size_label(row['size']):>7s} {row['type']:6s} {row['op']:6s} {row['threads']:8.2f} "
            f"{row['processes']:9.2f} {ratio:6.2f}")
        goals.append(("2-thread speedup / 2-process speedup", f"{size_label(row['size'])} {row['type']} {row['op']}",
                      ratio, 1.0, SPEEDUP_GOAL, True))
    return goals


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer rounds and a smaller stored container")
    args = parser.parse_args()
    goals = run(args.quick)
    out = print
    out("\nGoals")
    failed = 0
    for goal, cell, ours, against, threshold, higher in goals:
        ok = ours >= threshold if higher else ours <= threshold
        failed += not ok
        out(f"  {'met ' if ok else 'MISS'} {goal} [{cell}]: {ours:.2f} ({'>=' if higher else '<='} {threshold:.2f})")
    out(f"{len(goals) - failed} of {len(goals)} goals met")


if __name__ == "__main__":
    main()

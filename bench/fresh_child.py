"""One contender's calls in a fresh interpreter of its own, as a program that
runs only those calls would make them (bench/sections/fresh.py starts it):

    python fresh_child.py CONTENDER OP TYPE INPUT SIZE SECONDS [CPU]

INPUT is a file whose first SIZE bytes are the call's argument (the content for
an encode, a container for a decode). The argument is read as one new object,
so that no large block is freed before the calls: freeing one would already
teach the allocator the sizes the calls will ask for. The child imports only
what its contender needs, times the first call alone, makes a short warm-up,
then times a loop of calls over the same argument for about SECONDS (at least
a few calls), in batches where calls are short, and prints one JSON line: the
first call and the median of the loop's calls (of its batches' averages), in
nanoseconds. With CPU, the process runs on that processor only.
"""
import json
import mmap
import os
import statistics
import sys
import time

# Enough calls for the allocator to settle: a loop whose results are large
# keeps two of them at once (each result is freed after the next is made), and
# glibc reaches its steady layout for them after three or four calls, which
# may take their pages from the kernel and be slow. So the warm-up is cut
# short only by calls that are long in themselves (HC of tens of MiB).
WARM_UP_CALLS = 5
WARM_UP_LOOPS = 10  # the most warm-up, in units of the loop's time
MIN_BATCHES = 5
MIN_BATCHES_OF_LONG_CALLS = 3
MAX_BATCHES = 200
BATCH_NS = 200_000  # a batch at least this long keeps the clock's own cost out of the figure
FOOTER_SIZE = 20


def read_argument(path, size):
    with open(path, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as view:
        return view[:size]  # one new bytes object of exactly `size` bytes


def contender_call(name, op, comp_type, argument):
    """The function to time and its arguments, called as a user's code would call it."""
    if name == "ours":
        import wexo_engine
        if op == "encode":
            return wexo_engine.encode, (argument, comp_type)
        return wexo_engine.decode, (argument,)
    if name == "python-lz4":
        import functools
        import lz4.block
        if op == "encode":
            mode = {"mode": "default"} if comp_type == 1 else {"mode": "high_compression", "compression": 9}
            return functools.partial(lz4.block.compress, store_size=False, **mode), (argument,)
        original = int.from_bytes(argument[-FOOTER_SIZE:-FOOTER_SIZE + 4], "little")
        payload = memoryview(argument)[:-FOOTER_SIZE]
        return lz4.block.decompress, (payload, original)
    if name == "glue":
        import glue
        if op == "encode":
            return glue.glue_encode, (argument, comp_type)
        return glue.glue_decode, (argument,)
    if name == "copy":
        # What any call that returns as many new bytes must at least do.
        return bytes, (bytearray(len(argument)),)
    if name == "isal crc32":
        from isal.isal_zlib import crc32
        return crc32, (argument,)
    if name == "zlib crc32":
        from zlib import crc32
        return crc32, (argument,)
    raise SystemExit(f"unknown contender {name}")


def main():
    name, op, comp_type, path, size, seconds = sys.argv[1:7]
    if len(sys.argv) > 7:
        os.sched_setaffinity(0, {int(sys.argv[7])})
    argument = read_argument(path, int(size))
    function, args = contender_call(name, op, int(comp_type), argument)
    del argument
    clock = time.perf_counter_ns

    start = clock()
    result = function(*args)
    first_ns = clock() - start
    loop_ns = float(seconds) * 1e9
    warm_up_start = clock()
    for _ in range(WARM_UP_CALLS):
        start = clock()
        result = function(*args)
        once_ns = max(clock() - start, 1)
        if clock() - warm_up_start >= WARM_UP_LOOPS * loop_ns:
            break

    batch = max(1, BATCH_NS // once_ns)
    least = MIN_BATCHES_OF_LONG_CALLS if once_ns > loop_ns else MIN_BATCHES
    batches = max(least, min(MAX_BATCHES, int(loop_ns / (once_ns * batch))))
    per_call = []
    for _ in range(batches):
        start = clock()
        for _ in range(batch):
            # Each result replaces the last, as in a user's loop: the old one is
            # freed after the new one is made, inside the timed stretch.
            result = function(*args)
        per_call.append((clock() - start) / batch)
    del result
    print(json.dumps({"first_ns": first_ns, "median_ns": statistics.median(per_call),
                      "calls": batch * batches}))


if __name__ == "__main__":
    main()

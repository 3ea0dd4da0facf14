"""Encodes a file with each compression type, writes the .wexo containers, decodes
them back, checks the round trip and prints sizes, ratios and speeds.

    python roundtrip.py [FILE] [--out DIR] [--runs N]

Without FILE it uses the running interpreter's shared library, which every
installation has.

Each speed is shown twice. "first" is the first call of its kind in this
process: the memory of its result is new to the process, and the kernel hands
it over one page at a time as it is first written, which on some machines costs
more than the work itself. "steady" is the median of N later calls, each result
released before the next, so that the memory is reused as in a program that
encodes or decodes many files.
"""
import argparse
import os
import statistics
import sys
import sysconfig
import tempfile
import time

import wexo_engine

TYPES = [("COMP_NONE", wexo_engine.COMP_NONE), ("COMP_LZ4", wexo_engine.COMP_LZ4),
         ("COMP_LZ4_HC", wexo_engine.COMP_LZ4_HC)]


def default_file():
    libdir = sysconfig.get_config_var("LIBDIR") or ""
    for name in (sysconfig.get_config_var("INSTSONAME"), sysconfig.get_config_var("LDLIBRARY")):
        if name and os.path.isfile(os.path.join(libdir, name)):
            return os.path.join(libdir, name)
    return sys.executable


def first_call(function, *args):
    start = time.perf_counter()
    result = function(*args)
    return time.perf_counter() - start, result


def steady_state(runs, function, *args):
    """The median time of `runs` calls after two untimed ones; each result is
    dropped as soon as the call returns, so the next call can reuse its memory."""
    times = []
    for i in range(runs + 2):
        start = time.perf_counter()
        function(*args)
        if i >= 2:
            times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("file", nargs="?", default=default_file())
    parser.add_argument("--out", help="keep the .wexo files in this directory (default: a temporary one, "
                                      "removed at the end)")
    parser.add_argument("--runs", type=int, default=5,
                        help="timed calls per operation for the steady-state speed (the median is shown)")
    args = parser.parse_args()
    if args.runs < 1:
        parser.error("--runs must be at least 1")

    with open(args.file, "rb") as f:
        content = f.read()
    if args.out is None:
        with tempfile.TemporaryDirectory(prefix="wexo-") as out_dir:
            table(args.file, content, out_dir, args.runs, keep=False)
    else:
        os.makedirs(args.out, exist_ok=True)
        table(args.file, content, args.out, args.runs, keep=True)
    print("ratio: the original size over the container's, as `wexo info` gives it (above 1: smaller)")
    print("first: the first call of its kind in this process, which also pays for its result's new memory")
    print(f"pages; steady: the median of {args.runs} later calls, each reusing the memory of the one before")
    print("round trip OK for all three types")


def table(file, content, out_dir, runs, keep):
    """Encodes, stores, reads back and decodes `content` with every type and
    prints a row for each; the containers' paths are shown when they are kept."""
    base = os.path.basename(file)
    mb = len(content) / 1e6

    def speed(seconds):
        return f"{mb / seconds:>8,.0f}" if seconds > 0 else f"{'-':>8}"

    print(f"{file}: {len(content):,} bytes")
    print(f"{'':<12} {'':>14} {'':>7} {'encode MB/s':^17} {'decode MB/s':^17}")
    print(f"{'type':<12} {'container':>14} {'ratio':>7} {'first':>8} {'steady':>8} {'first':>8} {'steady':>8}"
          + ("  file" if keep else ""))
    for name, comp_type in TYPES:
        encode_first, blob = first_call(wexo_engine.encode, content, comp_type)
        encode_steady = steady_state(runs, wexo_engine.encode, content, comp_type)
        path = os.path.join(out_dir, f"{base}.{name.lower()}.wexo")
        with open(path, "wb") as f:
            f.write(blob)
        with open(path, "rb") as f:
            stored = f.read()
        decode_first, decoded = first_call(wexo_engine.decode, stored)
        if decoded != content:
            sys.exit(f"{name}: round trip FAILED")
        del decoded
        decode_steady = steady_state(runs, wexo_engine.decode, stored)
        print(f"{name:<12} {len(blob):>14,} {len(content) / len(blob):>7.2f} "
              f"{speed(encode_first)} {speed(encode_steady)} {speed(decode_first)} {speed(decode_steady)}"
              + (f"  {path}" if keep else ""))


if __name__ == "__main__":
    main()

"""Encodes a file with each compression type, writes the .wexo containers, decodes
them back, checks the round trip and prints sizes, ratios and speeds.

    python roundtrip.py [FILE] [--out DIR]

Without FILE it uses the running interpreter's shared library, which every
installation has.
"""
import argparse
import os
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


def best_of(runs, function, *args):
    best = float("inf")
    for _ in range(runs):
        start = time.perf_counter()
        result = function(*args)
        best = min(best, time.perf_counter() - start)
    return best, result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("file", nargs="?", default=default_file())
    parser.add_argument("--out", help="directory for the .wexo files (default: a temporary one)")
    parser.add_argument("--runs", type=int, default=3, help="timing runs per operation (best is shown)")
    args = parser.parse_args()

    with open(args.file, "rb") as f:
        content = f.read()
    out_dir = args.out or tempfile.mkdtemp(prefix="wexo-")
    os.makedirs(out_dir, exist_ok=True)
    base = os.path.basename(args.file)
    mb = len(content) / 1e6

    print(f"{args.file}: {len(content):,} bytes")
    print(f"{'type':<12} {'container':>14} {'ratio':>7} {'encode MB/s':>12} {'decode MB/s':>12}  file")
    for name, comp_type in TYPES:
        encode_time, blob = best_of(args.runs, wexo_engine.encode, content, comp_type)
        path = os.path.join(out_dir, f"{base}.{name.lower()}.wexo")
        with open(path, "wb") as f:
            f.write(blob)
        with open(path, "rb") as f:
            stored = f.read()
        decode_time, decoded = best_of(args.runs, wexo_engine.decode, stored)
        if decoded != content:
            sys.exit(f"{name}: round trip FAILED")
        print(f"{name:<12} {len(blob):>14,} {len(blob) / max(len(content), 1):>7.3f} "
              f"{mb / encode_time:>12,.0f} {mb / decode_time:>12,.0f}  {path}")
    print("round trip OK for all three types")


if __name__ == "__main__":
    main()

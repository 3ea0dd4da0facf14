"""Runs every public path of wexo_engine many thousands of times and fails if
references, heap memory or resident memory grow with the number of calls.

Run it with the debug interpreter, which counts every reference:

    PYTHONPATH=<dir holding the module> python3.14-dbg tests/python/leaks/check_leaks.py

sys.gettotalrefcount() only balances when the module itself was compiled with
Py_DEBUG (its increments and decrements are then counted too). For a module
built for the release interpreter pass --no-refcount-total: the other measures
still apply.
"""
import argparse
import contextlib
import ctypes
import gc
import os
import sys
import tempfile
import time

import wexo_engine as w

# The table of public paths, one directory up.
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from public_paths import native_paths, public_paths  # noqa: E402

PAGE = os.sysconf("SC_PAGE_SIZE")


class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks",
                 "uordblks", "fordblks", "keepcost")]


libc = ctypes.CDLL(None)
libc.mallinfo2.restype = MallInfo2


def heap_in_use():
    """Bytes handed out by the C allocator, small and mmap'd blocks alike: a
    leaked C++ string or codec buffer shows here even when it is too small to
    move the resident size."""
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd


def resident():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * PAGE


# Each call checks its outcome, so a path that stopped raising or returned the
# wrong bytes fails here too.
CASES = {name: path.check for name, path in public_paths(w).items()}
# The wexo package's native module, where the package is on the path beside it.
try:
    import wexo._native as native
except ImportError:
    native = None
    print("check_leaks: wexo._native is not on the path; its paths are left out")
else:
    _files = tempfile.mkdtemp(prefix="wexo-leaks-")
    CASES.update({name: path.check for name, path in native_paths(native, w, _files).items()})


@contextlib.contextmanager
def quiet():
    """Some paths report on stderr (unraisable hook, internal-fault notice) on every call."""
    saved_fd = os.dup(2)
    saved_stderr, saved_hook, saved_excepthook = sys.stderr, sys.unraisablehook, sys.excepthook
    # Line-buffered: a text file keeps each write in a list until a chunk's
    # worth has gathered, and the internal-fault path prints a traceback on
    # every call, which moved its figures by some seventy blocks up and down.
    with open(os.devnull, "w", buffering=1) as devnull:
        os.dup2(devnull.fileno(), 2)
        # The internal-fault path prints the fault it was handed through
        # sys.excepthook; the default hook's traceback machinery keeps caches
        # of its own (source lines and the like) that grew its figures by
        # twenty-odd blocks and references in both runs.
        sys.stderr, sys.unraisablehook, sys.excepthook = devnull, lambda unraisable: None, lambda *exc: None
        try:
            yield
        finally:
            sys.stderr, sys.unraisablehook, sys.excepthook = saved_stderr, saved_hook, saved_excepthook
            os.dup2(saved_fd, 2)
            os.close(saved_fd)


def measure(call, iterations, count_refs):
    for _ in range(iterations):
        call()
    # The paths that raise leave cycles behind (an exception, its traceback,
    # the frames): how many are still uncollected when a figure is taken
    # depends on where the collector's thresholds fall in the run. A leak
    # survives a collection.
    gc.collect()
    return (sys.gettotalrefcount() if count_refs else 0, sys.getallocatedblocks(), heap_in_use(), resident())


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--iterations", type=int, default=20000)
    parser.add_argument("--no-refcount-total", action="store_true")
    parser.add_argument("--verbose", action="store_true", help="print the time and growth of every path")
    args = parser.parse_args()
    if not hasattr(sys, "gettotalrefcount"):
        sys.exit("check_leaks: needs a debug interpreter (python3.14-dbg)")
    count_refs = not args.no_refcount_total

    # Growth allowed over one measured run, whatever its length: a leak of one
    # reference, one block or one 32-byte allocation per call exceeds every limit.
    limits = (20, 20, 64 * 1024, 1024 * 1024)
    names = ("references", "allocated blocks", "heap bytes", "resident bytes")
    failures = []
    print(f"{len(CASES)} paths, 2 x {args.iterations} calls each; module {w.__file__}")
    saved_stdout = sys.stdout
    with quiet():
        for name, call in CASES.items():
            began = time.monotonic()
            start = measure(call, args.iterations // 10, count_refs)   # warm caches and free lists
            middle = measure(call, args.iterations, count_refs)
            end = measure(call, args.iterations, count_refs)
            # A leak grows both runs; a one-off cache filled late grows only the first.
            growth = [min(b - a, c - b) for a, b, c in zip(start, middle, end)]
            bad = [f"{n} +{g}" for n, g, limit in zip(names, growth, limits) if g > limit]
            if bad:
                failures.append(f"{name}: " + ", ".join(bad))
            if args.verbose:
                print(f"{time.monotonic() - began:6.2f}s {name}: {growth}", file=saved_stdout, flush=True)
    for failure in failures:
        print("LEAK", failure)
    print("check_leaks:", "FAILED" if failures else "no growth on any path")
    # The line that dev/test counts: each path is one test.
    print(f"check_leaks: {len(CASES) - len(failures)} passed, {len(failures)} failed")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()

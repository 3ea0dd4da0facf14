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
import os
import sys
import time

import wexo_engine as w

# The tests' container helpers, one directory up.
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from containers import container  # noqa: E402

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


CONTENT = bytes(range(256)) * 12 + b"tail" * 100   # 3.4 KiB: a leaked buffer shows in RSS
BLOBS = {t: w.encode(CONTENT, t) for t in (0, 1, 2)}
ABC = container(b"abc", 3, 0)


class Index:
    """An __index__ that returns `value`, or raises a new `error` on every call
    (raising one instance again would grow its traceback, a leak of our own)."""

    def __init__(self, value=None, error=None, text="no"):
        self.value, self.error, self.text = value, error, text

    def __index__(self):
        if self.error is not None:
            raise self.error(self.text)
        return self.value


class UnprintableTypeError(TypeError):
    def __str__(self):
        raise RuntimeError("no text")


class Blob(bytes):
    pass


def expect(exception_type, function, *args, **kwargs):
    def call():
        try:
            function(*args, **kwargs)
        except exception_type:
            return
        raise AssertionError(f"{function.__name__} did not raise {exception_type.__name__}")
    return call


def succeed(function, *args, expected=None, **kwargs):
    def call():
        result = function(*args, **kwargs)
        if expected is not None and result != expected:
            raise AssertionError(f"{function.__name__} returned a wrong result")
    return call


# The internal-fault type, made when the module first takes an exception from the
# interpreter (this TypeError); it is reachable only as a subclass.
try:
    w.encode(b"", "0")
except TypeError:
    pass
[FAULT] = [t for t in BaseException.__subclasses__() if t.__module__ == "wexo_engine"]

CASES = {
    # Every successful type, both directions, and the ways of passing comp_type.
    "decode none": succeed(w.decode, BLOBS[0], expected=CONTENT),
    "decode lz4": succeed(w.decode, BLOBS[1], expected=CONTENT),
    "decode lz4 hc": succeed(w.decode, BLOBS[2], expected=CONTENT),
    "decode empty": succeed(w.decode, w.encode(b"", 0), expected=b""),
    "decode bytes subclass": succeed(w.decode, Blob(BLOBS[1]), expected=CONTENT),
    "decode keyword": succeed(w.decode, data=BLOBS[2], expected=CONTENT),
    "encode none": succeed(w.encode, CONTENT, 0, expected=BLOBS[0]),
    "encode lz4": succeed(w.encode, CONTENT, 1, expected=BLOBS[1]),
    "encode default": succeed(w.encode, CONTENT, expected=BLOBS[2]),
    "encode keywords": succeed(w.encode, data=CONTENT, comp_type=1, expected=BLOBS[1]),
    "encode comp_type True": succeed(w.encode, CONTENT, True, expected=BLOBS[1]),
    "encode __index__ 0": succeed(w.encode, CONTENT, Index(0), expected=BLOBS[0]),
    # Each codec error.
    "too small": expect(w.TooSmallError, w.decode, b"abc"),
    "bad magic": expect(w.BadMagicError, w.decode, container(b"abc", 3, 0, magic=b"WEXP")),
    "size mismatch": expect(w.SizeMismatchError, w.decode, b"x" + ABC),
    "crc mismatch": expect(w.CrcMismatchError, w.decode, b"abd" + ABC[3:]),
    "crc mismatch large": expect(w.CrcMismatchError, w.decode, b"\xff" + BLOBS[0][1:]),
    "decompressed size mismatch none": expect(w.DecompressedSizeMismatchError, w.decode, container(b"abc", 4, 0)),
    "decompressed size mismatch lz4": expect(w.DecompressedSizeMismatchError, w.decode,
                                             container(BLOBS[1][:-20], len(CONTENT) + 1, 1)),
    "huge claim": expect(w.DecompressedSizeMismatchError, w.decode, container(BLOBS[1][:-20], 0x7E000000, 1)),
    "unknown compression": expect(w.UnknownCompressionError, w.decode, container(b"abc", 3, 7)),
    "lz4 invalid block": expect(w.Lz4Error, w.decode, container(b"abc", 3, 1)),
    "lz4 negative size": expect(w.Lz4Error, w.decode, container(b"abc", 0x80000000, 1)),
    "lz4 size too big": expect(w.Lz4Error, w.decode, container(b"abc", 0x7E000001, 2)),
    "encode unknown compression": expect(w.UnknownCompressionError, w.encode, CONTENT, 4294967295),
    # Argument errors.
    "decode no arguments": expect(TypeError, w.decode),
    "decode too many": expect(TypeError, w.decode, b"", b""),
    "encode too many": expect(TypeError, w.encode, b"", 0, 0),
    "unexpected keyword": expect(TypeError, w.decode, data=b"", comp_type=0),
    "keyword with lone surrogate": expect(TypeError, w.decode, b"", **{"\ud800": 0}),
    "multiple values": expect(TypeError, w.encode, b"", 0, comp_type=0),
    "encode missing data": expect(TypeError, w.encode, comp_type=0),
    # Conversion errors and the __index__ paths.
    "data bytearray": expect(TypeError, w.decode, bytearray(ABC)),
    "data None": expect(TypeError, w.encode, None),
    "data str with bad comp_type": expect(TypeError, w.encode, "abc", "x"),
    "comp_type str": expect(TypeError, w.encode, b"", "1"),
    "comp_type float": expect(TypeError, w.encode, b"", 1.0),
    "comp_type negative": expect(OverflowError, w.encode, b"", -1),
    "comp_type 2**32": expect(OverflowError, w.encode, b"", 2**32),
    "comp_type 2**64": expect(OverflowError, w.encode, b"", 2**64),
    "__index__ returns str": expect(TypeError, w.encode, b"", Index("1")),
    "__index__ raises TypeError": expect(TypeError, w.encode, b"", Index(error=TypeError)),
    "__index__ raises ValueError": expect(ValueError, w.encode, b"", Index(error=ValueError)),
    "__index__ TypeError without text": expect(TypeError, w.encode, b"", Index(error=UnprintableTypeError)),
    "__index__ raises internal fault": expect(FAULT, w.encode, b"", Index(error=FAULT, text="from __index__")),
}


@contextlib.contextmanager
def quiet():
    """Some paths report on stderr (unraisable hook, internal-fault notice) on every call."""
    saved_fd = os.dup(2)
    saved_stderr, saved_hook = sys.stderr, sys.unraisablehook
    with open(os.devnull, "w") as devnull:
        os.dup2(devnull.fileno(), 2)
        sys.stderr, sys.unraisablehook = devnull, lambda unraisable: None
        try:
            yield
        finally:
            sys.stderr, sys.unraisablehook = saved_stderr, saved_hook
            os.dup2(saved_fd, 2)
            os.close(saved_fd)


def measure(call, iterations, count_refs):
    for _ in range(iterations):
        call()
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
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()

"""Many threads at once: correct results and only the documented exceptions
while they hammer encode and decode, and a single set of process-wide objects
when their first use happens on many threads together."""
import os
import sys
import threading

import pytest

import wexo_engine as w
from reference import container

THREADS = 8


CONTENTS = [b"", b"x", b"threads " * 500, os.urandom(20_000), bytes(100_000)]
GOOD = [(content, comp_type, w.encode(content, comp_type)) for content in CONTENTS for comp_type in (0, 1, 2)]
BROKEN = [
    (b"short", w.TooSmallError, "File too small (5 bytes)"),
    (GOOD[3][2][:-1] + b"P", w.BadMagicError, 'Bad magic: expected WEXO, got b"WEXP"'),
    (container(b"abc", 3, 9), w.UnknownCompressionError, "Unknown compression type: 9"),
    (container(b"abc", 3, 1), w.Lz4Error, "lz4 error: Decompression failed. Input invalid or too long?"),
    (container(GOOD[7][2][:-20], 0x7E000000, 1), w.DecompressedSizeMismatchError,
     f"Decompressed size mismatch: expected {0x7E000000}, got {len(CONTENTS[2])}"),
]


@pytest.fixture
def frequent_switches():
    # Hand the interpreter lock over as often as possible, so that calls interleave.
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(old)


def test_hammering_gives_correct_results_and_documented_errors(frequent_switches):
    barrier = threading.Barrier(THREADS)
    problems = []

    def worker(seed):
        barrier.wait()
        for round_ in range(200):
            index = (seed + round_) % len(GOOD)
            content, comp_type, blob = GOOD[index]
            if w.encode(content, comp_type) != blob or w.decode(blob) != content:
                problems.append(f"wrong result for case {index}")
            blob, error_type, message = BROKEN[(seed + round_) % len(BROKEN)]
            try:
                w.decode(blob)
                problems.append(f"{error_type.__name__} not raised")
            except w.WexoError as e:
                if type(e) is not error_type or e.args != (message,):
                    problems.append(f"{type(e).__name__}{e.args} instead of {error_type.__name__}")
            try:
                w.encode(content, str(seed))
            except TypeError as e:
                if not str(e).startswith("argument 'comp_type': "):
                    problems.append(f"unlabelled conversion error {e}")

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert problems == []


def test_first_use_of_shared_objects_from_many_threads(fresh_python):
    # Each thread's first call is one of: the first CRC (capability detection),
    # the first taken exception (which makes the internal-fault type) or a codec
    # error. Fresh processes, again and again, so that a race gets its chances.
    script = """
        import threading, wexo_engine as w
        barrier = threading.Barrier(12)
        blob = w.encode(b"first use " * 100, 1)
        outcomes = []
        def worker(i):
            barrier.wait()
            try:
                if i % 3 == 0:
                    outcomes.append(w.decode(blob) == b"first use " * 100)
                elif i % 3 == 1:
                    w.encode(b"", None)
                else:
                    w.decode(b"short")
            except TypeError as e:
                outcomes.append(str(e) == "argument 'comp_type': 'NoneType' object cannot be interpreted as an integer")
            except w.TooSmallError as e:
                outcomes.append(type(e) is w.TooSmallError and e.args == ("File too small (5 bytes)",))
        threads = [threading.Thread(target=worker, args=(i,)) for i in range(12)]
        for t in threads: t.start()
        for t in threads: t.join()
        fault_types = [t for t in BaseException.__subclasses__() if t.__module__ == "wexo_engine"]
        assert outcomes == [True] * 12, outcomes
        assert len(fault_types) == 1, fault_types   # made once, whoever got there first
        print("ok")
    """
    for _ in range(10):
        assert fresh_python(script).stdout.strip() == "ok"

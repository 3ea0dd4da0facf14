"""Many threads at once: correct results and only the documented exceptions
while they hammer encode and decode, correct CRCs when the process's first CRC
is asked for by many threads together, and other threads running while a long
call does its byte work."""
import os
import sys
import threading
import zlib

import pytest

import wexo_engine as w
from containers import container

THREADS = 8


# Sizes on both sides of the sizes from which a call lets other threads run
# (16 KiB to compress, 128 KiB to decompress, 1 MiB to copy), so that attached
# and detached calls interleave; the random 200,000 bytes are compressed into
# scratch space shared by the threads and copied out of it whole, and decode
# as a block of literals, a copy.
CONTENTS = [b"", b"x", b"threads " * 500, os.urandom(20_000), bytes(100_000), b"threads " * 140_000,
            os.urandom(200_000), b"threads " * 40_000]
GOOD = [(content, comp_type, w.encode(content, comp_type)) for content in CONTENTS for comp_type in (0, 1, 2)]
BROKEN = [
    (b"short", w.TooSmallError, "File too small (5 bytes)"),
    (GOOD[3][2][:-1] + b"P", w.BadMagicError, 'Bad magic: expected WEXO, got b"WEXP"'),
    (container(b"abc", 3, 9), w.UnknownCompressionError, "Unknown compression type: 9"),
    (container(b"abc", 3, 1), w.Lz4Error, "lz4 error: Decompression failed. Input invalid or too long?"),
    (container(GOOD[7][2][:-20], 0x7E000000, 1), w.DecompressedSizeMismatchError,
     f"Decompressed size mismatch: expected {0x7E000000}, got {len(CONTENTS[2])}"),
    # Errors found by detached work: a CRC over a payload of 1.1 MB, an LZ4
    # block of that content that ends early.
    (container(CONTENTS[5], len(CONTENTS[5]), 0, crc=zlib.crc32(CONTENTS[5]) ^ 1), w.CrcMismatchError,
     f"CRC32 mismatch: expected 0x{zlib.crc32(CONTENTS[5]) ^ 1:08x}, got 0x{zlib.crc32(CONTENTS[5]):08x}"),
    (container(GOOD[17][2][:-20 - 7], len(CONTENTS[5]), 2), w.Lz4Error,
     "lz4 error: Decompression failed. Input invalid or too long?"),
]


@pytest.fixture
def frequent_switches():
    # Hand the interpreter lock over as often as possible, so that the threads'
    # calls interleave: small calls run whole under the lock, large ones let it
    # go for their byte work, and everything around them interleaves too, down
    # to the errors' messages.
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
                problems.append("TypeError not raised for a str comp_type")
            except TypeError as e:
                if not str(e).startswith("argument 'comp_type': "):
                    problems.append(f"unlabelled conversion error {e}")

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert problems == []


def test_first_crcs_of_the_process_from_many_threads(fresh_python):
    # The CRC path is picked on first use, from the CPU's features, and cached
    # in one word. Nothing computes a CRC before the barrier here (the valid and
    # the damaged containers are built with zlib), so the process's first CRC
    # and the detection it triggers happen in whichever of the twelve threads
    # gets there first, with the others right behind: decoding, encoding and a
    # CRC mismatch, whose message carries the computed CRC. Every result must be
    # zlib's. The content is large enough for the calls to let the interpreter
    # go, so the detection runs in several threads at once. Fresh processes,
    # again and again, since a process picks its path only once.
    # The internal-fault type is made the first time the module takes an
    # exception from the interpreter, which the import does not do. A fourth
    # kind of thread passes a comp_type that is no integer, so the threads also
    # race to make that type: exactly one must come of it, and the TypeError
    # each of them gets must be the ordinary one.
    script = """
        import threading, zlib, wexo_engine as w
        from containers import container
        content = bytes(range(256)) * 4100 + b"odd tail"
        crc = zlib.crc32(content)
        good = container(content, len(content), 0)
        damaged = container(content, len(content), 0, crc=crc ^ 1)
        mismatch = f"CRC32 mismatch: expected 0x{crc ^ 1:08x}, got 0x{crc:08x}"
        def fault_types():
            return [t for t in BaseException.__subclasses__() if t.__module__ == "wexo_engine"]
        assert fault_types() == [], fault_types()
        barrier = threading.Barrier(12)
        outcomes = []
        def worker(i):
            barrier.wait()
            try:
                if i % 4 == 0:
                    outcomes.append(w.decode(good) == content)
                elif i % 4 == 1:
                    outcomes.append(w.encode(content, 0) == good)
                elif i % 4 == 2:
                    w.decode(damaged)
                    outcomes.append("no error")
                else:
                    w.encode(content, "0")
                    outcomes.append("no error")
            except w.CrcMismatchError as e:
                outcomes.append(e.args == (mismatch,))
            except TypeError as e:
                outcomes.append(str(e).startswith("argument 'comp_type': "))
        threads = [threading.Thread(target=worker, args=(i,)) for i in range(12)]
        for t in threads: t.start()
        for t in threads: t.join()
        assert outcomes == [True] * 12, outcomes
        assert len(fault_types()) == 1, fault_types()
        print("ok")
    """
    for _ in range(10):
        assert fresh_python(script).stdout.strip() == "ok"


@pytest.fixture
def rare_forced_switches():
    # The interpreter takes the lock from a thread only after the switch
    # interval; with a long one, a thread that waits for the lock runs during
    # another thread's call only if that call lets the lock go.
    old = sys.getswitchinterval()
    sys.setswitchinterval(30)
    yield
    sys.setswitchinterval(old)


# Incompressible for LZ4, so that its calls take long; the stored calls, which
# run at the speed of memory, get eight times as much.
LONG_DATA = os.urandom(1 << 22)
NUMBERS = b" ".join(b"%d" % (i * 7919 % 100_003) for i in range(60_000))
LONG_CALLS = {  # name: (function, its arguments made from LONG_DATA, the error it must raise)
    "encode, LZ4 HC": (w.encode, lambda data: (data, w.COMP_LZ4_HC), None),
    "encode, LZ4": (w.encode, lambda data: (data, w.COMP_LZ4), None),
    "encode, stored": (w.encode, lambda data: (data * 8, w.COMP_NONE), None),
    "decode, LZ4": (w.decode, lambda data: (w.encode(data, w.COMP_LZ4),), None),
    "decode, stored": (w.decode, lambda data: (w.encode(data * 8, w.COMP_NONE),), None),
    # Decompression takes several times as long as a copy, so it lets go at a
    # fraction of a copy's size: here 256 KiB of numbers, whose block liblz4
    # decodes (it is not one run of literals) in a few tens of microseconds.
    "decode, LZ4, a quarter MiB": (w.decode, lambda data: (w.encode(NUMBERS[:1 << 18], w.COMP_LZ4),), None),
    "decode, CRC mismatch": (w.decode, lambda data: (container(data * 8, len(data) * 8, 0, crc=1),),
                             w.CrcMismatchError),
    # A block of about 130 KB that yields 32 MiB, under a footer that claims
    # far more: the decoder learns the true size in scratch space, a long job
    # with no result to measure it by.
    "decode, huge claim on a small block": (
        w.decode, lambda data: (container(w.encode(bytes(len(data) * 8), w.COMP_LZ4)[:-20], 0x7E000000, 1),),
        w.DecompressedSizeMismatchError),
}


@pytest.mark.parametrize("name", LONG_CALLS)
def test_other_threads_run_during_a_long_call(name, rare_forced_switches):
    # A thread counts, giving the lock up between counts; the count is read
    # just before and just after the call, with the call's arguments made
    # beforehand. If the call held the interpreter lock from start to end, the
    # counter could not move in between. On a busy machine the counting thread
    # may wait for a processor longer than a call lasts, so the call is
    # repeated until the counter moves, a bounded number of times.
    function, make_arguments, error = LONG_CALLS[name]
    arguments = make_arguments(LONG_DATA)
    done = threading.Event()
    counter = [0]

    def count():
        while not done.is_set():
            counter[0] += 1
            os.sched_yield()  # lets the lock go, takes it back

    def call():
        if error is None:
            function(*arguments)
        else:
            with pytest.raises(error):
                function(*arguments)

    counting = threading.Thread(target=count)
    counting.start()
    try:
        moved = []
        for _ in range(100):
            before = counter[0]
            call()
            moved.append(counter[0] - before)
            if moved[-1] > 0:
                break
    finally:
        done.set()
        counting.join()
    assert moved[-1] > 0, moved

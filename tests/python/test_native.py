"""The wexo package's native module: decode_into and encode over any
C-contiguous buffer, and the mapped-file calls, with wexo_engine's own errors
and messages, the caller's storage left untouched by every refusal, and other
threads running during long calls."""
import array
import ctypes
import errno
import mmap
import os
import sys
import threading
import time
import zlib

import pytest

import wexo_engine as w
from containers import CRC, ORIGINAL_SIZE, container, with_field

n = pytest.importorskip("wexo._native", reason="the wexo package's native module is not on the path")

TEXT = b"native calls move bytes once. " * 3000
CONTENTS = [b"", b"x", TEXT, os.urandom(70_000), bytes(300_000)]
GOOD = [(content, comp_type, w.encode(content, comp_type)) for content in CONTENTS for comp_type in (0, 1, 2)]

# Damaged containers of every kind the decoder reports, each paired with the
# size its footer claims (what a caller would size `out` by).
BLOB = w.encode(TEXT, 1)
DAMAGED = {
    "too small": b"WEXO",
    "bad magic": BLOB[:-1] + b"P",
    "size mismatch": BLOB[1:],
    "crc mismatch": with_field(BLOB, CRC, zlib.crc32(BLOB[:-20]) ^ 1),
    "crc mismatch, stored": container(TEXT, len(TEXT), 0, crc=1),
    "unknown type": container(b"abc", 3, 9),
    "stored, wrong size": container(b"abc", 4, 0),
    "lz4 refuses": container(b"abc", 3, 1),
    "block ends early": with_field(BLOB, ORIGINAL_SIZE, len(TEXT) + 1),
    "block runs past its claim": with_field(BLOB, ORIGINAL_SIZE, len(TEXT) - 1),
    "claim no block can meet": container(BLOB[:-20], 0x7E000000, 1),
    "claim liblz4 refuses": container(BLOB[:-20], 0x7E000001, 1),
}


def claimed_size(blob):
    return int.from_bytes(blob[-20:-16], "little") if len(blob) >= 20 else 0


def engine_error(blob):
    with pytest.raises(w.WexoError) as caught:
        w.decode(blob)
    return type(caught.value), caught.value.args


# A footer whose size field was changed: the CRC covers the payload only, so
# only decoding finds the block's size otherwise, and an `out` sized as that
# footer claims is written first. An `out` of the content's real size, as a
# caller that knows its chunks sizes it, is refused before anything is written.
CLAIM_CHANGED = {"block ends early", "block runs past its claim"}


@pytest.mark.parametrize("name", DAMAGED)
def test_refusals_are_the_modules_own_and_leave_out_untouched(name):
    # The same class (the very object wexo_engine publishes) and the same
    # message as wexo_engine.decode; `out` is sized as the footer claims (capped
    # to keep the test small) and must come back byte for byte as it went in,
    # but where only decoding can find the damage.
    blob = DAMAGED[name]
    out = bytearray(b"\xa5" * min(claimed_size(blob), 1 << 20))
    with pytest.raises(w.WexoError) as caught:
        n.decode_into(blob, out)
    assert (type(caught.value), caught.value.args) == engine_error(blob)
    if name not in CLAIM_CHANGED:
        assert out == b"\xa5" * len(out)


@pytest.mark.parametrize("name", sorted(CLAIM_CHANGED))
def test_a_changed_claim_is_refused_untouched_for_an_out_of_the_real_size(name):
    out = bytearray(b"\xa5" * len(TEXT))
    with pytest.raises(ValueError, match=rf"^out holds {len(TEXT)} bytes, but the content is {claimed_size(DAMAGED[name])} bytes$"):
        n.decode_into(DAMAGED[name], out)
    assert out == b"\xa5" * len(out)


@pytest.mark.parametrize("content, comp_type, blob", GOOD, ids=lambda v: str(len(v)) if isinstance(v, bytes) else None)
def test_decode_into_and_encode_match_the_module(content, comp_type, blob):
    out = bytearray(len(content))
    assert n.decode_into(blob, out) is None
    assert out == content
    assert n.encode(content, comp_type) == blob
    assert n.encode(bytearray(content)) == w.encode(content)


def buffer_kinds(content):
    """The same bytes as every kind of buffer a caller may hold."""
    kinds = {"bytes": content, "bytearray": bytearray(content), "memoryview": memoryview(content),
             "array": array.array("B", content)}
    if content:
        mapped = mmap.mmap(-1, len(content))
        mapped[:] = content
        kinds["mmap"] = mapped
    try:
        import numpy
    except ImportError:
        pass
    else:
        kinds["numpy"] = numpy.frombuffer(content, dtype=numpy.uint8).copy()
        if len(content) % 8 == 0:
            kinds["numpy float64"] = numpy.frombuffer(content, dtype=numpy.float64).copy()
    return kinds


@pytest.mark.parametrize("content", [TEXT, CONTENTS[3]], ids=["text", "random"])
def test_every_buffer_kind_in_and_out(content):
    blob = w.encode(content, 1)
    for name, data in buffer_kinds(blob).items():
        assert n.encode(data, 0) == w.encode(blob, 0), name
        for out_name, out in buffer_kinds(bytes(len(content))).items():
            if out_name in ("bytes", "memoryview"):
                continue  # read-only
            n.decode_into(data, out)
            assert bytes(out) == content, (name, out_name)


def test_out_of_the_wrong_size_names_both_sizes():
    blob = w.encode(TEXT, 1)
    for size in (0, len(TEXT) - 1, len(TEXT) + 1):
        out = bytearray(b"\x5a" * size)
        with pytest.raises(ValueError) as caught:
            n.decode_into(blob, out)
        assert type(caught.value) is ValueError
        assert caught.value.args == (f"out holds {size} bytes, but the content is {len(TEXT)} bytes",)
        assert out == b"\x5a" * size


def test_out_overlapping_the_input_is_refused():
    # Stored content decodes to itself: the one container whose content fits
    # inside the payload, so that even an `out` that is the payload is refused.
    blob = w.encode(TEXT, 0)
    whole = bytearray(blob + bytes(len(TEXT)))
    view = memoryview(whole)
    for start in (0, 1, len(blob) - 1):
        before = bytes(whole)
        with pytest.raises(ValueError, match="overlaps"):
            n.decode_into(view[:len(blob)], view[start:start + len(TEXT)])
        assert whole == before
    # Right behind the input is fine.
    n.decode_into(view[:len(blob)], view[len(blob):])
    assert whole[len(blob):] == TEXT


@pytest.mark.parametrize("out, error", [
    (b"\0" * 3, BufferError),
    (memoryview(bytearray(3)).toreadonly(), BufferError),
    (memoryview(bytearray(6))[::2], BufferError),
    ("abc", TypeError),
    (3, TypeError),
])
def test_out_that_cannot_be_written_whole(out, error):
    # The buffer calls' own errors, whatever the container.
    for blob in (w.encode(b"abc", 0), b"WEXO"):
        with pytest.raises(error):
            n.decode_into(blob, out)


def test_data_that_is_no_contiguous_buffer():
    for data, error in ((memoryview(w.encode(b"abc", 0) * 2)[::2], BufferError), ("text", TypeError), (None, TypeError)):
        with pytest.raises(error):
            n.decode_into(data, bytearray(3))
        with pytest.raises(error):
            n.encode(data)


def test_encode_refuses_as_the_module_does():
    for args in ((b"abc", 7), (b"abc", -1), (b"abc", 1 << 32), (b"abc", "1"), (b"abc", 1.0)):
        with pytest.raises(Exception) as ours:
            n.encode(*args)
        with pytest.raises(Exception) as theirs:
            w.encode(*args)
        assert (type(ours.value), ours.value.args) == (type(theirs.value), theirs.value.args), args


@pytest.mark.parametrize("call, message", [
    (lambda: n.decode_into(b""), "decode_into expected 2 arguments, got 1"),
    (lambda: n.decode_into(b"", bytearray(), 1), "decode_into expected 2 arguments, got 3"),
    (lambda: n.decode_into(data=b"", out=bytearray()), "decode_into() takes no keyword arguments"),
    (lambda: n.encode(), "encode expected at least 1 argument, got 0"),
    (lambda: n.encode(b"", 1, 2), "encode expected at most 2 arguments, got 3"),
    (lambda: n.encode(b"", comp_type=1), "encode() takes no keyword arguments"),
    (lambda: n.test_file(), "test_file expected 1 argument, got 0"),
    (lambda: n.decode_file(0), "decode_file expected 2 arguments, got 1"),
    (lambda: n.encode_file(0), "encode_file expected 3 arguments, got 1"),
])
def test_arguments_are_positional_only(call, message):
    with pytest.raises(TypeError) as caught:
        call()
    assert caught.value.args == (message,)


def test_exports_held_while_other_threads_resize_the_bytearray(rare_forced_switches):
    # While a long call reads `data` and writes `out`, both bytearrays stay put:
    # other threads' resizes fail with BufferError, and the call's result is
    # right. Each resizer grows and shrinks its bytearray back within one hold
    # of the interpreter (the long switch interval), and lets go only between
    # such pairs, so the calls see the bytearrays unchanged, or resizes refused.
    # Incompressible content makes the LZ4 calls take long enough.
    content = os.urandom(1 << 23)
    blob = bytearray(w.encode(content, 1))
    out = bytearray(len(content))
    outcomes = {"refused": 0, "resized": 0}
    done = threading.Event()

    def resizer(target):
        while not done.is_set():
            try:
                target.extend(b"x")
                del target[-1]
                outcomes["resized"] += 1
            except BufferError:
                outcomes["refused"] += 1
            time.sleep(0)

    threads = [threading.Thread(target=resizer, args=(target,)) for target in (blob, out)]
    for t in threads:
        t.start()
    try:
        for _ in range(20):
            n.decode_into(blob, out)
            assert out == content
            assert n.encode(blob, 0) == w.encode(bytes(blob), 0)
            if outcomes["refused"]:
                break
    finally:
        done.set()
        for t in threads:
            t.join()
    assert outcomes["refused"] > 0, outcomes


@pytest.fixture
def rare_forced_switches():
    # As in test_threads.py: with a long switch interval, another thread runs
    # during a call only if the call lets the interpreter go.
    old = sys.getswitchinterval()
    sys.setswitchinterval(30)
    yield
    sys.setswitchinterval(old)


LONG_DATA = os.urandom(1 << 22)


def long_calls(tmp_path):
    """name: a call that takes long, its arguments made beforehand."""
    stored = w.encode(LONG_DATA * 8, 0)
    lz4 = w.encode(LONG_DATA, 1)
    source = tmp_path / "source.wexo"
    source.write_bytes(lz4)
    raw = tmp_path / "raw"
    raw.write_bytes(LONG_DATA)
    out = bytearray(len(LONG_DATA))
    big_out = bytearray(len(LONG_DATA) * 8)

    def decode_file():
        with open(source, "rb") as src, open(tmp_path / "target", "w+b") as target:
            return n.decode_file(src.fileno(), target.fileno())

    def on_file(path, function, *args):
        def call():
            with open(path, "rb") as f:
                return function(f.fileno(), *args)
        return call

    return {
        "decode_into, LZ4": lambda: n.decode_into(lz4, out),
        "decode_into, stored": lambda: n.decode_into(stored, big_out),
        "encode, LZ4": lambda: n.encode(LONG_DATA, 1),
        "decode_file": decode_file,
        "test_file": on_file(source, n.test_file),
        "encode_file": lambda: encode_file_at(raw, 1),
    }


@pytest.mark.parametrize("name", ["decode_into, LZ4", "decode_into, stored", "encode, LZ4", "decode_file",
                                  "test_file", "encode_file"])
def test_other_threads_run_during_a_long_call(name, rare_forced_switches, tmp_path):
    # A thread counts, giving the lock up between counts; if the call held the
    # interpreter from start to end, the count could not move during it. The
    # call is repeated a bounded number of times, for a busy machine.
    call = long_calls(tmp_path)[name]
    done = threading.Event()
    counter = [0]

    def count():
        while not done.is_set():
            counter[0] += 1
            os.sched_yield()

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


def write_file(path, data):
    path.write_bytes(data)
    return path


def decode_file_at(path, target_path):
    with open(path, "rb") as source, open(target_path, "w+b") as target:
        return n.decode_file(source.fileno(), target.fileno())


def checked_at(path):
    with open(path, "rb") as source:
        return n.test_file(source.fileno())


def encode_file_at(path, comp_type):
    """The container encode_file writes into a new file, checked against the
    size it returns."""
    with open(path, "rb") as source, open(str(path) + ".wexo", "w+b") as target:
        size = n.encode_file(source.fileno(), target.fileno(), comp_type)
        container = target.read()
    assert len(container) == size
    return container


# Content of several of decode_file's windows, text ending in incompressible
# bytes, as the command's large files are.
LARGE = TEXT * 1500 + os.urandom(3 << 20)


@pytest.mark.parametrize("content, comp_type, blob", GOOD + [(LARGE, 1, w.encode(LARGE, 1))],
                         ids=lambda v: str(len(v)) if isinstance(v, bytes) else None)
def test_file_calls_round_trip(content, comp_type, blob, tmp_path):
    source = write_file(tmp_path / "c.wexo", blob)
    assert decode_file_at(source, tmp_path / "out") == len(content)
    assert (tmp_path / "out").read_bytes() == content
    assert checked_at(source) == len(content)
    raw = write_file(tmp_path / "raw", content)
    assert encode_file_at(raw, comp_type) == blob


@pytest.mark.parametrize("name", DAMAGED)
def test_file_refusals_are_the_modules_own(name, tmp_path):
    source = write_file(tmp_path / "c.wexo", DAMAGED[name])
    expected = engine_error(DAMAGED[name])
    for call in (lambda: decode_file_at(source, tmp_path / "out"), lambda: checked_at(source)):
        with pytest.raises(w.WexoError) as caught:
            call()
        assert (type(caught.value), caught.value.args) == expected


def test_encode_file_refuses_as_encode_does(tmp_path):
    raw = write_file(tmp_path / "raw", b"abc")
    for comp_type in (7, -1, "1"):
        with pytest.raises(Exception) as ours:
            encode_file_at(raw, comp_type)
        with pytest.raises(Exception) as theirs:
            w.encode(b"abc", comp_type)
        assert (type(ours.value), ours.value.args) == (type(theirs.value), theirs.value.args)


def test_only_regular_files_are_mapped(tmp_path):
    read_end, write_end = os.pipe()
    try:
        for call in (lambda: n.test_file(read_end), lambda: n.encode_file(read_end, os.open(tmp_path / "e", os.O_RDWR | os.O_CREAT), 1),
                     lambda: n.decode_file(read_end, os.open(tmp_path / "t", os.O_RDWR | os.O_CREAT))):
            with pytest.raises(OSError) as caught:
                call()
            assert caught.value.errno == errno.EINVAL
    finally:
        os.close(read_end)
        os.close(write_end)
    closed = os.open(tmp_path, os.O_RDONLY)
    os.close(closed)
    with pytest.raises(OSError) as caught:
        n.test_file(closed)
    assert caught.value.errno == errno.EBADF
    with pytest.raises(TypeError):
        n.test_file("0")


LIBC = ctypes.CDLL(None, use_errno=True)


@pytest.fixture
def tiny_tmpfs(tmp_path):
    """A tmpfs of 1 MiB, mounted by the system call itself, where the tests run
    in a mount namespace of their own (the toolchain root's); skipped elsewhere,
    so that nothing is mounted on a machine's own tree."""
    try:
        shared = os.readlink("/proc/self/ns/mnt") == os.readlink("/proc/1/ns/mnt")
    except PermissionError:
        shared = False  # the first process is another namespace's, which this one cannot see into
    if shared:
        pytest.skip("not in a mount namespace of the tests' own")
    path = tmp_path / "tmpfs"
    path.mkdir()
    if LIBC.mount(b"tmpfs", str(path).encode(), b"tmpfs", 0, b"size=1m") != 0:
        pytest.skip(f"cannot mount a tmpfs here: {os.strerror(ctypes.get_errno())}")
    yield path
    LIBC.umount2(str(path).encode(), 0)


@pytest.mark.thread_unsafe
def test_a_full_file_system_is_enospc_before_any_work(tiny_tmpfs, tmp_path):
    source = write_file(tmp_path / "c.wexo", w.encode(TEXT * 100, 1))
    with pytest.raises(OSError) as caught:
        decode_file_at(source, tiny_tmpfs / "out")
    assert caught.value.errno == errno.ENOSPC


@pytest.mark.parametrize("call", ["decode_file", "test_file", "encode_file"])
def test_a_source_shortened_during_a_call_is_an_oserror(call, fresh_python, tmp_path):
    # Another thread truncates the source again and again while the call
    # reads it: the call ends with EIO ("... shortened while it was read") or,
    # when it got there first, with its result or the error of the shortened
    # file, and the process never dies of the bus error. In a fresh process,
    # so that a crash fails this test alone.
    script = f"""
        import errno, os, threading, time
        import wexo_engine as w, wexo._native as n
        content = b"shortened files " * (4 << 20) + os.urandom(8 << 20)
        blob = content if {call!r} == "encode_file" else w.encode(content, 1)
        path = {str(tmp_path / "source")!r}
        outcomes = set()
        for attempt in range(30):
            with open(path, "wb") as f:
                f.write(blob)
                # Written back first: ext4 makes a truncation of dirty pages
                # wait for their writeback, which can outlast the call.
                os.fsync(f.fileno())
            source = os.open(path, os.O_RDWR)
            def truncate():
                time.sleep(0.001 * (attempt % 10))
                os.ftruncate(source, len(blob) // 3)
            t = threading.Thread(target=truncate)
            t.start()
            try:
                if {call!r} == "decode_file":
                    target = os.open(path + ".out", os.O_RDWR | os.O_CREAT | os.O_TRUNC)
                    try:
                        n.decode_file(source, target)
                    finally:
                        os.close(target)
                elif {call!r} == "test_file":
                    n.test_file(source)
                else:
                    target = os.open(path + ".out", os.O_RDWR | os.O_CREAT | os.O_TRUNC)
                    try:
                        n.encode_file(source, target, 1)
                    finally:
                        os.close(target)
                outcomes.add("done")
            except OSError as e:
                assert e.errno == errno.EIO, e
                outcomes.add("EIO")
            except w.WexoError:
                outcomes.add("damaged")
            t.join()
            os.close(source)
            if "EIO" in outcomes:
                break
        print(sorted(outcomes))
    """
    out = fresh_python(script).stdout
    assert "EIO" in out, out

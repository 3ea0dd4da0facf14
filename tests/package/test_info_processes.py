"""`wexo info -r` splits a directory of many files between forked copies of
itself: its lines, their order and its exit status must be those of one process,
and no copy may outlive the run, whatever becomes of it."""
import io
import os
import shutil
import subprocess

import pytest
import wexo_engine as w

from fresh_process import run_fresh
from helpers import WEXO, wexo


@pytest.fixture(scope="module")
def large_directory(tmp_path_factory):
    """1,100 containers, with a failure of each kind spread among them, and a
    subdirectory whose files come after them."""
    top = tmp_path_factory.mktemp("info") / "top"
    os.makedirs(top / "sub")
    for i in range(1100):
        (top / f"c{i:04d}.wexo").write_bytes(w.encode(b"row %d " % i * (i % 7 + 1), i % 3))
    (top / "c0100.wexo").write_bytes(b"WEXO")                         # too small
    (top / "c0600.wexo").write_bytes(b"\0" * 40)                      # bad magic
    (top / "c0900.wexo").write_bytes(w.encode(b"cut short", 0)[1:])   # size mismatch
    os.mkfifo(top / "c0700.fifo")                                     # not read at all
    os.symlink("gone", top / "c1050.broken")                          # fails to open
    (top / "sub" / "last.wexo").write_bytes(w.encode(b"last"))
    return top


@pytest.mark.skipif(shutil.which("strace") is None, reason="strace is not installed")
@pytest.mark.parametrize("form", [[], ["--json"]], ids=["text", "json"])
def test_several_processes_print_what_one_prints(large_directory, tmp_path, form):
    one = wexo("info", "-r", "--processes", "1", *form, large_directory)
    assert one.returncode == 1
    assert len(one.stdout.splitlines()) + len(one.stderr.splitlines()) == 1103 + (not form)  # files, and the header
    for jobs in ("2", "8"):
        trace = tmp_path / f"trace-{jobs}"
        several = subprocess.run(["strace", "-f", "-qq", "-o", str(trace), "-e", "trace=clone,clone3,fork,vfork", "-e", "signal=none",
                                  *WEXO, "info", "-r", "--processes", jobs, *form, str(large_directory)], capture_output=True)
        # Line by line, so that a difference shows where it is.
        assert several.stdout.splitlines() == one.stdout.splitlines()
        assert (several.returncode, several.stdout, several.stderr) == (one.returncode, one.stdout, one.stderr)
        # 1,100 files make two shares of at least 512, each in a copy; the
        # subdirectory is too small to share.
        assert len(trace.read_text().splitlines()) == 2, trace.read_text()


FORKED = """
import os, sys
from wexo.forked import results_in_order
parent = os.getpid()
parts = [list(range(i * 10, i * 10 + 10)) for i in range(5)]

def work(part):
    return [(n, n * n) for n in part]

expected = [work(part) for part in parts]

def assert_waited_for(pids):
    for pid in pids:
        try:
            os.waitpid(pid, os.WNOHANG)
        except ChildProcessError:
            continue
        raise AssertionError(f"copy {pid} was not waited for")
"""


def test_results_come_in_order_from_the_copies():
    out = run_fresh(FORKED + """
def where(part):
    return [os.getpid()] + work(part)

results = list(results_in_order(parts, where))
assert [r[1:] for r in results] == expected
pids = [r[0] for r in results]
assert parent not in pids and len(set(pids)) == 5, pids
assert_waited_for(pids)
print("ok")
""")
    assert out == "ok\n"


@pytest.mark.parametrize("failure", [
    "raise MemoryError",                          # the copy's work fails
    "os._exit(0)",                                # it ends well but sends nothing
    "os.kill(os.getpid(), 9)",                    # it is killed
    "return [object()]",                          # what it would send cannot be sent
])
def test_a_copy_that_fails_has_its_part_done_by_the_parent(failure):
    # Parts 1 and 3 fail in their copies only: the parent does them again, and
    # the results are whole and in order.
    out = run_fresh(FORKED + f"""
def fragile(part):
    if os.getpid() != parent and part[0] in (10, 30):
        {failure}
    return work(part)

assert list(results_in_order(parts, fragile)) == expected
print("ok")
""")
    assert out == "ok\n"


def test_no_fork_no_pipe_or_other_threads_means_the_parent_does_it_all():
    out = run_fresh(FORKED + """
import threading, time
real_fork, real_pipe = os.fork, os.pipe

def failing(*args):
    raise OSError(11, "Resource temporarily unavailable")

def here(part):
    assert os.getpid() == parent
    return work(part)

os.fork = failing
assert list(results_in_order(parts, here)) == expected
os.fork, os.pipe = real_fork, failing
assert list(results_in_order(parts, here)) == expected
os.pipe = real_pipe
stop = threading.Event()
other = threading.Thread(target=stop.wait)
other.start()
try:
    assert list(results_in_order(parts, here)) == expected
finally:
    stop.set()
    other.join()
print("ok")
""")
    assert out == "ok\n"


@pytest.mark.parametrize("how", ["closed", "interrupted"])
def test_copies_still_running_are_ended_when_the_caller_stops(how):
    # The copies would take a minute; the caller stops after the first result
    # (a reader gone, `| head`) or is interrupted while it waits (Ctrl-C). Every
    # copy is ended and waited for at once.
    out = run_fresh(FORKED + f"""
import time
forked_pids = []
real_fork = os.fork

def recording_fork():
    pid = real_fork()
    if pid:
        forked_pids.append(pid)
    return pid

os.fork = recording_fork

def slow(part):
    if os.getpid() != parent and part[0] != 0:
        time.sleep(60)
    return work(part)

start = time.monotonic()
results = results_in_order(parts, slow)
assert next(results) == expected[0]
if {how!r} == "closed":
    results.close()
else:
    real_read = os.read

    def interrupted(*args):
        raise KeyboardInterrupt

    os.read = interrupted
    try:
        next(results)
    except KeyboardInterrupt:
        pass
    else:
        raise AssertionError("the interruption was lost")
    os.read = real_read
assert time.monotonic() - start < 30
assert len(forked_pids) == 5
assert_waited_for(forked_pids)
print("ok")
""")
    assert out == "ok\n"


class ShortWrites(io.RawIOBase):
    """A raw stream that takes at most 1,000 bytes a write, as a pipe may take
    less than asked when a signal cuts the write short."""

    def __init__(self):
        self.taken = bytearray()

    def writable(self):
        return True

    def write(self, data):
        self.taken += bytes(data[:1000])
        return min(len(data), 1000)


def test_unbuffered_output_is_written_whole():
    # Under PYTHONUNBUFFERED (which the test runs set) a text stream hands each
    # text to its raw stream in one write and drops what that did not take: a
    # run of rows from a copy lost all but its first 64 KiB that way.
    from wexo.info import writer

    text = "".join(f"row {i}\n" for i in range(20_000))
    raw = ShortWrites()
    writer(io.TextIOWrapper(raw, encoding="utf-8", write_through=True))(text)
    assert raw.taken.decode() == text
    plain = ShortWrites()
    io.TextIOWrapper(plain, encoding="utf-8", write_through=True).write(text)
    assert len(plain.taken) < len(text)  # what the stream's own write does

"""Reading a large local file into a new bytes object on several threads.

The module's calls take `bytes`, so a file is read whole into a new bytes
object first. From 32 MiB on, glibc maps every such object fresh from the
kernel, and each of its pages faults in as the read first writes it: on these
VMs about a microsecond a page, most of what a large read costs (a 176 MiB
container took 75 ms on one thread, of which copying the page cache is a
fifth). Threads that read parts of the file into the same object take their
faults at the same time: 38 ms on two threads, 25 on four.

Python cannot write into a bytes object, so each part is read by the C
library's `pread`, through ctypes, which lets go of the interpreter for the
call, into the buffer that PyBytes_AsString gives. The C API allows writing
a bytes object's buffer only while the object is new and nobody else holds
it, as when C code makes one to read into; this one is what `bytes(size)` has
just made, and it is handed on only once it is full. At these sizes
`bytes(size)` comes from calloc, which leaves a fresh mapping untouched, so
no page is written before a read writes it.

Whatever does not fit this plan is left to the caller's ordinary read: not a
regular file, a file that turns out shorter or longer than its status said
(it changed while being read), or an interpreter without ctypes.
"""
from __future__ import annotations

import errno
import os

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any

# Below this size glibc serves a read's bytes object from memory the process
# already has, once it has freed one of that size (its mapping threshold rises
# to at most 32 MiB), so a second thread only adds its start-up.
PARALLEL_FROM = 32 << 20
# Each thread reads at least this much: a thread costs tens of microseconds
# to start and join, a few percent of what 8 MiB of fresh pages cost here.
LEAST_PER_THREAD = 8 << 20

_pread: Any = None
_buffer_of: Any = None
_errno_of_call: Any = None


def _load() -> bool:
    """Binds pread and PyBytes_AsString; False where ctypes is missing. Two
    threads that get here together bind the same functions twice."""
    global _pread, _buffer_of, _errno_of_call
    if _pread is None:
        try:
            import ctypes
        except ImportError:
            _pread = False
        else:
            libc = ctypes.CDLL(None, use_errno=True)
            pread = libc.pread
            pread.restype = ctypes.c_ssize_t
            pread.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int64]
            buffer_of = ctypes.pythonapi.PyBytes_AsString
            buffer_of.restype = ctypes.c_void_p
            buffer_of.argtypes = [ctypes.py_object]
            _buffer_of = buffer_of
            _errno_of_call = ctypes.get_errno
            _pread = pread
    return _pread is not False


def thread_count(size: int, threads: int) -> int:
    """How many threads read a file of `size` bytes when `threads` may."""
    if size < PARALLEL_FROM:
        return 1
    return max(1, min(threads, size // LEAST_PER_THREAD))


class _Changed(Exception):
    """The file is not the length its status gave."""


def _read_part(fd: int, address: int, start: int, end: int) -> None:
    while start < end:
        got = _pread(fd, address + start, end - start, start)
        if got < 0:
            code = _errno_of_call()
            if code == errno.EINTR:
                continue
            raise OSError(code, os.strerror(code))
        if got == 0:
            raise _Changed
        start += got


def read_new_bytes(fd: int, size: int, threads: int) -> bytes | None:
    """The `size` bytes of the regular file open as `fd` (the size its status
    gave), read in parts by up to `threads` threads, the calling one among
    them; None when the caller should read the file itself. The file's offset
    is left where it was."""
    count = thread_count(size, threads)
    if count < 2 or not _load():
        return None
    import threading

    data = bytes(size)
    address = _buffer_of(data)
    step = -(-size // count)
    failures: list[BaseException] = []

    def part(start: int) -> None:
        try:
            _read_part(fd, address, start, min(start + step, size))
        except BaseException as e:
            failures.append(e)

    # Every thread started is joined before this returns or raises: the
    # threads write through a bare address into `data`, which must outlive
    # them. Daemon threads, as the command's own: an interrupted run exits
    # without waiting for reads whose result nobody will use.
    starts = range(0, size, step)
    helpers: list[threading.Thread] = []
    try:
        for start in starts[1:]:
            helper = threading.Thread(target=part, args=(start,), name="wexo-read", daemon=True)
            try:
                helper.start()
            except RuntimeError:
                break  # no more threads to be had: this one reads what is left
            helpers.append(helper)
        for start in [starts[0], *starts[1 + len(helpers):]]:
            part(start)
    finally:
        for helper in helpers:
            helper.join()
    if failures:
        error = next((e for e in failures if not isinstance(e, _Changed)), None)
        if error is not None:
            raise error
        return None  # shorter than its status said
    if os.pread(fd, 1, size):
        return None  # longer: it grew while it was read
    return data

"""Work split between forked copies of this process, its results kept in order.

`wexo info` of a directory of many small containers is four system calls a
file (open, a seek, a read of 20 bytes, close), which are most of its time, and
one process cannot overlap them: threads would hand the interpreter over at
every call, which costs what the overlap gains. Forked copies can, each with
the modules and the directory descriptor already open, and each sending its
lines back through a pipe. A copy's result is used only when it arrived whole
(a copy says how long it is before sending it); otherwise this process does
that part itself, so a failure to fork or a lost copy changes nothing but the
time.
"""
from __future__ import annotations

import fcntl
import gc
import marshal
import os
import signal
import sys

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable, Iterator, Sequence
    from typing import Any, TypeVar

    Part = TypeVar("Part")
    Result = TypeVar("Result")

_READ_STEP = 1 << 20
_PIPE_SIZE = 1 << 20  # the most an unprivileged process may ask for


def results_in_order(parts: Sequence[Part], work: Callable[[Part], Result]) -> Iterator[Result]:
    """work(part) for each part, in the order of `parts`, each computed in a
    forked copy of this process. `work` must not write to the standard
    streams and must return what marshal can carry. The copies are waited for
    once every result is in (their ending overlaps the caller's use of the
    results), and when the caller stops early (an error, Ctrl-C, a generator
    closed) those still running are ended first."""
    threading = sys.modules.get("threading")
    if threading is not None and threading.active_count() > 1:
        # A copy gets only the forking thread: a lock that another thread held
        # at that moment would stay held in the copy for good.
        for part in parts:
            yield work(part)
        return
    started: list[tuple[int, int] | None] = []  # (read end, pid), or None where no copy runs
    finished: list[int] = []  # copies whose results are in: they are ending
    # The copies start their work together, once the last is made: a copy at
    # work writes to pages it still shares with this process, and each such
    # write copies the page under locks that the next fork needs too (forks
    # took 3 to 4 ms instead of 0.4 while the first copies ran).
    go_read, go_write = _pipe()
    try:
        for part in parts:
            started.append(_start(part, work, started, go_read, go_write))
        if go_write >= 0:
            os.close(go_write)  # the copies' signal to start
            go_write = -1
        for index, part in enumerate(parts):
            child = started[index]
            result = None
            if child is not None:
                read_end, pid = child
                started[index] = None
                try:
                    result = _collect(read_end)
                except BaseException:
                    _end(pid)  # interrupted: the copy's result is of no more use
                    raise
                finally:
                    os.close(read_end)
                finished.append(pid)
            yield result if result is not None else work(part)
    finally:
        for end in (go_read, go_write):
            if end >= 0:
                os.close(end)
        for child in started:
            if child is not None:
                os.close(child[0])
                _end(child[1])
        for pid in finished:
            _reap(pid)


def _pipe() -> tuple[int, int]:
    """A pipe's (read end, write end), or (-1, -1) when none can be made."""
    try:
        return os.pipe()
    except OSError:
        return -1, -1


def _start(part: Part, work: Callable[[Part], Result], started: list[tuple[int, int] | None],
           go_read: int, go_write: int) -> tuple[int, int] | None:
    try:
        read_end, write_end = os.pipe()
    except OSError:
        return None
    try:
        # Room for a copy's whole result, so that it can end while the parent
        # still reads the copies before it.
        fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, _PIPE_SIZE)
    except OSError:
        pass
    try:
        pid = os.fork()
    except OSError:
        os.close(read_end)
        os.close(write_end)
        return None
    if pid == 0:
        _run_child(part, work, read_end, write_end, started, go_read, go_write)
    os.close(write_end)
    return read_end, pid


def _run_child(part: Part, work: Callable[[Part], Result], read_end: int, write_end: int,
               started: list[tuple[int, int] | None], go_read: int, go_write: int) -> None:
    """The copy's whole life: it never returns, and it leaves this process's
    buffers, handlers and exit functions alone, which are the parent's."""
    status = 1
    try:
        os.close(read_end)
        for child in started:
            if child is not None:
                os.close(child[0])  # the earlier copies' pipes are the parent's to read
        # A collection would touch every inherited object, and so copy every
        # page of them; the copy lives for milliseconds.
        gc.disable()
        if go_read >= 0:
            os.close(go_write)
            os.read(go_read, 1)  # the end of the file, once the parent has made every copy
        data = marshal.dumps(work(part))  # type: ignore[arg-type]  # what it cannot carry raises
        view = memoryview(len(data).to_bytes(8, "little") + data)
        while view:
            view = view[os.write(write_end, view):]
        os.close(write_end)  # the end of the result, before this copy's own ending
        status = 0
    except BaseException:  # noqa: S110 - the parent does the part again
        pass
    finally:
        os._exit(status)


def _collect(read_end: int) -> Any:
    """The copy's result, or None when it did not send it whole: it says how
    long its result is before sending it. (A result is never None itself: it
    is what `work` returns, a list for every caller.)"""
    chunks = []
    try:
        while chunk := os.read(read_end, _READ_STEP):
            chunks.append(chunk)
    except OSError:
        return None
    data = b"".join(chunks)
    if len(data) < 8 or int.from_bytes(data[:8], "little") != len(data) - 8:
        return None
    try:
        result = marshal.loads(memoryview(data)[8:])
    except (EOFError, ValueError, TypeError):
        return None
    return result


def _end(pid: int) -> None:
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    _reap(pid)


def _reap(pid: int) -> None:
    try:
        os.waitpid(pid, 0)
    except ChildProcessError:
        pass

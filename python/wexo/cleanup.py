"""The temporary outputs in progress, removed when the run is interrupted.

Every output is first written under a temporary name that is registered here
as it is created. An interruption (Ctrl-C, SIGTERM) cancels the run: the
registered files are removed, and from then on no thread may create a new
temporary file, rename one into place or remove a source. Registration, the
rename and the cancellation take the same lock, so an output is either renamed
complete or removed, never both and never neither.
"""
from __future__ import annotations

import contextlib
import os
import threading
from collections.abc import Callable, Iterator

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import TypeVar

    T = TypeVar("T")

_lock = threading.Lock()
_pending: dict[int, Callable[[], None]] = {}
_next_key = 0
_cancelled = False
_directories: list[str] = []  # made by this run for its outputs, in the order made


class Cancelled(Exception):
    """Raised in a worker that reaches a commit point after the run was cancelled."""


@contextlib.contextmanager
def registered(remove: Callable[[], None], create: Callable[[], T] | None = None) -> Iterator[T | None]:
    """Keeps `remove` (which deletes one temporary file and tolerates its
    absence) registered for the duration of the block, and calls it when the
    block ends by an exception. `create` makes the file, under the same lock
    as the registration, and what it returns is the block's value.

    Made under the lock, the file exists exactly while it is registered: a
    cancel() that came between the registration and the creation would find
    nothing to remove, and the file made just after would stay behind (the
    process leaves without waiting for the thread that made it). An exception
    in any step, even one raised just after the file was made, removes it; the
    file is forgotten only once it is removed, so a removal cut short leaves
    it registered for cancel()."""
    global _next_key
    with _lock:
        if _cancelled:
            raise Cancelled
        key = _next_key
        _next_key += 1
        _pending[key] = remove
        try:
            made = create() if create is not None else None
        except BaseException:
            with contextlib.suppress(OSError):
                remove()
            del _pending[key]
            raise
    try:
        yield made
    except BaseException:
        remove()
        _forget(key)
        raise
    _forget(key)


def _forget(key: int) -> None:
    with _lock:
        _pending.pop(key, None)


@contextlib.contextmanager
def commit() -> Iterator[None]:
    """Holds the lock for a rename into place or a source's removal."""
    with _lock:
        if _cancelled:
            raise Cancelled
        yield


# How long cancel() waits for a commit in progress. A local rename or unlink
# takes microseconds; one on a remote store that stopped answering would hold
# the lock for as long as its connection waits, and an interrupted run must
# still end: it then removes what it can without the lock.
CANCEL_WAIT = 2.0


def cancel() -> None:
    """Stops every commit and removes every temporary file still registered.
    Called by the main thread, which never holds the lock itself: the worker
    threads take it only around short steps, and are never interrupted."""
    global _cancelled
    locked = _lock.acquire(timeout=CANCEL_WAIT)
    try:
        _cancelled = True
        removers = list(_pending.values())
        _pending.clear()
    finally:
        if locked:
            _lock.release()
    for remove in removers:
        with contextlib.suppress(Exception):
            remove()
    remove_empty_directories()


def made_directory(path: str) -> None:
    """Notes a directory that this run made to hold an output."""
    _directories.append(path)  # list.append is atomic: no lock needed


def remove_empty_directories() -> None:
    """Removes each directory this run made that holds nothing, the deepest
    first: the outputs that failed leave no empty mirror of their tree."""
    for path in reversed(_directories):
        with contextlib.suppress(OSError):
            os.rmdir(path)
    _directories.clear()

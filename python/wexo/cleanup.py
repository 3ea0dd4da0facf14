"""The temporary outputs in progress, removed when the run is interrupted.

Every output is first written under a temporary name that is registered here
before it is created. An interruption (Ctrl-C, SIGTERM) cancels the run: the
registered files are removed, and from then on no thread may create a new
temporary file, rename one into place or remove a source. Registration, the
rename and the cancellation take the same lock, so an output is either renamed
complete or removed, never both and never neither.
"""
from __future__ import annotations

import contextlib
import threading
from collections.abc import Callable, Iterator

_lock = threading.Lock()
_pending: dict[int, Callable[[], None]] = {}
_next_key = 0
_cancelled = False


class Cancelled(Exception):
    """Raised in a worker that reaches a commit point after the run was cancelled."""


@contextlib.contextmanager
def registered(remove: Callable[[], None]) -> Iterator[None]:
    """Keeps `remove` (which deletes one temporary file and tolerates its
    absence) registered for the duration of the block, and calls it when the
    block ends by an exception.

    With one thread, Ctrl-C raises in the very thread that writes, between any
    two steps: just after the file is created, before the writer's own handler
    is entered. So the removal happens here, for anything that leaves the
    block, and the file is forgotten only once it is removed: a removal cut
    short leaves it registered for cancel()."""
    global _next_key
    with _lock:
        if _cancelled:
            raise Cancelled
        key = _next_key
        _next_key += 1
        _pending[key] = remove
    try:
        yield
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


def cancel() -> None:
    """Stops every commit and removes every temporary file still registered."""
    global _cancelled
    with _lock:
        _cancelled = True
        removers = list(_pending.values())
        _pending.clear()
    for remove in removers:
        with contextlib.suppress(Exception):
            remove()

"""What every kind of store shares (storage.py picks the store for a path).

Each store reads a whole file together with what it was
when read (its status, or what the store knows of its version), writes an
output atomically, and removes a source only while it is still the file that
was read: a file appended to, rewritten or replaced during the run is kept.

Outputs are written under a temporary name beside the target, so a failure
or an interruption (cleanup.py) leaves no half-written file under the
target's name.
"""
from __future__ import annotations

import os
import threading

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable
    from typing import Protocol

    class Storage(Protocol):
        def read(self, path: str,
                 judge_tail: Callable[[int, bytes], object] | None = None) -> tuple[bytes, object]:
            """The whole file, and what it was when it was read (given back
            to `remove` and `kept`). `judge_tail(length, last 20 bytes)`, when
            given, may raise before the rest of the file is read."""
        def tail(self, path: str, size: int | None) -> tuple[int, bytes]: ...
        def size(self, path: str) -> int: ...
        def kept(self, seen: object) -> os.stat_result | None:
            """What an output keeps of its source (permissions, times), from
            what `read` saw of it."""
        def exists(self, path: str) -> bool: ...
        def write(self, path: str, data: bytes, source: os.stat_result | None, durable: bool,
                  replace: bool) -> None: ...
        def remove(self, path: str, seen: object) -> None:
            """Removes the source unless it changed since `read` saw it;
            raises SourceChanged then."""

# The longest name a file system takes for one entry, in bytes (Linux's NAME_MAX).
NAME_MAX = 255
# What ends the name of every temporary output: `.NAME.RANDOM.wexo-tmp`.
TEMPORARY_SUFFIX = ".wexo-tmp"


def is_url(path: str) -> bool:
    return "://" in path


def temporary_name(target: str, sep: str = "/") -> str:
    head, _, name = target.rpartition(sep)
    tag = f".{os.urandom(4).hex()}{TEMPORARY_SUFFIX}"
    # The temporary must fit wherever the output's own name fits: a name near
    # the limit is shortened in it, and the random part keeps it unique.
    while name and len(os.fsencode(f".{name}{tag}")) > NAME_MAX:
        name = name[:-1]
    hidden = f".{name}{tag}"
    return f"{head}{sep}{hidden}" if head or target.startswith(sep) else hidden


def is_temporary_name(name: str) -> bool:
    """Whether a file's name is one that temporary_name makes: such a file is
    what an interrupted run (kill -9) left, never a source."""
    if not (name.startswith(".") and name.endswith(TEMPORARY_SUFFIX)):
        return False
    tag = name[:-len(TEMPORARY_SUFFIX)].rpartition(".")[2]
    return len(tag) == 8 and all(c in "0123456789abcdef" for c in tag) and len(name) > 1 + 9 + len(TEMPORARY_SUFFIX)


class _Share(threading.local):
    # Set by the run's memory budget (threads.py) around one file's work on
    # this thread: it takes the bytes the work holds from then on.
    holds: Callable[[int], None] | None = None


share = _Share()


def sending(amount: int) -> None:
    """Said by a store as it starts to send an output to a server: the
    file's work holds `amount` bytes from now on (its input is gone by then),
    for as long as the upload takes, far longer than the call that needed
    input and output together. The budget gives the rest to the files that
    wait."""
    holds = share.holds
    if holds is not None:
        holds(amount)


class SourceChanged(Exception):
    """`--rm` found the source other than it was read: it is kept."""


class ErrorsNameTheOutput:
    """An error about the temporary file, or one that names no file (a write
    that found the disk full), is reported with the output's name, the one the
    user knows: the temporary is gone by then."""

    def __init__(self, temporary: str, target: str) -> None:
        self.hidden = temporary.rpartition("/")[2]
        self.target = target

    def __enter__(self) -> None:
        pass

    def __exit__(self, kind: object, error: BaseException | None, trace: object) -> None:
        if not isinstance(error, OSError):
            return
        if str(error.filename).endswith(self.hidden) or (error.filename is None and error.errno is not None):
            error.filename = self.target

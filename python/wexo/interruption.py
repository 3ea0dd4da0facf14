"""Ctrl-C, SIGTERM and SIGHUP: turned into an exception only where it is safe.

Python runs a signal's handler in the main thread, between any two steps of
whatever that thread is doing. A handler that raises there can leave a lock
of the interrupted code held for good (a `with` block, or a generator-based
context manager, cut between taking the lock and the code that gives it back),
and the cleanup that follows waits on that lock for ever. So while files are
being worked on, the handler raises nothing: it notes the signal and wakes
the main thread, which at that moment only waits for outcomes and holds no
lock of the run; the main thread then raises `Interrupted` itself. Outside a
run (while the files are being listed) nothing holds such a lock, and the
handler raises at once. A raise that lands in code whose exceptions Python
only reports (a weak reference's callback, a `__del__`) is not reported: the
signal stays noted, and the command acts on it at its next check.
"""
from __future__ import annotations

import contextlib
import signal
import sys

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable, Iterator
    from typing import NoReturn

# The first signal received; later ones change nothing.
_received: int | None = None
# While a run is under way: what wakes its main thread. Called from the
# handler, so it must not take a lock (SimpleQueue.put may: it is reentrant).
_wake: Callable[[], None] | None = None


class Interrupted(BaseException):
    """The run was ended by a signal; args[0] is its number."""

    @property
    def status(self) -> int:
        """The exit status of a process that the signal ended: 128 + its number."""
        return 128 + int(self.args[0])


def handle(signum: int, frame: object) -> None:
    global _received
    if _received is not None:
        # The run is ending already: a second Ctrl-C must not cut short the
        # cleanup that the first one started.
        return
    _received = signum
    wake = _wake
    if wake is None:
        raise Interrupted(signum)
    wake()


def install() -> None:
    """Handles SIGTERM, and SIGINT and SIGHUP unless the command was started
    with them ignored: a background job of a script ignores SIGINT, one under
    nohup SIGHUP, and the command, like gzip, keeps them so. A closed terminal
    or a dropped ssh session hangs up: the default would end the process with
    its temporary files in place."""
    signal.signal(signal.SIGTERM, handle)
    for signum in (signal.SIGINT, signal.SIGHUP):
        if signal.getsignal(signum) is not signal.SIG_IGN:
            signal.signal(signum, handle)
    if getattr(sys.unraisablehook, "_passes_over_signals", False):
        return  # installed by an earlier run in this process
    reported = sys.unraisablehook

    def report_all_but_signals(unraisable: object) -> None:
        if not isinstance(getattr(unraisable, "exc_value", None), Interrupted):
            reported(unraisable)  # type: ignore[arg-type]

    report_all_but_signals._passes_over_signals = True  # type: ignore[attr-defined]
    sys.unraisablehook = report_all_but_signals


@contextlib.contextmanager
def deferred(wake: Callable[[], None]) -> Iterator[None]:
    """Within the block a signal only calls `wake`; the block's code calls
    `check()` where it holds no lock. A signal already received raises at once."""
    global _wake
    check()
    _wake = wake
    try:
        yield
    finally:
        _wake = None


def check() -> None:
    """Raises Interrupted if a signal has been received."""
    if _received is not None:
        _raise()


def _raise() -> NoReturn:
    assert _received is not None
    raise Interrupted(_received)

"""Files on N threads of this process, with the bytes in flight bounded.

The module's calls let go of the interpreter lock, so threads use every core.
Each thread takes the next file, works out what it will hold at its peak
(work.estimated_bytes) and waits for that much of the budget. Grants are made
in the order asked, so a file larger than the whole budget waits until nothing
else runs, then runs alone, and smaller files queue behind it rather than
starving it.
"""
from __future__ import annotations

import collections
import queue
import threading
from collections.abc import Iterable, Iterator

from wexo import work
from wexo.plan import Job


class Budget:
    def __init__(self, limit: int) -> None:
        self._limit = limit
        self._used = 0
        self._waiting: collections.deque[object] = collections.deque()
        self._changed = threading.Condition()

    def acquire(self, amount: int) -> None:
        ticket = object()
        with self._changed:
            self._waiting.append(ticket)
            while self._waiting[0] is not ticket or (self._used and self._used + amount > self._limit):
                self._changed.wait()
            self._waiting.popleft()
            self._used += amount
            self._changed.notify_all()

    def release(self, amount: int) -> None:
        with self._changed:
            self._used -= amount
            self._changed.notify_all()


def run(jobs: Iterable[Job], settings: work.Settings, threads: int, memory: int) -> Iterator[work.Outcome]:
    """Outcomes in the order the files finish. With one thread the files run on
    the calling thread, one after the other, with nothing in between."""
    if threads <= 1:
        for job in jobs:
            yield work.run(job, settings)
        return
    budget = Budget(memory)
    source = iter(jobs)
    source_lock = threading.Lock()
    results: queue.SimpleQueue[work.Outcome | None] = queue.SimpleQueue()

    def worker() -> None:
        try:
            while True:
                with source_lock:
                    job = next(source, None)
                if job is None:
                    return
                cost = work.estimated_bytes(job, settings) if job.problem is None else 0
                budget.acquire(cost)
                try:
                    outcome = work.run(job, settings)
                finally:
                    budget.release(cost)
                results.put(outcome)
        finally:
            results.put(None)

    # Daemon threads: an interrupted run removes its temporary files and exits
    # without waiting for the calls in progress (cleanup.py).
    pool = [threading.Thread(target=worker, name=f"wexo-{i}", daemon=True) for i in range(threads)]
    for thread in pool:
        thread.start()
    running = len(pool)
    while running:
        outcome = results.get()
        if outcome is None:
            running -= 1
        else:
            yield outcome
    for thread in pool:
        thread.join()

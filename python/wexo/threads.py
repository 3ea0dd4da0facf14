"""Files on N threads of this process, with the bytes in flight bounded.

The module's calls let go of the interpreter lock on large inputs, so threads
use every core for those. Each thread takes the next file, works out what it
will hold at its peak (work.estimated_bytes) and waits for that much of the
budget. Grants are made in the order asked, so a file larger than the whole
budget waits until nothing else runs, then runs alone, and smaller files queue
behind it rather than starving it.

Small local files are another matter: their calls keep the interpreter, and
the rest of their work is a dozen short system calls, each of which hands the
interpreter to whichever thread waits for it. Spread over threads they run
slower than on one, and slower still the more threads there are (measured on
15 CPUs: 20,000 files of 4 KiB encoded at 14,700 files/s on one thread, 7,800
on two, 3,100 on fifteen). So those files run on the calling thread, one after
the other as with --jobs 1, while the threads take the large ones
(work.keeps_the_interpreter says which).
"""
from __future__ import annotations

import collections
import os
import queue
import threading
from collections.abc import Iterable, Iterator

from wexo import work
from wexo.plan import Job


# Fifteen threads were slower than four for files of 64 KiB to 1 MiB, measured
# on 15 CPUs (4 and 16 MiB files gained 10-15% from them): every system call
# of a thread hands the interpreter to another one waiting, and the more wait,
# the more of the run goes to handing it over. No thread got fresh memory from
# the kernel for its calls at any count (strace). 256 KiB LZ4 encodes: 185 ms
# on 4 threads, 220 on 5, 252 on 6, 323 on 15; 1 MiB ones: 99, 126 on 8, 141
# on 15. Level-9 encodes gain up to six or eight; --jobs N asks for more.
DEFAULT_MAX = 4


def default_count() -> int:
    """The threads of a run that does not say: the CPUs this process may run
    on, at most DEFAULT_MAX."""
    return min(len(os.sched_getaffinity(0)), DEFAULT_MAX)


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

    def run(self, job: Job, settings: work.Settings) -> work.Outcome:
        """The file's work within the budget."""
        cost = work.estimated_bytes(job, settings) if job.problem is None else 0
        self.acquire(cost)
        try:
            return work.run(job, settings)
        finally:
            self.release(cost)


def _split(jobs: Iterable[Job], settings: work.Settings) -> tuple[list[Job], list[Job]]:
    """(the files for the calling thread, the files for the threads), each in
    the order given."""
    here: list[Job] = []
    spread: list[Job] = []
    for job in jobs:
        (here if work.keeps_the_interpreter(job, settings) else spread).append(job)
    return here, spread


def run(jobs: Iterable[Job], settings: work.Settings, threads: int, memory: int) -> Iterator[work.Outcome]:
    """Outcomes in the order the files finish. With one thread, or with no file
    that threads would speed up, the files run on the calling thread, one after
    the other, with nothing in between."""
    here, spread = _split(jobs, settings) if threads > 1 else (list(jobs), [])
    if not spread:
        for job in here:
            yield work.run(job, settings)
        return
    budget = Budget(memory)
    workers = min(threads, len(spread))
    if threads > workers:
        # Fewer large files than threads (one large file, most often): the
        # threads left over help read them.
        settings = settings.reading_on(threads // workers)
    source = iter(spread)
    source_lock = threading.Lock()
    results: queue.SimpleQueue[work.Outcome | None] = queue.SimpleQueue()

    def worker() -> None:
        try:
            while True:
                with source_lock:
                    job = next(source, None)
                if job is None:
                    return
                results.put(budget.run(job, settings))
        finally:
            results.put(None)

    # Daemon threads: an interrupted run removes its temporary files and exits
    # without waiting for the calls in progress (cleanup.py).
    pool = [threading.Thread(target=worker, name=f"wexo-{i}", daemon=True) for i in range(workers)]
    for thread in pool:
        thread.start()
    running = len(pool)

    def finished(wait: bool) -> Iterator[work.Outcome]:
        nonlocal running
        while running and (wait or not results.empty()):
            outcome = results.get()
            if outcome is None:
                running -= 1
            else:
                yield outcome

    for job in here:
        yield budget.run(job, settings)
        yield from finished(wait=False)
    yield from finished(wait=True)
    for thread in pool:
        thread.join()


# A Dask worker runs several batches at once, on threads of one process: its
# small files take turns through this lock, as the command's own run keeps them
# on one thread.
_small_files = threading.Lock()


def run_batch(jobs: list[Job], settings: work.Settings) -> list[work.Outcome]:
    """A Dask task: many small files in one, so that the scheduler's cost per
    task is spread over them."""
    small, large = _split(jobs, settings)
    outcomes = [work.run(job, settings) for job in large]
    with _small_files:
        outcomes.extend(work.run(job, settings) for job in small)
    return outcomes

"""Files on N threads of this process, with the bytes in flight bounded.

The module's calls let go of the interpreter lock on large inputs, so threads
use every core for those. Each thread takes the next file, works out what it
will hold at its peak (work.run reserves it) and waits for that much of the
budget. Grants are made in the order asked, so a file larger than the whole
budget waits until nothing else runs, then runs alone, and smaller files queue
behind it rather than starving it.

Small local files are another matter: their calls keep the interpreter, and
the rest of their work is a dozen short system calls, each of which hands the
interpreter to whichever thread waits for it. Spread over threads they run
slower than on one, and slower still the more threads there are (measured on
15 CPUs: 20,000 files of 4 KiB encoded at 14,700 files/s on one thread, 7,800
on two, 3,100 on fifteen). So those files run on one thread, one after the
other as with --threads 1, while the other threads take the large ones
(keeps_the_interpreter says which). The calling thread only waits and
reports: it must be free to take a signal at any moment.
"""
from __future__ import annotations

import collections
import os
import queue
import threading
import time
from collections.abc import Iterable, Iterator

from wexo import interruption, store_common, work
from wexo.plan import Job
from wexo.store_common import is_url


# Fifteen threads were slower than four for files of 64 KiB to 1 MiB, measured
# on 15 CPUs (4 and 16 MiB files gained 10-15% from them): every system call
# of a thread hands the interpreter to another one waiting, and the more wait,
# the more of the run goes to handing it over. No thread got fresh memory from
# the kernel for its calls at any count (strace). 256 KiB LZ4 encodes: 185 ms
# on 4 threads, 220 on 5, 252 on 6, 323 on 15; 1 MiB ones: 99, 126 on 8, 141
# on 15. Level-9 encodes gain up to six or eight; --threads N asks for more.
DEFAULT_MAX = 4


# A file that comes from an object store or goes to one spends most of its
# time waiting for the store's answers with the interpreter let go, and each
# thread has one request under way: s3fs's client sends up to 10 at once (its
# pool of connections, botocore's max_pool_connections). At a round trip of
# 20 ms (bench/object_store.py --latency 20), 1,000 files of 64 KiB took 2.1
# times as long as s3fs's own put on 4 threads, 0.85 times on 10.
OBJECT_STORE_THREADS = 10


def default_count(jobs: Iterable[Job] = ()) -> int:
    """The threads of a run that does not say: the CPUs this process may run
    on, at most DEFAULT_MAX; OBJECT_STORE_THREADS when a file comes from an
    object store or goes to one."""
    urls = [path for job in jobs for path in (job.source, job.target) if path is not None and is_url(path)]
    if urls:
        from wexo import object_storage
        if any(path.partition("://")[0].lower() in object_storage.PROTOCOLS for path in urls):
            return OBJECT_STORE_THREADS
    return min(len(os.sched_getaffinity(0)), DEFAULT_MAX)


# The sizes below which a file's work is mostly the interpreter's, so that a
# second thread only adds handovers (measured on 15 CPUs, 1 to 15 threads): the
# module lets the interpreter go from 16 KiB of input for compression, which
# at level 9 is slow enough to pay from there; fast LZ4 gained from threads at
# 256 KiB and lost at 64 KiB; a stored copy lets it go from 1 MiB of result,
# and so does a decode of a block that is all or mostly literals (incompressible
# content). A decompression lets it go from 128 KiB of result, but a file's
# dozen system calls around it hand the interpreter over each time.
COMPRESSED_ON_THREADS_FROM = {1: 128 << 10, 2: 16 << 10}  # by type; None is the module's default, 2
COPIED_ON_THREADS_FROM = 1 << 20


def keeps_the_interpreter(job: Job, settings: work.Settings) -> bool:
    """Whether other threads of the process cannot speed this file up: a small
    local file, whose work is the interpreter's and a dozen short system calls,
    or one whose size is unknown (standard input). A remote file waits on the
    network with the interpreter let go, whatever its size."""
    if is_url(job.source) or (job.target is not None and is_url(job.target)):
        return False
    if settings.operation != "encode" or settings.comp_type == 0:
        return job.size < COPIED_ON_THREADS_FROM
    return job.size < COMPRESSED_ON_THREADS_FROM[2 if settings.comp_type is None else settings.comp_type]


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
        """The file's work within the budget: the work reserves what it will
        hold once it knows (work.run), and it is given back at the end. A
        file whose output goes to a server gives back what it no longer holds
        once its upload starts (store_common.sending): four outputs of 34 MiB
        from 64 MiB sources then travel together within the default budget,
        where the peaks of the calls let one run at a time."""
        held = 0

        def reserve(amount: int) -> None:
            nonlocal held
            self.acquire(amount)
            held += amount

        def holds(amount: int) -> None:
            nonlocal held
            if amount < held:
                self.release(held - amount)
                held = amount

        uploads = job.target is not None and is_url(job.target)
        if uploads:
            store_common.share.holds = holds
        try:
            return work.run(job, settings, reserve)
        finally:
            if uploads:
                store_common.share.holds = None
            if held:
                self.release(held)


def _split(jobs: Iterable[Job], settings: work.Settings) -> tuple[list[Job], list[Job]]:
    """(the files for the calling thread, the files for the threads), each in
    the order given."""
    here: list[Job] = []
    spread: list[Job] = []
    for job in jobs:
        (here if keeps_the_interpreter(job, settings) else spread).append(job)
    return here, spread


# Outcomes of small files go to the main thread in groups: waking it for each
# file would hand the interpreter over twice a file, which costs more than
# the file's own work. A group goes when it is this large or this old, so an
# outcome waits at most about as long as the file after it takes.
GROUP_FILES = 64
GROUP_SECONDS = 0.02


class _Failed:
    """What ended a worker thread other than its files' own errors (a reader
    of standard output gone, a fault in the package itself): raised again in
    the main thread."""

    __slots__ = ("error",)

    def __init__(self, error: BaseException) -> None:
        self.error = error


_WAKE = object()  # put by a signal's handler: the main thread looks for it
_DONE = object()  # a worker thread's last item


def run(jobs: Iterable[Job], settings: work.Settings, threads: int, memory: int) -> Iterator[work.Outcome]:
    """Outcomes in the order the files finish. The files run on threads while
    the calling thread waits for their outcomes, so that a signal is taken
    where the calling thread holds no lock (interruption.py): the small ones
    one after the other on one thread, as with --threads 1, the large ones on up
    to `threads`. Threads that cannot be started leave their files to the
    calling thread."""
    here, spread = _split(jobs, settings) if threads > 1 else (list(jobs), [])
    budget = Budget(memory)
    workers = min(threads, len(spread))
    results: queue.SimpleQueue[object] = queue.SimpleQueue()

    def worker(source: Iterator[Job], lock: threading.Lock | None, grouped: bool) -> None:
        group: list[work.Outcome] = []
        sent = time.monotonic()
        try:
            while True:
                if lock is None:
                    job = next(source, None)
                else:
                    with lock:
                        job = next(source, None)
                if job is None:
                    break
                group.append(budget.run(job, settings))
                if not grouped or len(group) >= GROUP_FILES or time.monotonic() - sent >= GROUP_SECONDS:
                    results.put(group)
                    group, sent = [], time.monotonic()
            if group:
                results.put(group)
        except BaseException as e:
            results.put(_Failed(e))
        finally:
            results.put(_DONE)

    # Daemon threads: an interrupted run removes its temporary files and exits
    # without waiting for the calls in progress (cleanup.py).
    pool: list[threading.Thread] = []

    def start(*args: object) -> bool:
        thread = threading.Thread(target=worker, args=args, name=f"wexo-{len(pool)}", daemon=True)
        try:
            thread.start()
        except RuntimeError:
            return False  # no thread to be had (a process or memory limit)
        pool.append(thread)
        return True

    on_this_thread: list[Job] = []
    if here and not start(iter(here), None, True):
        on_this_thread += here
    shared, shared_lock = iter(spread), threading.Lock()
    if workers and not any([start(shared, shared_lock, False) for _ in range(workers)]):
        on_this_thread += spread
    running = len(pool)

    def outcomes_of(item: object) -> list[work.Outcome]:
        nonlocal running
        if item is _DONE:
            running -= 1
            return []
        if item is _WAKE:
            interruption.check()
            return []
        if isinstance(item, _Failed):
            raise item.error
        assert isinstance(item, list)
        return item

    with interruption.deferred(lambda: results.put(_WAKE)):
        for job in on_this_thread:
            yield budget.run(job, settings)
            interruption.check()
            while not results.empty():
                yield from outcomes_of(results.get())
        while running:
            yield from outcomes_of(results.get())
            interruption.check()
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

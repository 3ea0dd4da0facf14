"""Files on a dask.distributed cluster: a running one (--scheduler ADDRESS) or
one started here on loopback (--cluster local[:WORKERS]).

Workers read and write the files themselves through work.run, with the same
atomic writes and error lines as the command's own threads, so every worker
needs this package and access to the same paths. Files travel in batches:
Dask's scheduler handles a few thousand tasks a second, so one task per file
would make it the bottleneck for small files. A batch closes at a file count or
a byte count, whichever comes first, and there are enough batches to keep every
worker thread busy.
"""
from __future__ import annotations

import contextlib
import os
import signal
from collections.abc import Iterable, Iterator
from typing import Any

from wexo import threads, work
from wexo.extras import require
from wexo.failures import describe
from wexo.plan import Job

MAX_FILES_PER_TASK = 1000
MAX_BYTES_PER_TASK = 64 << 20
TASKS_PER_THREAD = 4


def batches(jobs: list[Job], threads: int) -> Iterator[list[Job]]:
    per_task = max(1, min(MAX_FILES_PER_TASK, len(jobs) // max(1, threads * TASKS_PER_THREAD)))
    batch: list[Job] = []
    size = 0
    for job in jobs:
        if batch and (len(batch) >= per_task or size + max(job.size, 0) > MAX_BYTES_PER_TASK):
            yield batch
            batch, size = [], 0
        batch.append(job)
        size += max(job.size, 0)
    if batch:
        yield batch


def parse_local(value: str) -> int | None:
    """The worker count of `local` or `local:N`; None when the text is neither."""
    name, _, count = value.partition(":")
    if name != "local":
        return None
    if not count:
        return 1
    return int(count) if count.isdigit() and int(count) > 0 else None


@contextlib.contextmanager
def client(scheduler: str | None, local_workers: int | None) -> Iterator[Any]:
    distributed = require("distributed", "cluster")
    with contextlib.ExitStack() as stack:
        if scheduler is not None:
            yield stack.enter_context(distributed.Client(scheduler, timeout="30s"))
            return
        assert local_workers is not None
        # Every server of the cluster, its HTTP endpoints included, listens on
        # loopback only, on ports the kernel picks. One worker process by
        # default. A worker gets a share of the CPUs, in threads, up to the
        # command's own default (threads.DEFAULT_MAX): calls let the
        # interpreter go, so threads share the CPUs without copies between
        # processes; more processes (local:N) go further.
        per_worker = max(1, min(threads.DEFAULT_MAX, len(os.sched_getaffinity(0)) // local_workers))
        # The workers are started with SIGINT ignored: Ctrl-C on the terminal
        # reaches every process of its group, and theirs would print a
        # traceback each. The command alone handles it, below.
        previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
        try:
            cluster = stack.enter_context(distributed.LocalCluster(
                n_workers=local_workers, threads_per_worker=per_worker, processes=True,
                host="127.0.0.1", dashboard_address="127.0.0.1:0", silence_logs=50))
        finally:
            signal.signal(signal.SIGINT, previous)
        local_client = stack.enter_context(distributed.Client(cluster))
        try:
            yield local_client
        except BaseException:
            # Interrupted, or failed: these workers end with the command (each
            # exits at once when its parent is gone), abandoning the files they
            # are writing. First each removes its temporary files and stops
            # renaming, as the command's own threads do. A running cluster's
            # workers (--scheduler) outlive the command instead: what they
            # have started they finish, and every output is renamed complete.
            with contextlib.suppress(Exception):
                local_client.run(_cancel_in_worker)
            raise


def _cancel_in_worker() -> None:
    from wexo import cleanup
    cleanup.cancel()


def run(jobs: Iterable[Job], settings: work.Settings, dask_client: Any) -> Iterator[work.Outcome]:
    distributed = require("distributed", "cluster")
    listed = list(jobs)
    worker_threads = sum(w["nthreads"] for w in dask_client.scheduler_info()["workers"].values()) or 1
    tasks = {dask_client.submit(threads.run_batch, batch, settings, pure=False): batch
             for batch in batches(listed, worker_threads)}
    try:
        for future in distributed.as_completed(list(tasks)):
            error = future.exception()
            if error is not None:
                # The task itself failed (a worker died, the package is missing
                # there): every file of its batch failed with that error.
                for job in tasks[future]:
                    yield work.Outcome(job.source, job.target, 0, 0, describe(error))
            else:
                yield from future.result()
            future.release()
    finally:
        dask_client.cancel(list(tasks))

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
from typing import Any, NoReturn

from wexo import interruption, threads, work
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
    import logging
    # The command says in its own lines what went wrong; the client's log
    # (a lost scheduler's reconnection attempts, with their tracebacks) would
    # bury them.
    for name in ["distributed", *logging.root.manager.loggerDict]:
        if name.startswith("distributed"):
            logging.getLogger(name).setLevel(logging.CRITICAL + 1)
    with contextlib.ExitStack() as stack:
        if scheduler is not None:
            try:
                connected = stack.enter_context(distributed.Client(scheduler, timeout="30s"))
            except (OSError, ValueError) as e:
                _stop(f"cannot reach the Dask scheduler {scheduler}: {_one_line(describe(e))}", 1)
            yield connected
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
    """The outcome of every file, as the workers finish them. Before any work,
    every worker must see the sources and outputs that this machine sees
    (same_paths.py's tokens); a worker that does not is named, and nothing
    runs. A scheduler lost mid-run ends the run with one line."""
    from wexo import same_paths

    distributed = require("distributed", "cluster")
    listed = list(jobs)
    check = same_paths.Check(listed)
    try:
        try:
            check.place()
        except Exception as e:
            _stop(f"the check that every Dask worker sees this machine's paths could not write its token: "
                  f"{_one_line(describe(e))}", 1)
        try:
            answers = check.verify_everywhere(dask_client)
        except Exception as e:
            _stop(f"the Dask scheduler {_address(dask_client)} could not run the check that every worker sees "
                  f"this machine's paths: {_one_line(describe(e))}", 1)
        refusal = _refusal(answers)
        if refusal is not None:
            _stop(refusal, 2)
        existed = same_paths.existing_outputs(listed) if settings.operation != "test" else {}
        worker_threads = sum(w["nthreads"] for w in dask_client.scheduler_info()["workers"].values()) or 1
        tasks = {}
        for batch in batches(listed, worker_threads):
            before = {job.target: existed[job.target] for job in batch if job.target in existed}
            tasks[dask_client.submit(_run_batch, batch, settings, check.expected, before, pure=False)] = batch
        yield from _outcomes(tasks, dask_client, distributed)
    finally:
        check.remove()


def _outcomes(tasks: dict[Any, list[Job]], dask_client: Any, distributed: Any) -> Iterator[work.Outcome]:
    import asyncio

    pending = dict(tasks)
    try:
        for future in _completed(distributed.as_completed(list(tasks))):
            outcomes: list[work.Outcome] = []
            try:
                error = future.exception()
                if error is None:
                    outcomes = future.result()
            except (Exception, asyncio.CancelledError) as e:
                error = e  # cancelled: the scheduler went away, or the client was closed
            if error is not None and _scheduler_lost(dask_client, error):
                left = sum(len(batch) for batch in pending.values())
                # Which of them a worker finished is not known here: each
                # output is complete or absent, and a source goes only after
                # its output is complete.
                _stop(f"lost the Dask scheduler {_address(dask_client)}: {left} of "
                      f"{sum(map(len, tasks.values()))} files not reported done; their outputs are complete or "
                      f"absent", 1)
            batch = pending.pop(future)
            if error is not None:
                # The task itself failed (a worker died every time it ran it,
                # the package is missing there): every file of its batch failed
                # with that error.
                text = _one_line(describe(error))
                for job in batch:
                    yield work.Outcome(job.source, job.target, 0, 0, text)
            else:
                yield from outcomes
            future.release()
    finally:
        if dask_client.status == "running":
            with contextlib.suppress(Exception):
                dask_client.cancel(list(pending))


# How often the wait for the next finished batch looks for a signal. A
# signal's handler may not raise in the middle of Dask's client, which holds
# locks of its own around its waits (interruption.py); a batch's own work
# takes far longer than this.
SIGNAL_POLL_SECONDS = 0.05


def _completed(finished: Any) -> Iterator[Any]:
    """The futures of `finished` (a distributed.as_completed) as they finish,
    with a signal taken between waits, where this thread holds no lock."""
    import time

    with interruption.deferred(lambda: None):
        while not finished.is_empty():
            batch = finished.next_batch(block=False)
            interruption.check()
            if not batch:
                time.sleep(SIGNAL_POLL_SECONDS)
            yield from batch


def _scheduler_lost(dask_client: Any, error: BaseException) -> bool:
    import asyncio
    if dask_client.status != "running":
        return True
    return isinstance(error, asyncio.CancelledError) and "scheduler" in str(getattr(error, "reason", error))


def _address(dask_client: Any) -> str:
    try:
        return str(dask_client.scheduler.address)
    except Exception:
        return "(its address unknown)"


def _refusal(answers: dict[str, str | None]) -> str | None:
    for worker, problem in sorted(answers.items()):
        if problem is not None:
            return f"the Dask worker {worker} {_one_line(problem)}; every worker needs the same paths as this machine"
    return None


def _one_line(text: str) -> str:
    """A worker's error as one line: Dask's own messages span several."""
    return " ".join(part.strip() for part in text.splitlines() if part.strip())


def _stop(message: str, status: int) -> NoReturn:
    import sys
    print(f"wexo: {message}", file=sys.stderr, flush=True)
    raise SystemExit(status)


def _run_batch(jobs: list[Job], settings: work.Settings, expected: Any,
               existed: dict[str, object]) -> list[work.Outcome]:
    """A Dask task: the batch's files, once this worker has shown that it sees
    this run's paths. A file that fails because its output is there already,
    where the output was not there before the run, may be one that this very
    batch finished before its worker died and Dask ran it again: such a file
    is done if its output is the container of its source (or its source's
    content, for decode), or, with --rm, if the source is gone (only a
    finished output lets it go)."""
    from wexo import remote_storage, same_paths

    if settings.remote_timeout is not None:
        remote_storage.set_timeout(settings.remote_timeout)
    problem = same_paths.verified(expected)
    if problem is not None:
        text = f"RuntimeError: this Dask worker {problem}; the file was not read"
        return [work.Outcome(job.source, job.target, 0, 0, text) for job in jobs]
    by_source = {job.source: job for job in jobs}
    outcomes = threads.run_batch(jobs, settings)
    for i, outcome in enumerate(outcomes):
        job = by_source.get(outcome.source)
        if outcome.error is not None and job is not None and job.problem is None:
            outcome = outcomes[i] = same_paths.finished_before(job, settings, existed) or outcome
        if outcome.error is not None and "\n" in outcome.error:
            outcome.error = _one_line(outcome.error)
    return outcomes

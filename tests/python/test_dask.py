"""The module on dask.distributed clusters on loopback, of two worker processes
with a thread each and of one worker process with two threads: a codec error
raised in a worker reaches the client as its own type, and a worker keeps
answering while one of its threads runs a long call. (The `wexo` command's
--scheduler and --cluster are tested with the package, in tests/package.)"""
import faulthandler
import os
import pathlib
import sys
import time

import pytest

from optional_imports import import_or_skip  # noqa: E402

distributed = import_or_skip("distributed", "dask.distributed does not import on this interpreter")
import wexo_engine as w  # noqa: E402

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"
# A hung cluster must not hang the run: past this the process prints every
# thread's stack and exits.
DEADLINE_SECONDS = 300


LAYOUTS = {"2 processes x 1 thread": (2, 1), "1 process x 2 threads": (1, 2)}


@pytest.fixture(scope="module", params=LAYOUTS)
def client(request, tmp_path_factory):
    processes, threads = LAYOUTS[request.param]
    faulthandler.dump_traceback_later(DEADLINE_SECONDS, exit=True)
    try:
        # Worker processes inherit this interpreter's module path, so they
        # import the module under test.
        with distributed.LocalCluster(n_workers=processes, threads_per_worker=threads, processes=True,
                                      host="127.0.0.1", dashboard_address=None,
                                      local_directory=tmp_path_factory.mktemp("dask"),
                                      ) as cluster, distributed.Client(cluster, timeout="60s") as client:
            client.wait_for_workers(processes, timeout=60)
            workers = client.scheduler_info()["workers"]
            assert len(workers) == processes
            assert all(info["nthreads"] == threads for info in workers.values())
            assert all(a.startswith("tcp://127.0.0.1:") for a in [cluster.scheduler_address, *workers])
            assert os.getpid() not in client.run(os.getpid).values()   # tasks run in other processes
            yield client
    finally:
        faulthandler.cancel_dump_traceback_later()


def test_error_raised_in_a_worker_reaches_the_client_as_its_type(client):
    future = client.submit(w.decode, b"\0" * 16 + b"ABCD", pure=False)
    with pytest.raises(w.BadMagicError) as info:
        future.result(timeout=60)
    assert type(info.value) is w.BadMagicError
    assert info.value.args == ('Bad magic: expected WEXO, got b"ABCD"',)


def long_encode():
    """Runs on a worker: about a second of LZ4 HC work on real data (the
    interpreter's own library, repeated); returns when on the worker's clock
    the call began and ended."""
    sys.path.insert(0, str(EXAMPLES))
    import roundtrip
    with open(roundtrip.default_file(), "rb") as f:
        binary = f.read()
    data = (binary * (32 * 1024 * 1024 // len(binary) + 1))[:32 * 1024 * 1024]
    start = time.monotonic()
    w.encode(data, w.COMP_LZ4_HC)
    return start, time.monotonic()


def test_worker_answers_while_a_long_call_runs(client):
    # The worker's event loop (heartbeats, transfers, client.run) is a thread of
    # the worker process. While a task's call holds the interpreter, that loop
    # cannot run; a call that lets it go leaves the worker responsive. The
    # client asks the worker for its clock again and again while the task runs:
    # a call that held the interpreter throughout would let at most one answer
    # (at its very end) fall inside it.
    if len(client.scheduler_info()["workers"]) != 1:
        pytest.skip("the layout with one worker process of two threads shows this")
    future = client.submit(long_encode, pure=False)
    answers = []
    while not future.done():
        answers.extend(client.run(time.monotonic).values())
    start, end = future.result()
    during = [t for t in answers if start < t < end]
    assert len(during) >= 3, (end - start, len(answers), len(during))

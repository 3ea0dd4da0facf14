"""The scale-out example, examples/dask_directory.py, run against clusters on
loopback of two worker processes with a thread each, and of one worker process
with two threads: every file of a directory tree converted by the workers and
back, per-file failures reported with their type and message, a codec error
raised in a worker reaching the client as its own type, and a worker that keeps
answering while one of its threads runs a long call."""
import faulthandler
import os
import pathlib
import subprocess
import sys
import time

import pytest

distributed = pytest.importorskip("distributed", reason="dask.distributed does not import on this interpreter",
                                  exc_type=ImportError)
pytest.importorskip("tqdm", reason="tqdm, the example's progress bar, does not import on this interpreter",
                    exc_type=ImportError)
import wexo_engine as w  # noqa: E402

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "dask_directory.py"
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


def run_example(client, *args):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    return subprocess.run([sys.executable, str(EXAMPLE), *map(str, args), "--scheduler", client.scheduler.address],
                          capture_output=True, text=True, env=env, timeout=120)


def write_tree(root, files):
    for name, content in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(content)


FILES = {
    "empty": b"",
    "text.txt": b"scale out, scale out, scale out. " * 10_000,
    "noise.bin": os.urandom(100_000),
    "nested/deeper/zeros": bytes(300_000),
}


def test_directory_encoded_by_the_workers_and_decoded_back(client, tmp_path):
    source, encoded, decoded = tmp_path / "source", tmp_path / "encoded", tmp_path / "decoded"
    write_tree(source, FILES)

    proc = run_example(client, "encode", source, encoded, "--comp-type", 1)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "encoded 4 of 4 files" in proc.stdout and "0 failed" in proc.stdout
    assert "4/4" in proc.stderr   # the progress bar's last state
    assert sorted(p.relative_to(encoded).as_posix() for p in encoded.rglob("*") if p.is_file()) == \
        sorted(name + ".wexo" for name in FILES)
    for name, content in FILES.items():
        assert (encoded / (name + ".wexo")).read_bytes() == w.encode(content, 1), name

    proc = run_example(client, "decode", encoded, decoded)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert sorted(p.relative_to(decoded).as_posix() for p in decoded.rglob("*") if p.is_file()) == sorted(FILES)
    for name, content in FILES.items():
        assert (decoded / name).read_bytes() == content, name


def test_failures_are_reported_per_file_with_their_type(client, tmp_path):
    source, out = tmp_path / "source", tmp_path / "out"
    write_tree(source, {
        "good.wexo": w.encode(b"good", 2),
        "bad magic.wexo": b"\0" * 16 + b"ABCD",
        "sub/short.wexo": b"abc",
        "not a container": w.encode(b"raw", 0)[:-1] + b"X",
    })
    proc = run_example(client, "decode", source, out)
    assert proc.returncode == 1, proc.stdout + proc.stderr
    failures = sorted(line for line in proc.stdout.splitlines() if line.startswith("FAILED"))
    assert failures == [
        'FAILED bad magic.wexo: BadMagicError: Bad magic: expected WEXO, got b"ABCD"',
        'FAILED not a container: BadMagicError: Bad magic: expected WEXO, got b"WEXX"',
        "FAILED sub/short.wexo: TooSmallError: File too small (3 bytes)",
    ]
    assert "decoded 1 of 4 files" in proc.stdout and "3 failed" in proc.stdout
    # Only the good file's result exists: no partial file is left for the others.
    assert [p.relative_to(out).as_posix() for p in out.rglob("*") if p.is_file()] == ["good"]
    assert (out / "good").read_bytes() == b"good"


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
    sys.path.insert(0, str(EXAMPLE.parent))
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

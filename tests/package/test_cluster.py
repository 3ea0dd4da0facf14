"""--scheduler and --cluster: real `dask scheduler` and `dask worker` processes
on loopback run the files and give the same outputs, error lines and exit
status as the command's own threads; small files travel in batches."""
import os
import shutil
import signal
import subprocess
import sys
import time

import pytest
import wexo_engine as w

from helpers import WEXO, error_lines, snapshot, wexo, write_tree
from servers import free_loopback_port, stop

distributed = pytest.importorskip("distributed", reason="dask.distributed does not import here",
                                  exc_type=ImportError)


def dask_command():
    found = shutil.which("dask") or os.path.join(os.path.dirname(sys.executable), "dask")
    return [found] if os.path.exists(found) else [sys.executable, "-m", "distributed.cli.dask_spec"]


@pytest.fixture(scope="module")
def scheduler(tmp_path_factory, request):
    """A scheduler and two worker processes of one thread each, on 127.0.0.1.
    The workers see the same module path as the tests and the SFTP server's key
    (through fsspec's configuration variables)."""
    if not shutil.which("dask"):
        pytest.skip("the dask command is not installed")
    work = tmp_path_factory.mktemp("dask")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    try:
        env.update(request.getfixturevalue("sftp_server").environment())
    except pytest.skip.Exception:
        pass
    try:
        env.update(request.getfixturevalue("s3_server_process").environment())
    except pytest.skip.Exception:
        pass
    port = free_loopback_port()
    address = f"tcp://127.0.0.1:{port}"
    processes = []
    try:
        with open(work / "scheduler.log", "wb") as log:
            processes.append(subprocess.Popen(
                ["dask", "scheduler", "--host", "127.0.0.1", "--port", str(port), "--no-dashboard",
                 "--dashboard-address", "127.0.0.1:0"],
                stdout=log, stderr=subprocess.STDOUT, env=env, cwd=work))
        with open(work / "workers.log", "wb") as log:
            processes.append(subprocess.Popen(
                ["dask", "worker", address, "--nworkers", "2", "--nthreads", "1", "--host", "127.0.0.1",
                 "--no-dashboard", "--dashboard-address", "127.0.0.1:0", "--local-directory", str(work)],
                stdout=log, stderr=subprocess.STDOUT, env=env, cwd=work))
        with distributed.Client(address, timeout="60s") as client:
            client.wait_for_workers(2, timeout=60)
            workers = client.scheduler_info()["workers"]
            assert all(a.startswith("tcp://127.0.0.1:") for a in workers)
            assert os.getpid() not in client.run(os.getpid).values()
        yield address
    finally:
        for process in reversed(processes):
            stop(process)


TREE = {
    "a/text": b"text on a cluster " * 5000,
    "a/b/noise": os.urandom(70_000),
    "empty": b"",
    "c/zeros": bytes(123_456),
}
BAD = {"bad/short.wexo": b"xyz", "bad/magic.wexo": b"\0" * 16 + b"ABCD"}


@pytest.mark.parametrize("where", ["scheduler", "local:2"])
def test_a_cluster_gives_the_outputs_and_status_of_threads(tmp_path, scheduler, where):
    write_tree(tmp_path / "src", {**TREE, **BAD})
    place = ["--scheduler", scheduler] if where == "scheduler" else ["--cluster", where]
    results = {}
    for name, how in (("threads", ["-T", "2"]), ("cluster", place)):
        out, back = tmp_path / f"{name}-out", tmp_path / f"{name}-back"
        enc = wexo("encode", "--type", "lz4", "-r", "-o", out, tmp_path / "src", *how)
        test = wexo("test", "-r", out, tmp_path / "src" / "bad", *how)
        dec = wexo("decode", "-r", "-o", back, out, *how)
        results[name] = (enc.returncode, error_lines(enc), test.returncode, error_lines(test), dec.returncode,
                         snapshot(out), snapshot(back))
    assert results["cluster"] == results["threads"]
    enc_status, enc_errors, test_status, test_errors, *_ = results["cluster"]
    assert (enc_status, test_status) == (1, 1)
    assert [line.split(": ")[0] for line in test_errors] == sorted(str(tmp_path / "src" / n) for n in BAD)
    back = results["cluster"][-1]
    assert {k: v for k, v in back.items() if not k.startswith("bad/")} == \
        {k: v for k, v in snapshot(tmp_path / "src").items() if not k.startswith("bad/")}


def test_small_files_are_grouped_into_tasks_by_count_and_bytes():
    from wexo.cluster import MAX_BYTES_PER_TASK, MAX_FILES_PER_TASK, batches
    from wexo.plan import Job
    small = [Job(f"s{i}", None, 4096) for i in range(100_000)]
    grouped = list(batches(small, 4))
    assert [job for batch in grouped for job in batch] == small
    assert max(map(len, grouped)) == MAX_FILES_PER_TASK and len(grouped) == 100
    # A few files still spread over every thread.
    assert [len(b) for b in batches(small[:40], 4)] == [2] * 20
    big = [Job(f"b{i}", None, 40 << 20) for i in range(10)]
    assert all(sum(j.size for j in b) <= MAX_BYTES_PER_TASK or len(b) == 1 for b in batches(big + small[:500], 2))


def test_a_worker_reads_and_writes_on_an_sftp_server(scheduler, sftp_server):
    root = sftp_server.root
    write_tree(os.path.join(root, "cluster-src"), TREE)
    env = sftp_server.environment()
    proc = wexo("encode", "--type", "hc", "-r", "-o", sftp_server.url("cluster-out"), sftp_server.url("cluster-src"),
                "--scheduler", scheduler, env=env)
    assert proc.returncode == 0, proc.stderr
    encoded = snapshot(os.path.join(root, "cluster-out"))
    assert {k: v[0] for k, v in encoded.items()} == {k + ".wexo": w.encode(v, 2) for k, v in TREE.items()}


def test_workers_read_and_write_on_s3(scheduler, s3_server):
    fs = s3_server.filesystem()
    for name, content in TREE.items():
        fs.pipe_file(s3_server.url(f"src/{name}"), content)
    env = s3_server.environment()
    proc = wexo("encode", "--type", "hc", "-r", "-o", s3_server.url("out"), s3_server.url("src"),
                "--scheduler", scheduler, env=env)
    assert proc.returncode == 0, proc.stderr
    assert {p.partition("/out/")[2]: fs.cat_file(p) for p in fs.find(s3_server.url("out"))} == \
        {k + ".wexo": w.encode(v, 2) for k, v in TREE.items()}
    fs.pipe_file(s3_server.url("out/bad.wexo"), b"\0" * 16 + b"ABCD")
    proc = wexo("test", "-r", s3_server.url("out"), "--scheduler", scheduler, env=env)
    assert (proc.returncode, error_lines(proc)) == \
        (1, [f"{s3_server.url('out/bad.wexo')}: BadMagicError: Bad magic: expected WEXO, got b\"ABCD\""])


def test_ctrl_c_on_a_local_cluster_ends_every_process_and_leaves_complete_outputs(tmp_path):
    # Ctrl-C on a terminal reaches every process of its group: the whole group
    # of the command gets SIGINT here, as from a shell (with the default
    # disposition an interactive shell gives). The command alone answers it:
    # status 130 and its one line, no worker's traceback; no process of the
    # group outlives it; the output tree holds complete outputs only, and the
    # sources are intact. (Whether a worker is caught inside a write is a
    # matter of timing; one that is removes its temporary file first.)
    pattern = os.urandom(1 << 16)
    sources = {f"f{i:02d}": bytes(b ^ i for b in pattern) * 64 for i in range(24)}
    write_tree(tmp_path / "src", sources)
    out = tmp_path / "out"
    proc = subprocess.Popen([*WEXO, "encode", "--type", "hc", "-r", "-o", str(out), "--cluster", "local",
                             str(tmp_path / "src")],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True,
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline and proc.poll() is None:
        if out.exists() and [n for n in os.listdir(out) if not n.startswith(".")]:
            break
        time.sleep(0.005)
    os.killpg(proc.pid, signal.SIGINT)
    _, stderr = proc.communicate(timeout=60)
    assert (proc.returncode, stderr.decode().splitlines()) == (130, ["wexo: interrupted"])
    deadline = time.monotonic() + 30
    while True:
        try:
            os.killpg(proc.pid, 0)
        except ProcessLookupError:
            break
        assert time.monotonic() < deadline, "a process of the command's group outlived it"
        time.sleep(0.05)
    assert not [n for n in os.listdir(out) if n.startswith(".")], "a temporary file was left"
    completed = sorted(name.removesuffix(".wexo") for name in os.listdir(out))
    assert 0 < len(completed) < len(sources), "the signal did not arrive mid-run"
    for name in completed:
        assert w.decode((out / f"{name}.wexo").read_bytes()) == sources[name]
    assert {name: data for name, (data, _) in snapshot(tmp_path / "src").items()} == sources

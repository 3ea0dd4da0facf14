"""A cluster run keeps the command's promises when the cluster misbehaves:
real `dask scheduler` and `dask worker` processes on loopback, a worker that
sees other files than the command, a worker killed mid-run, a scheduler
killed mid-run."""
import os
import shutil
import signal
import subprocess
import sys
import time

import pytest
import wexo_engine as w

from helpers import WEXO, assert_no_traceback, snapshot, wexo, write_tree
from servers import free_loopback_port, stop

distributed = pytest.importorskip("distributed", reason="dask.distributed does not import here",
                                  exc_type=ImportError)


class Cluster:
    """A scheduler, and workers started one by one, each in the directory
    given (its relative paths are its own) and without a nanny, so that a
    killed worker stays dead."""

    def __init__(self, work):
        if not shutil.which("dask"):
            pytest.skip("the dask command is not installed")
        self.work = work
        self.env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
        port = free_loopback_port()
        self.address = f"tcp://127.0.0.1:{port}"
        self.log = open(work / "cluster.log", "wb")
        self.scheduler = subprocess.Popen(
            ["dask", "scheduler", "--host", "127.0.0.1", "--port", str(port), "--no-dashboard"],
            stdout=self.log, stderr=subprocess.STDOUT, env=self.env, cwd=work)
        self.workers = []

    def add_worker(self, cwd, env=None):
        self.workers.append(subprocess.Popen(
            ["dask", "worker", self.address, "--nthreads", "1", "--no-nanny", "--host", "127.0.0.1",
             "--no-dashboard", "--local-directory", str(self.work)],
            stdout=self.log, stderr=subprocess.STDOUT, env=env or self.env, cwd=cwd))
        with distributed.Client(self.address, timeout="60s") as client:
            client.wait_for_workers(len(self.workers), timeout=60)
            return sorted(client.scheduler_info()["workers"])

    def close(self):
        for process in [*self.workers, self.scheduler]:
            stop(process)
        self.log.close()


@pytest.fixture
def cluster(tmp_path):
    made = Cluster(tmp_path)
    try:
        yield made
    finally:
        made.close()


def test_a_worker_that_sees_other_files_is_named_and_nothing_runs(tmp_path, cluster):
    # The command names its paths relative to its own directory; one worker
    # runs in another directory, where the same names lead to other files
    # (the same tree of sources, an empty place for the outputs): a node whose
    # disk has its own directory by the output's name. Without the check, its
    # outputs would exist only there and --rm would remove every source.
    here, elsewhere = tmp_path / "here", tmp_path / "elsewhere"
    tree = {f"d{i % 3}/f{i}": os.urandom(2000) for i in range(30)}
    write_tree(here / "src", tree)
    write_tree(elsewhere / "src", tree)
    before = set(cluster.add_worker(here))
    blind = set(cluster.add_worker(elsewhere)) - before
    proc = subprocess.run([*WEXO, "encode", "-r", "--rm", "-o", "out", "src", "--scheduler", cluster.address],
                          cwd=here, capture_output=True, timeout=120)
    assert_no_traceback(proc)
    lines = proc.stderr.decode().splitlines()
    assert proc.returncode == 2 and len(lines) == 1, lines
    assert lines[0].startswith(f"wexo: the Dask worker {blind.pop()} does not see ")
    assert {k: v for k, (v, _) in snapshot(here / "src").items()} == tree
    assert snapshot(here / "out") == {} and snapshot(elsewhere / "src") == snapshot(here / "src")
    assert not (elsewhere / "out").exists()


def test_a_worker_without_the_package_is_one_line_that_names_it(tmp_path, cluster):
    # Dask's own error for a task it cannot unpickle spans several lines; the
    # check before the work meets it first, and says it in one.
    before = set(cluster.add_worker(tmp_path))
    hidden = tmp_path / "hidden"
    write_tree(hidden, {"wexo/__init__.py": b"raise ImportError('wexo is not installed on this worker')\n"})
    env = dict(cluster.env, PYTHONPATH=os.pathsep.join([str(hidden), cluster.env["PYTHONPATH"]]))
    without = set(cluster.add_worker(tmp_path, env)) - before
    write_tree(tmp_path / "src", {"f": b"data"})
    proc = wexo("encode", "-o", tmp_path / "out", tmp_path / "src" / "f", "--scheduler", cluster.address)
    assert_no_traceback(proc)
    lines = proc.stderr.decode().splitlines()
    assert proc.returncode == 2 and len(lines) == 1, lines
    assert lines[0].startswith(f"wexo: the Dask worker {without.pop()} cannot run the check (")
    assert "not installed on this worker" in lines[0]


def _encoded_count(out):
    try:
        return sum(1 for _, _, names in os.walk(out) for n in names if n.endswith(".wexo") and not n.startswith("."))
    except OSError:
        return 0


def test_a_batch_run_again_after_its_worker_died_reports_its_own_outputs_done(tmp_path, cluster):
    # Two workers; one is killed once about 60 of 500 outputs exist. Dask runs
    # its batch again on the other, which finds the outputs its first attempt
    # made (and, with --rm, their sources gone). Those are done, not
    # "exists" failures: no line, exit 0, every output whole.
    cluster.add_worker(tmp_path)
    cluster.add_worker(tmp_path)
    pattern = os.urandom(4096)
    sources = {f"f{i:03d}": bytes(b ^ (i & 0xFF) for b in pattern) * 8 for i in range(500)}
    write_tree(tmp_path / "src", sources)
    out = tmp_path / "out"
    proc = subprocess.Popen([*WEXO, "encode", "--type", "hc", "-r", "--rm", "-o", str(out), str(tmp_path / "src"),
                             "--scheduler", cluster.address], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    deadline = time.monotonic() + 120
    while _encoded_count(out) < 60 and proc.poll() is None and time.monotonic() < deadline:
        time.sleep(0.002)
    assert proc.poll() is None, "the run ended before the worker could be killed"
    cluster.workers[0].send_signal(signal.SIGKILL)
    _, stderr = proc.communicate(timeout=180)
    assert (proc.returncode, stderr.decode()) == (0, "")
    encoded = {k: v for k, (v, _) in snapshot(out).items() if not k.startswith(".")}
    assert {k.removesuffix(".wexo"): w.decode(v) for k, v in encoded.items()} == sources
    assert snapshot(tmp_path / "src") == {}


def test_a_lost_scheduler_is_one_line_with_the_files_not_done(tmp_path, cluster):
    cluster.add_worker(tmp_path)
    pattern = os.urandom(1 << 16)
    sources = {f"f{i:03d}": bytes(b ^ (i & 0xFF) for b in pattern) * 4 for i in range(400)}
    write_tree(tmp_path / "src", sources)
    out = tmp_path / "out"
    proc = subprocess.Popen([*WEXO, "encode", "--type", "hc", "-r", "-o", str(out), str(tmp_path / "src"),
                             "--scheduler", cluster.address], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    deadline = time.monotonic() + 120
    while _encoded_count(out) < 10 and proc.poll() is None and time.monotonic() < deadline:
        time.sleep(0.002)
    assert proc.poll() is None, "the run ended before the scheduler could be killed"
    cluster.scheduler.send_signal(signal.SIGKILL)
    _, stderr = proc.communicate(timeout=120)
    lines = stderr.decode().splitlines()
    assert proc.returncode == 1 and len(lines) == 1, lines
    assert lines[0].startswith(f"wexo: lost the Dask scheduler {cluster.address}")
    left = int(lines[0].partition(": ")[2].partition(": ")[2].split()[0])
    assert 0 < left <= len(sources)
    # Whatever was written is whole: the outputs are complete or absent. The
    # worker outlives the scheduler and may still be finishing a batch, whose
    # temporary files come and go meanwhile: only the outputs' names are read.
    for name in os.listdir(out) if out.exists() else []:
        if not name.startswith("."):
            assert w.decode((out / name).read_bytes()) == sources[name.removesuffix(".wexo")]

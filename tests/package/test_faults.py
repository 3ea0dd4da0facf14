"""Faults injected into real runs: a full file system, a file-size limit, a
directory the command may not write, an input too large for the container, and
Ctrl-C or SIGTERM mid-run. After each, the tree must be unchanged except for
outputs that completed: no temporary file, no partial output, no lost source."""
import ctypes
import os
import resource
import signal
import subprocess
import time

import pytest
import wexo_engine as w

from helpers import WEXO, assert_no_traceback, error_lines, mount_tmpfs, snapshot, unmount, wexo, write_tree

SMALL = {"s1": b"small one " * 100, "s2": b"small two " * 100}
LARGE = os.urandom(3 << 20)


def assert_only_completed_outputs(out, sources, completed):
    """`out` holds exactly the outputs of `completed`, each complete."""
    found = snapshot(out) if os.path.isdir(out) else {}
    assert sorted(found) == sorted(name + ".wexo" for name in completed), sorted(found)
    for name in completed:
        assert w.decode(found[name + ".wexo"][0]) == sources[name]


LIBC = ctypes.CDLL(None, use_errno=True)


def limit_file_size():
    resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, 1 << 20))


@pytest.mark.parametrize("fault", ["full file system (ENOSPC)", "file-size limit (EFBIG)"])
@pytest.mark.parametrize("remove_source", [False, True])
def test_a_write_that_fails_leaves_no_partial_output_and_keeps_its_source(tmp_path, fault, remove_source):
    src = tmp_path / "src"
    sources = {**SMALL, "large": LARGE}
    write_tree(src, sources)
    preexec = None
    if fault.startswith("full"):
        out = mount_tmpfs(tmp_path / "out", "1m")
    else:
        out, preexec = tmp_path / "out", limit_file_size
    try:
        flags = ["--rm"] if remove_source else []
        proc = wexo("encode", "--type", "none", "-T", "1", "-r", "-o", out, src, *flags, preexec_fn=preexec)
        assert proc.returncode == 1
        assert_no_traceback(proc)
        reason = "No space left on device" if fault.startswith("full") else "File too large"
        assert [line.split(": ", 1)[0] for line in error_lines(proc)] == [str(src / "large")]
        # The line names the output that could not be written, not only its source.
        assert error_lines(proc)[0].endswith(f"{reason}: {out / 'large'}.wexo")
        assert_only_completed_outputs(out, sources, SMALL)
        left = set(snapshot(src))
        assert left == ({"large"} if remove_source else set(sources))
        assert (src / "large").read_bytes() == LARGE
    finally:
        if fault.startswith("full"):
            unmount(out)


def drop_permission_override():
    # The tests run as root, whom permissions do not stop. Dropping the
    # capability to override them from the bounding set makes the command run
    # as a root bound by file modes, as an ordinary user is.
    PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH = 24, 1, 2
    for cap in (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH):
        if LIBC.prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0:
            raise OSError(ctypes.get_errno(), "prctl")


def test_a_directory_that_cannot_be_written(tmp_path):
    src = tmp_path / "src"
    write_tree(src, SMALL)
    out = tmp_path / "out"
    out.mkdir(mode=0o555)
    os.chmod(out, 0o555)
    proc = wexo("encode", "--rm", "-r", "-o", out, src, preexec_fn=drop_permission_override)
    assert proc.returncode == 1
    assert_no_traceback(proc)
    # Each line names the output the user asked for, not the temporary file that failed.
    assert error_lines(proc) == sorted(f"{src / name}: PermissionError: Permission denied: {out / name}.wexo"
                                       for name in SMALL)
    assert os.listdir(out) == []
    assert {name: data for name, (data, _) in snapshot(src).items()} == SMALL

    # A source whose directory cannot be written is kept by --rm: its output stays.
    os.chmod(out, 0o755)
    os.chmod(src, 0o555)
    try:
        proc = wexo("encode", "--rm", "-r", "-o", out, src, preexec_fn=drop_permission_override)
    finally:
        os.chmod(src, 0o755)
    assert proc.returncode == 1
    assert set(snapshot(src)) == set(SMALL)
    assert_only_completed_outputs(out, SMALL, SMALL)


def test_an_input_too_large_for_an_lz4_block(tmp_path):
    # liblz4 refuses inputs above 2 113 929 216 bytes: the module raises
    # Lz4Error, and the command leaves nothing behind. The file is sparse.
    big = tmp_path / "big"
    with open(big, "wb") as f:
        f.truncate(2_113_929_217)
    proc = wexo("encode", "--type", "lz4", "--rm", big)
    assert proc.returncode == 1
    assert_no_traceback(proc)
    (line,) = error_lines(proc)
    assert line.startswith(f"{big}: Lz4Error: lz4 error: ")
    assert sorted(os.listdir(tmp_path)) == ["big"]


@pytest.mark.parametrize("signum, status", [(signal.SIGINT, 130), (signal.SIGTERM, 143), (signal.SIGHUP, 129)])
def test_a_signal_mid_run_removes_the_temporary_outputs(tmp_path, signum, status):
    src, out = tmp_path / "src", tmp_path / "out"
    # LZ4 HC on content that compresses slowly: each file takes a visible time.
    pattern = os.urandom(1 << 16)
    sources = {f"f{i:02d}": bytes(b ^ i for b in pattern) * 64 for i in range(16)}
    write_tree(src, sources)
    # A job started in the background by a script inherits SIGINT ignored (as
    # the test runner's steps are), and one under nohup SIGHUP; the command,
    # like gzip, keeps them so. Here both get the default, as from an
    # interactive shell.
    proc = subprocess.Popen([*WEXO, "encode", "--type", "hc", "-T", "2", "-r", "-o", str(out), str(src)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            preexec_fn=lambda: [signal.signal(s, signal.SIG_DFL) for s in (signal.SIGINT, signal.SIGHUP)])
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline and proc.poll() is None:
        done = [n for n in (os.listdir(out) if out.exists() else []) if not n.startswith(".")]
        if done:
            break
        time.sleep(0.005)
    proc.send_signal(signum)
    _, stderr = proc.communicate(timeout=60)
    assert proc.returncode == status, stderr
    assert b"Traceback" not in stderr
    completed = [name.removesuffix(".wexo") for name in os.listdir(out)]
    assert 0 < len(completed) < len(sources), "the signal did not arrive mid-run"
    assert not [n for n in os.listdir(out) if n.startswith(".")]
    assert_only_completed_outputs(out, sources, completed)
    assert {name: data for name, (data, _) in snapshot(src).items()} == sources


@pytest.mark.parametrize("step", ["open", "write", "replace", "link"])
def test_ctrl_c_on_the_writing_thread_leaves_no_temporary(tmp_path, monkeypatch, step):
    # With -j 1 the files run on the main thread, where Ctrl-C raises between
    # any two steps of a write. Here it lands just after the step completes:
    # after open() the temporary exists before any handler of the writer is
    # entered. Only an output put in place complete may remain (by a rename
    # with -f, by a hard link without).
    from wexo.storage import storage_for

    real = getattr(os, step)

    def then_interrupted(*args, **kwargs):
        result = real(*args, **kwargs)
        monkeypatch.undo()
        if step == "open":
            os.close(result)
        raise KeyboardInterrupt

    data = b"content " * 1000
    target = str(tmp_path / "a.wexo")
    monkeypatch.setattr(os, step, then_interrupted)
    with pytest.raises(KeyboardInterrupt):
        storage_for(target).write(target, data, None, durable=False, replace=step != "link")
    placed = step in ("replace", "link")
    assert os.listdir(tmp_path) == (["a.wexo"] if placed else [])
    if placed:
        assert (tmp_path / "a.wexo").read_bytes() == data

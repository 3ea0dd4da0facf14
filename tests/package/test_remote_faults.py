"""Remote paths keep the command's promises against a real sshd on loopback:
names reach the server exactly, two sources never share one remote output,
--rm keeps a source rewritten during the run, and a server that is absent,
refuses the login, hides a directory or stops answering gives one line (and
no wait without a bound)."""
import getpass
import json
import os
import signal
import subprocess
import tempfile
import time

import pytest
import wexo_engine as w

from helpers import WEXO, assert_no_traceback, error_lines, snapshot, wexo, write_tree
from servers import SftpServer, free_loopback_port

fsspec = pytest.importorskip("fsspec", reason="fsspec does not import here", exc_type=ImportError)

# Names a local file system takes that URL parsing would change: a line
# break, a tab and a carriage return (dropped), `#` and `?` (a fragment and a
# query). "a\nb.txt" and "ab.txt" would become one output.
ODD = ["a\nb.txt", "ab.txt", "h#x", "q?y", "t\tz", "r\rw", "sp ace", "%41"]


def test_odd_names_reach_the_server_unchanged_and_come_back(sftp_server, tmp_path):
    env = sftp_server.environment()
    sources = {name: f"content of {name!r}".encode() * 50 for name in ODD}
    top = tmp_path / "top#1?"
    write_tree(top, sources)
    out = sftp_server.url("odd#out?/")
    proc = wexo("encode", "-r", "--rm", "-o", out, top, env=env)
    assert_no_traceback(proc)
    assert (proc.returncode, proc.stderr) == (0, b"")
    served = os.path.join(sftp_server.root, "odd#out?")
    assert {k: v for k, (v, _) in snapshot(served).items()} == {n + ".wexo": w.encode(c) for n, c in sources.items()}
    assert snapshot(top) == {}

    proc = wexo("decode", "-r", "-o", tmp_path / "back", out, env=env)
    assert (proc.returncode, proc.stderr) == (0, b"")
    assert {k: v for k, (v, _) in snapshot(tmp_path / "back").items()} == sources
    proc = wexo("info", "--json", "-r", out, env=env)
    assert sorted(json.loads(line)["path"] for line in proc.stdout.splitlines()) == \
        sorted(sftp_server.url(f"odd#out?/{n}.wexo") for n in ODD)


@pytest.mark.parametrize("spellings", [("d/x", "d//x"), ("d/x", "d/./x")])
def test_two_spellings_of_one_remote_file_are_one_output(sftp_server, spellings):
    # The same source named twice would write one output twice; with --rm the
    # second run's removal would find the first one's output replaced.
    env = sftp_server.environment()
    top = f"twice{len(spellings[1])}"
    write_tree(os.path.join(sftp_server.root, top), {"d/x": b"x" * 1000})
    urls = [sftp_server.url(f"{top}/{s}") for s in spellings]
    proc = wexo("encode", *urls, env=env)
    assert proc.returncode == 1
    assert error_lines(proc) == [f"{urls[1]}: skipped: {urls[1]}.wexo is also the output of {urls[0]}"]
    assert sorted(os.listdir(os.path.join(sftp_server.root, top, "d"))) == ["x", "x.wexo"]


@pytest.mark.parametrize("rewrite", ["same size, a later time", "another size"])
def test_rm_keeps_a_remote_source_rewritten_during_the_run(sftp_server, monkeypatch, capsys, rewrite):
    # The source is rewritten after it was read, while its output is written:
    # --rm must compare what the server says now with what was read, and keep
    # the new content.
    from wexo import cli, remote_storage
    import fsspec.config
    monkeypatch.setitem(fsspec.config.conf, "sftp", json.loads(sftp_server.environment()["FSSPEC_SFTP"]))
    name = f"rewritten-{rewrite.split()[0]}"
    local = os.path.join(sftp_server.root, name)
    old = b"old content " * 100
    with open(local + ".wexo", "wb") as f:
        f.write(w.encode(old))
    new = w.encode(b"new content " * 100 if rewrite.startswith("same") else b"longer new content " * 100)
    assert (len(new) == len(w.encode(old))) == rewrite.startswith("same")
    write = remote_storage.RemoteStorage.write

    def write_then_rewrite(self, *args, **kwargs):
        write(self, *args, **kwargs)
        with open(local + ".wexo", "wb") as f:
            f.write(new)
        stamp = os.stat(local + ".wexo").st_mtime + 5
        os.utime(local + ".wexo", (stamp, stamp))

    monkeypatch.setattr(remote_storage.RemoteStorage, "write", write_then_rewrite)
    status = cli.main(["decode", "--rm", sftp_server.url(name + ".wexo")])
    err = capsys.readouterr().err
    assert status == 1
    assert err.splitlines() == [f"{sftp_server.url(name + '.wexo')}: SourceChanged: {sftp_server.url(name + '.wexo')} "
                                f"changed during the run ({'modification time' if rewrite.startswith('same') else 'size'}); "
                                f"it is kept, and its output holds what was read before"]
    with open(local + ".wexo", "rb") as f:
        assert f.read() == new
    with open(local, "rb") as f:
        assert f.read() == old


def test_a_server_part_that_url_parsing_would_change_is_refused_in_one_line(sftp_server):
    for url in (f"sftp://{getpass.getuser()}@127.0.0.1:{sftp_server.port}#x/t.wexo", "sftp://host\tname/t.wexo"):
        proc = wexo("info", url, env=sftp_server.environment())
        assert_no_traceback(proc)
        lines = proc.stderr.decode().splitlines()
        assert proc.returncode == 1 and len(lines) == 1, lines
        assert "ValueError: " in lines[0] and "only its path can" in lines[0], lines


def _unreachable(sftp_server):
    port = free_loopback_port()  # nothing listens there
    return {"no server": (f"sftp://{getpass.getuser()}@127.0.0.1:{port}", f"sftp://{getpass.getuser()}@127.0.0.1:{port}"),
            "login refused": (f"sftp://nobody-here@127.0.0.1:{sftp_server.port}",
                              f"sftp://nobody-here@127.0.0.1:{sftp_server.port}")}


@pytest.mark.parametrize("case", ["no server", "login refused"])
def test_an_unreachable_or_refusing_server_is_one_line_that_names_it(sftp_server, tmp_path, case):
    base, named = _unreachable(sftp_server)[case]
    env = sftp_server.environment()
    (tmp_path / "f").write_bytes(b"local")
    runs = [("test", "-r", f"{base}/t/"), ("info", f"{base}/t/x.wexo"), ("info", "-r", f"{base}/t"),
            ("decode", f"{base}/t/x.wexo"), ("encode", "-o", f"{base}/out", tmp_path / "f")]
    for args in runs:
        proc = wexo(*args, "--timeout", "10", env=env, timeout=60)
        assert_no_traceback(proc)
        lines = proc.stderr.decode().splitlines()
        assert proc.returncode == 1 and len(lines) == 1, (args, lines)
        assert named in lines[0] and "standard output" not in lines[0], (args, lines)


def _started(make):
    pytest.importorskip("paramiko", reason="paramiko, fsspec's SFTP client, does not import here",
                        exc_type=ImportError)
    try:
        return make()
    except FileNotFoundError as e:
        pytest.skip(str(e))


@pytest.fixture(scope="module")
def ordinary_sftp():
    """sshd logging in an ordinary user: the tests run as root in CI, and
    root reads every directory."""
    user = getpass.getuser()
    if os.geteuid() == 0:
        # sshd lets in only a user whose shell exists (internal-sftp never
        # runs it): nobody's nologin is missing from a minimal root.
        import pwd
        users = sorted((entry.pw_name != "nobody", entry.pw_name) for entry in pwd.getpwall()
                       if entry.pw_uid != 0 and os.access(entry.pw_shell, os.X_OK))
        if not users:
            pytest.skip("no ordinary user with a shell to log in as")
        user = users[0][1]
    workdir = tempfile.mkdtemp(prefix="wexo-sftp-")
    os.chmod(workdir, 0o755)
    server = _started(lambda: SftpServer(workdir, username=user))
    try:
        yield server
    finally:
        server.close()
        subprocess.run(["rm", "-rf", workdir], check=False)


def test_an_unreadable_remote_directory_is_a_failure_of_its_own(ordinary_sftp):
    # t/locked belongs to another user (mode 0700) where the tests are root;
    # elsewhere the login user's own directory with mode 0 does the same.
    root = os.path.join(ordinary_sftp.root, "t")
    write_tree(root, {"ok.wexo": w.encode(b"fine"), "locked/a.wexo": w.encode(b"a"),
                      "locked/b.wexo": w.encode(b"b"), "locked/c.wexo": w.encode(b"c")})
    locked = os.path.join(root, "locked")
    if os.geteuid() == 0:
        os.chmod(root, 0o755)
        os.chmod(locked, 0o700)
    else:
        os.chmod(locked, 0)
    try:
        for command in ("test", "info"):
            proc = wexo(command, "-r", ordinary_sftp.url("t/"), env=ordinary_sftp.environment())
            assert_no_traceback(proc)
            assert proc.returncode == 1
            assert error_lines(proc) == [f"{ordinary_sftp.url('t/locked')}: PermissionError: Permission denied; "
                                         f"the directory is not read"]
    finally:
        os.chmod(locked, 0o700)


@pytest.fixture
def frozen_sftp(tmp_path):
    """A server of the test's own, to be stopped or killed."""
    server = _started(lambda: SftpServer(str(tmp_path)))
    try:
        yield server
    finally:
        server.close()


def _freeze(server, how):
    for pid in server.processes():
        os.kill(pid, how)


def test_a_frozen_server_ends_the_wait_at_the_timeout(frozen_sftp, tmp_path):
    # Stopped, not killed: the kernel still accepts the connection, and
    # nothing ever answers on it.
    (tmp_path / "f").write_bytes(b"local")
    _freeze(frozen_sftp, signal.SIGSTOP)
    started = time.monotonic()
    proc = wexo("encode", "--timeout", "2", "-o", frozen_sftp.url("out"), tmp_path / "f",
                env=frozen_sftp.environment(), timeout=60)
    assert time.monotonic() - started < 20
    assert_no_traceback(proc)
    lines = proc.stderr.decode().splitlines()
    assert proc.returncode == 1 and len(lines) == 1 and f"127.0.0.1:{frozen_sftp.port}" in lines[0], lines


def test_a_server_frozen_mid_run_names_the_temporary_it_keeps(frozen_sftp, monkeypatch):
    # Connected and working, then stopped with every session: the next write
    # waits for the timeout, and its temporary, which can no longer be
    # removed, is named in its error.
    from wexo import remote_storage
    import fsspec.config
    monkeypatch.setitem(fsspec.config.conf, "sftp", json.loads(frozen_sftp.environment()["FSSPEC_SFTP"]))
    monkeypatch.setattr(remote_storage, "_timeout", 2.0)
    store = remote_storage.RemoteStorage()
    store.write(frozen_sftp.url("mid/first"), b"first", None, False, False)
    _freeze(frozen_sftp, signal.SIGSTOP)
    started = time.monotonic()
    try:
        with pytest.raises(remote_storage.TemporaryLeft) as raised:
            store.write(frozen_sftp.url("mid/second"), os.urandom(8 << 20), None, False, False)
        assert time.monotonic() - started < 15
        message = str(raised.value)
        assert f"127.0.0.1:{frozen_sftp.port}" in message and "could not be removed" in message
        left = message.partition("its temporary ")[2].partition(" could not")[0]
        assert left.startswith(frozen_sftp.url("mid/.second.")) and left.endswith(".wexo-tmp")
        # Every later call fails at once with the same line.
        started = time.monotonic()
        with pytest.raises(remote_storage.RemoteFailure):
            store.exists(frozen_sftp.url("mid/first"))
        assert time.monotonic() - started < 1
    finally:
        _freeze(frozen_sftp, signal.SIGCONT)


def test_a_server_that_dies_mid_upload_is_one_line_that_names_the_temporary_left(frozen_sftp, tmp_path):
    # The sessions are killed while a 60 MiB output travels: the temporary on
    # the server cannot be removed any more, and the line says where it is.
    (tmp_path / "big").write_bytes(os.urandom(60 << 20))
    out = os.path.join(frozen_sftp.root, "dying")
    proc = subprocess.Popen([*WEXO, "encode", "--type", "none", "-o", frozen_sftp.url("dying"), str(tmp_path / "big")],
                            env=dict(os.environ, **frozen_sftp.environment()), stderr=subprocess.PIPE)
    deadline = time.monotonic() + 60
    while not (os.path.isdir(out) and os.listdir(out)) and time.monotonic() < deadline:
        time.sleep(0.005)
    assert proc.poll() is None, "the upload ended before the server could be killed"
    for pid in frozen_sftp.processes()[1:]:  # every session, not the listener
        os.kill(pid, signal.SIGKILL)
    _, stderr = proc.communicate(timeout=60)
    lines = stderr.decode().splitlines()
    assert proc.returncode == 1 and len(lines) == 1, lines
    (left,) = os.listdir(out)
    server = f"sftp://{frozen_sftp.username}@{frozen_sftp.host}:{frozen_sftp.port}"
    assert lines[0].startswith(f"{tmp_path / 'big'}: TemporaryLeft: {server}: ")
    assert lines[0].endswith(f"; its temporary {frozen_sftp.url('dying/' + left)} could not be removed")

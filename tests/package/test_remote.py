"""Remote paths through fsspec: encode, decode, test and info against a real
SFTP server (sshd on loopback) and S3 (moto on loopback, while s3fs can create
a client), -r over a remote tree, and the bytes info reads per object."""
import json
import os

import pytest
import wexo_engine as w

from helpers import error_lines, snapshot, wexo, write_tree

fsspec = pytest.importorskip("fsspec", reason="fsspec does not import here", exc_type=ImportError)

TREE = {"a/text": b"remote text " * 4000, "a/b/noise": os.urandom(30_000), "empty": b""}


@pytest.fixture(params=["sftp", "s3"])
def server(request):
    return request.getfixturevalue(f"{request.param}_server")


def remote_tree(server, prefix, files):
    fs = fsspec.filesystem(server.url("").split("://")[0], skip_instance_cache=True, **server.storage_options)
    if hasattr(server, "root"):       # the SFTP server's files are this machine's
        write_tree(os.path.join(server.root, prefix), files)
    else:
        for name, content in files.items():
            fs.pipe_file(server.url(f"{prefix}/{name}"), content)
    return fs


def test_encode_test_info_decode_over_a_remote_tree(server, tmp_path):
    env = server.environment()
    fs = remote_tree(server, "src", TREE)
    proc = wexo("encode", "--type", "lz4", "-r", "-o", server.url("enc"), server.url("src"), env=env)
    assert proc.returncode == 0, proc.stderr
    for name, content in TREE.items():
        assert fs.cat_file(server.url(f"enc/{name}.wexo")) == w.encode(content, 1), name
    fs.pipe_file(server.url("enc/bad.wexo"), b"\0" * 16 + b"ABCD")

    proc = wexo("test", "-r", server.url("enc"), env=env)
    assert proc.returncode == 1
    assert error_lines(proc) == [f"{server.url('enc/bad.wexo')}: BadMagicError: Bad magic: expected WEXO, got b\"ABCD\""]

    proc = wexo("info", "--json", "-r", server.url("enc"), env=env)
    rows = {row["path"]: row for row in map(json.loads, proc.stdout.splitlines())}
    assert rows[server.url("enc/a/text.wexo")]["original"] == len(TREE["a/text"])
    assert rows[server.url("enc/bad.wexo")]["error"] == "BadMagicError"

    # Remote in, local out, and back beside the remote sources.
    proc = wexo("decode", "-r", "-o", tmp_path / "local", server.url("enc/a"), env=env)
    assert proc.returncode == 0, proc.stderr
    assert {k: v[0] for k, v in snapshot(tmp_path / "local").items()} == \
        {"text": TREE["a/text"], "b/noise": TREE["a/b/noise"]}
    proc = wexo("decode", "--rm", server.url("enc/empty.wexo"), env=env)
    assert proc.returncode == 0, proc.stderr
    assert fs.cat_file(server.url("enc/empty")) == b""
    assert not fs.exists(server.url("enc/empty.wexo"))
    # Nothing but finished outputs on the server: no temporary names left.
    assert not [p for p in fs.find(server.url("enc")) if "/." in p]


def test_info_makes_one_ranged_read_of_20_bytes_per_object(sftp_server, monkeypatch, capsys):
    # Counted where paramiko reads from the server: every SFTP read request of
    # the run, by file.
    import paramiko
    from wexo import cli
    containers = {f"c{i}.wexo": w.encode(os.urandom(100_000 * (i + 1)), 0) for i in range(3)}
    write_tree(os.path.join(sftp_server.root, "info"), containers)
    reads = []  # bytes returned by each read request
    original = paramiko.SFTPFile._read

    def counted(self, size):
        data = original(self, size)
        reads.append(len(data))
        return data

    monkeypatch.setattr(paramiko.SFTPFile, "_read", counted)
    for key, value in sftp_server.environment().items():
        monkeypatch.setenv(key, value)
    import fsspec.config
    monkeypatch.setitem(fsspec.config.conf, "sftp", json.loads(sftp_server.environment()["FSSPEC_SFTP"]))
    status = cli.main(["info", "--json", "-r", sftp_server.url("info")])
    rows = [json.loads(line) for line in capsys.readouterr().out.splitlines()]
    assert status == 0
    assert sorted(row["stored"] for row in rows) == sorted(map(len, containers.values()))
    assert reads == [20] * len(containers)

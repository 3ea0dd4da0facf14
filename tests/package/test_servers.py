"""The loopback servers of the remote-path tests, checked through fsspec alone,
so that a failing remote test points at our code and not at its fixture."""
import os

import pytest

fsspec = pytest.importorskip("fsspec", reason="fsspec does not import here", exc_type=ImportError)


def test_sftp_server_serves_its_root_with_the_key_and_listens_on_loopback_only(sftp_server):
    with open(os.path.join(sftp_server.root, "seen"), "wb") as f:
        f.write(b"from the local side")
    fs = fsspec.filesystem("sftp", skip_instance_cache=True, **sftp_server.storage_options)
    assert fs.cat_file(os.path.join(sftp_server.root, "seen")) == b"from the local side"
    fs.pipe_file(os.path.join(sftp_server.root, "written"), b"from the remote side")
    with open(os.path.join(sftp_server.root, "written"), "rb") as f:
        assert f.read() == b"from the remote side"
    with fsspec.open(sftp_server.url("seen"), "rb", **{k: v for k, v in sftp_server.storage_options.items()
                                                        if k not in ("host", "port", "username")}) as f:
        assert f.read() == b"from the local side"
    assert sftp_server.host == "127.0.0.1"


def test_s3_server_stores_objects(s3_server):
    fs = fsspec.filesystem("s3", skip_instance_cache=True, **s3_server.storage_options)
    fs.pipe_file(s3_server.url("k"), b"object")
    assert fs.cat_file(s3_server.url("k")) == b"object"

"""Tests of the pure-Python `wexo` package, run against an installed wheel.

The session fixtures `sftp_server` and `s3_server` start real servers on
loopback (servers.py) for the tests of remote paths; they skip when the server
or the client library is missing here."""
import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import servers  # noqa: E402


@pytest.fixture(scope="session")
def sftp_server(tmp_path_factory):
    """sshd on 127.0.0.1 serving SFTP with throwaway keys; see servers.SftpServer."""
    pytest.importorskip("paramiko", reason="paramiko, fsspec's SFTP client, does not import here",
                        exc_type=ImportError)
    try:
        server = servers.SftpServer(str(tmp_path_factory.mktemp("sftp")))
    except FileNotFoundError as e:
        pytest.skip(str(e))
    try:
        yield server
    finally:
        server.close()


@pytest.fixture(scope="session")
def s3_server_process(tmp_path_factory):
    """moto's S3 server on 127.0.0.1, for the whole session; skips, with what
    s3fs raised, while s3fs cannot create a client for it. Where the run must
    test S3 (WEXO_REQUIRE_S3=1, as dev/test sets it, whose venv has s3fs and
    moto from PyPI), a skip would hide that: it fails instead."""
    skip = pytest.fail if os.environ.get("WEXO_REQUIRE_S3") == "1" else pytest.skip
    try:
        import s3fs  # noqa: F401
        import moto.server  # noqa: F401
    except ImportError as e:
        skip(f"s3fs or moto's server does not import here: {e}")
    try:
        server = servers.S3Server(str(tmp_path_factory.mktemp("s3")))
    except FileNotFoundError as e:
        skip(str(e))
    try:
        reason = server.client_error()
        if reason:
            skip(reason)
        yield server
    finally:
        server.close()


@pytest.fixture
def s3_server(s3_server_process):
    """The session's S3 server, reset to one empty bucket for this test."""
    s3_server_process.reset()
    return s3_server_process

"""The command on an object store: S3's API served by moto on loopback.

Outputs go straight under their final keys (one PUT, or one multipart upload
for large ones), so nothing but whole outputs is ever listed; an existing key
is not replaced without -f; an interrupted or failed upload leaves neither an
object nor pending parts; --rm deletes a source only while it is the object
that was read."""
import os
import signal
import socket
import subprocess
import threading
import time

import pytest
import wexo_engine as w

from helpers import WEXO, assert_no_traceback, error_lines, wexo

from wexo import object_storage
from wexo.store_common import SourceChanged

# Larger than one PUT takes (object_storage.MULTIPART_FROM): a multipart upload
# of several parts, the last one short. Incompressible, and stored (--type none)
# where the upload must be what takes the time.
LARGE = object_storage.MULTIPART_FROM + object_storage.PART_SIZE // 2 + 12345


def keys(server, prefix=""):
    fs = server.filesystem()
    return sorted(p.partition("/")[2] for p in fs.find(f"{server.bucket}/{prefix}"))


def pending_uploads(server):
    return server.client("list_multipart_uploads", Bucket=server.bucket).get("Uploads", [])


@pytest.fixture
def in_process(s3_server, monkeypatch):
    """The server's options as fsspec's configuration of this process, for
    calls to the package itself."""
    import fsspec.config
    monkeypatch.setitem(fsspec.config.conf, "s3", dict(s3_server.storage_options))
    return s3_server


def test_encode_of_a_tree_lists_only_whole_outputs_while_it_runs(s3_server, tmp_path):
    # Listed again and again during the run: every key ever seen is a final
    # one, and every object fetched then is a whole container.
    tree = {f"d{i % 3}/f{i}": os.urandom(3000) * 20 for i in range(40)}
    tree["large"] = os.urandom(LARGE)
    for name, content in tree.items():
        (tmp_path / "src" / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / "src" / name).write_bytes(content)
    seen, broken, done = set(), [], threading.Event()
    fs = s3_server.filesystem()

    def watch():
        while not done.is_set():
            fs.invalidate_cache()
            for path in fs.find(f"{s3_server.bucket}/out/"):
                # (Before the first object exists, s3fs may give the prefix itself.)
                if path not in seen and path.startswith(f"{s3_server.bucket}/out/"):
                    seen.add(path)
                    if not path.endswith("large.wexo"):
                        try:
                            w.decode(fs.cat_file(path))
                        except Exception as e:  # noqa: BLE001
                            broken.append((path, repr(e)))

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        proc = wexo("encode", "--type", "lz4", "-T", "4", "-r", "-o", s3_server.url("out"), tmp_path / "src",
                    env=s3_server.environment())
    finally:
        done.set()
        watcher.join()
    assert proc.returncode == 0, proc.stderr
    expected = sorted(f"out/{name}.wexo" for name in tree)
    assert keys(s3_server, "out") == expected
    assert {p.partition("/")[2] for p in seen} <= set(expected) and not broken
    assert fs.cat_file(s3_server.url("out/large.wexo")) == w.encode(tree["large"], 1)
    assert pending_uploads(s3_server) == []
    # Again: the check before the work (a listing of each directory, then a
    # HEAD of a key it holds) finds every output there.
    proc = wexo("encode", "--type", "lz4", "-r", "-o", s3_server.url("out"), tmp_path / "src",
                env=s3_server.environment())
    assert proc.returncode == 1
    assert error_lines(proc) == sorted(f"{tmp_path / 'src' / name}: FileExistsError: "
                                       f"{s3_server.url('out/' + name)}.wexo exists; -f overwrites it"
                                       for name in tree)


@pytest.mark.parametrize("size", [1000, LARGE], ids=["put", "multipart"])
def test_an_existing_key_is_not_replaced_without_force(in_process, size):
    # The conditional write itself, called after the command's own check would
    # have passed: moto answers If-None-Match: * on a PUT and on the completion
    # of a multipart upload with 412, as S3 does.
    server = in_process
    store = object_storage.ObjectStorage()
    url = server.url("taken.wexo")
    server.filesystem().pipe_file(url, b"somebody else's")
    mine = os.urandom(size)
    with pytest.raises(FileExistsError, match="taken.wexo exists; -f overwrites it"):
        store.write(url, mine, None, durable=False, replace=False)
    assert server.filesystem().cat_file(url) == b"somebody else's"
    assert pending_uploads(server) == []
    store.write(url, mine, None, durable=False, replace=True)
    assert server.filesystem().cat_file(url) == mine


def test_rm_keeps_a_source_rewritten_after_it_was_read(in_process):
    server = in_process
    store = object_storage.ObjectStorage()
    fs = server.filesystem()
    for name in ("same", "rewritten"):
        fs.pipe_file(server.url(name), b"as read")
    data, seen = store.read(server.url("same"))
    store.remove(server.url("same"), seen)
    assert not fs.exists(server.url("same"))
    data, seen = store.read(server.url("rewritten"))
    fs.pipe_file(server.url("rewritten"), b"new content")
    with pytest.raises(SourceChanged, match="rewritten changed during the run"):
        store.remove(server.url("rewritten"), seen)
    assert fs.cat_file(server.url("rewritten")) == b"new content"


def test_rm_through_the_command_removes_sources_once_their_outputs_are_whole(s3_server):
    fs = s3_server.filesystem()
    sources = {f"src/{i}.log": b"line %d\n" % i * 500 for i in range(5)}
    for name, content in sources.items():
        fs.pipe_file(s3_server.url(name), content)
    proc = wexo("encode", "--rm", "-r", s3_server.url("src"), env=s3_server.environment())
    assert proc.returncode == 0, proc.stderr
    assert keys(s3_server, "src") == sorted(f"src/{i}.log.wexo" for i in range(5))
    proc = wexo("decode", "--rm", "-r", s3_server.url("src"), env=s3_server.environment())
    assert proc.returncode == 0, proc.stderr
    assert {k: fs.cat_file(s3_server.url(k)) for k in keys(s3_server, "src")} == sources


class Proxy:
    """A TCP proxy in front of the server on loopback. With `limit`, it cuts
    every connection once its client has sent more than that on it: each part
    of an upload is cut (and so is every retry of it), while small requests
    pass. With `rate`, it passes at most that many bytes a second from each
    client, so that an upload is seen under way."""

    def __init__(self, target_port, limit=None, rate=None, slow_down=0):
        self.target_port, self.limit, self.rate = target_port, limit, rate
        # With `slow_down`, the first that many requests are answered 503
        # SlowDown, as S3 throttles, each on a connection then closed.
        self.slow_down = slow_down
        self.lock = threading.Lock()
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.closing = False
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while not self.closing:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(client,), daemon=True).start()

    def serve(self, client):
        if self.slow_down and self.throttled(client):
            return
        upstream = socket.create_connection(("127.0.0.1", self.target_port))
        threading.Thread(target=self.pipe, args=(client, upstream, True), daemon=True).start()
        self.pipe(upstream, client, False)

    def throttled(self, client):
        with self.lock:
            if self.slow_down <= 0:
                return False
            self.slow_down -= 1
        head = b""
        while b"\r\n\r\n" not in head and (data := client.recv(1 << 16)):
            head += data
        length = next((int(line.split(b":")[1]) for line in head.split(b"\r\n")
                       if line.lower().startswith(b"content-length:")), 0)
        body = head.partition(b"\r\n\r\n")[2]
        while len(body) < length and (data := client.recv(1 << 16)):
            body += data
        answer = (b"<?xml version='1.0' encoding='UTF-8'?><Error><Code>SlowDown</Code>"
                  b"<Message>Please reduce your request rate.</Message></Error>")
        client.sendall(b"HTTP/1.1 503 Slow Down\r\nContent-Type: application/xml\r\nConnection: close\r\n"
                       b"Content-Length: %d\r\n\r\n%s" % (len(answer), b"" if head.startswith(b"HEAD") else answer))
        client.close()
        return True

    def pipe(self, source, sink, counted):
        sent = 0
        try:
            while data := source.recv(1 << 16):
                sent += len(data)
                if counted and self.limit is not None and sent > self.limit:
                    break
                if counted and self.rate:
                    time.sleep(len(data) / self.rate)
                sink.sendall(data)
        except OSError:
            pass
        for s in (source, sink):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()

    def close(self):
        self.closing = True
        self.listener.close()

    def environment(self, server):
        import json
        return {"FSSPEC_S3": json.dumps(dict(server.storage_options, endpoint_url=f"http://127.0.0.1:{self.port}"))}


@pytest.fixture
def slow_proxy(s3_server):
    # 32 MB/s: the large file's upload takes about 2 s.
    proxy = Proxy(s3_server.port, rate=32e6)
    yield proxy
    proxy.close()


def start_encode(server, proxy, tmp_path):
    big = tmp_path / "big"
    big.write_bytes(os.urandom(LARGE))
    # As from a terminal: a test runner started in the background may have
    # been given SIGINT ignored, which the command would keep.
    return subprocess.Popen([*WEXO, "encode", "--type", "none", "-o", server.url("out"), str(big)],
                            env=dict(os.environ, **proxy.environment(server)), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))


def wait_for_upload(server, proc):
    deadline = time.monotonic() + 60
    while not pending_uploads(server):
        assert proc.poll() is None and time.monotonic() < deadline, proc.stderr.read()
        time.sleep(0.01)


@pytest.mark.parametrize("sig, status", [(signal.SIGINT, 130), (signal.SIGTERM, 143)])
def test_a_signal_mid_upload_aborts_it(s3_server, slow_proxy, tmp_path, sig, status):
    proc = start_encode(s3_server, slow_proxy, tmp_path)
    wait_for_upload(s3_server, proc)
    proc.send_signal(sig)
    _, stderr = proc.communicate(timeout=60)
    assert proc.returncode == status, stderr
    assert b"Traceback" not in stderr, stderr.decode()
    assert keys(s3_server) == [] and pending_uploads(s3_server) == []


def test_kill_9_mid_upload_leaves_no_object_under_the_key(s3_server, slow_proxy, tmp_path):
    # Nothing can abort the upload then: its parts stay pending (a lifecycle
    # rule clears those), but no object ever appears.
    proc = start_encode(s3_server, slow_proxy, tmp_path)
    wait_for_upload(s3_server, proc)
    proc.kill()
    proc.wait(timeout=30)
    assert keys(s3_server) == []


def test_a_connection_cut_mid_upload_is_one_line_and_leaves_nothing(s3_server, tmp_path):
    proxy = Proxy(s3_server.port, limit=1 << 20)
    try:
        (tmp_path / "big").write_bytes(os.urandom(LARGE))
        proc = wexo("encode", "--type", "none", "-o", s3_server.url("out"), tmp_path / "big",
                    env=proxy.environment(s3_server))
    finally:
        proxy.close()
    assert proc.returncode == 1
    assert_no_traceback(proc)
    [line] = error_lines(proc)
    assert line.startswith(f"{tmp_path / 'big'}: ") and "s3://wexo-tests/out/big.wexo" in line, line
    assert keys(s3_server) == [] and pending_uploads(s3_server) == []


@pytest.mark.parametrize("answers, status", [(3, 0), (1000, 1)], ids=["passing", "lasting"])
def test_throttling_is_retried_and_a_lasting_one_is_one_line(s3_server, tmp_path, answers, status):
    # botocore retries a 503 SlowDown (5 attempts in its default mode) and
    # s3fs retries what still fails (5 times more, backing off up to 0.8 s):
    # a short burst of throttling passes unseen; one that lasts is one line.
    proxy = Proxy(s3_server.port, slow_down=answers)
    try:
        (tmp_path / "f").write_bytes(b"content" * 100)
        proc = wexo("encode", "-o", s3_server.url("out"), tmp_path / "f", env=proxy.environment(s3_server),
                    timeout=120)
    finally:
        proxy.close()
    assert proc.returncode == status, proc.stderr
    assert_no_traceback(proc)
    if status:
        assert error_lines(proc) == [f"{tmp_path / 'f'}: OSError: the store kept asking to slow down "
                                     f"(503 SlowDown) through every retry: "
                                     f"{s3_server.url('out/f.wexo')}"]
        assert keys(s3_server) == []
    else:
        assert keys(s3_server) == ["out/f.wexo"]


def test_a_refusing_server_is_one_line_and_exit_1(s3_server, tmp_path):
    (tmp_path / "f").write_bytes(b"content")
    proc = wexo("encode", "-o", "s3://no-such-bucket/out", tmp_path / "f", env=s3_server.environment())
    assert (proc.returncode, error_lines(proc)) == \
        (1, [f"{tmp_path / 'f'}: FileNotFoundError: The specified bucket does not exist: "
             "s3://no-such-bucket/out/f.wexo"])
    proc = wexo("test", s3_server.url("missing.wexo"), env=s3_server.environment())
    assert (proc.returncode, error_lines(proc)) == \
        (1, [f"{s3_server.url('missing.wexo')}: FileNotFoundError: The specified key does not exist: "
             f"{s3_server.url('missing.wexo')}"])


def test_an_access_denied_is_one_line_and_leaves_nothing(s3_server_process, tmp_path):
    # moto checks each request against its IAM once its first N requests are
    # spent (INITIAL_NO_AUTH_ACTION_COUNT): the reset and the bucket made with
    # them, the keys of the test then belong to no IAM user. (The session's
    # server is asked for only so that this skips, or fails, with it.)
    import servers
    server = servers.S3Server(str(tmp_path), env={"INITIAL_NO_AUTH_ACTION_COUNT": "2"})
    try:
        server.reset()
        (tmp_path / "f").write_bytes(b"content")
        proc = wexo("encode", "-o", server.url("out"), tmp_path / "f", env=server.environment())
    finally:
        server.close()
    assert proc.returncode == 1
    assert_no_traceback(proc)
    [line] = error_lines(proc)
    # The first request refused is the HEAD of the check before the work (a
    # listing refused is passed over: a key may be writable where its
    # directory is not listable).
    assert line == f"{tmp_path / 'f'}: PermissionError: access denied (403 Forbidden): {server.url('out/f.wexo')}"


def counting_requests(monkeypatch):
    """(operation, Range) of every request s3fs sends from this process."""
    import s3fs
    calls = []
    original = s3fs.S3FileSystem._call_s3

    async def counted(self, method, *args, **kwargs):
        calls.append((method, kwargs.get("Range")))
        return await original(self, method, *args, **kwargs)

    monkeypatch.setattr(s3fs.S3FileSystem, "_call_s3", counted)
    return calls


def test_test_reads_a_small_object_in_one_request_and_judges_a_large_ones_footer_first(in_process, monkeypatch):
    # The end of an object comes first (up to 1 MiB): a small container is
    # whole in it; a large non-container is refused from its last 20 bytes,
    # and its first 3 MiB are never asked for.
    from wexo import cli
    server = in_process
    fs = server.filesystem()
    fs.pipe_file(server.url("t/small.wexo"), w.encode(b"abc" * 1000))
    fs.pipe_file(server.url("t/large.wexo"), w.encode(os.urandom(3 << 20), 0))
    fs.pipe_file(server.url("t/noise.wexo"), os.urandom(4 << 20))
    calls = counting_requests(monkeypatch)
    end = "bytes=-1048576"
    for name, status, gets in (("small", 0, [end]), ("large", 0, [end, None]), ("noise", 1, [end])):
        calls.clear()
        assert cli.main(["test", server.url(f"t/{name}.wexo")]) == status, name
        assert [span for method, span in calls if method == "get_object"] == gets, name


def test_info_reads_20_bytes_per_object_in_one_request(in_process, capsys, monkeypatch):
    # Counted where s3fs sends each request: the walk lists the prefix, then
    # each object is one ranged GET of its last 20 bytes.
    import json

    from wexo import cli
    server = in_process
    fs = server.filesystem()
    containers = {f"info/c{i}.wexo": w.encode(os.urandom(50_000 * (i + 1)), 0) for i in range(4)}
    for name, content in containers.items():
        fs.pipe_file(server.url(name), content)
    calls = counting_requests(monkeypatch)
    assert cli.main(["info", "--json", "-r", server.url("info")]) == 0
    rows = [json.loads(line) for line in capsys.readouterr().out.splitlines()]
    assert sorted(row["stored"] for row in rows) == sorted(map(len, containers.values()))
    gets = [c for c in calls if c[0] == "get_object"]
    assert gets and all(span is not None and span.startswith("bytes=") for _, span in gets)
    assert len(gets) == len(containers)
    assert not [c for c in calls if c[0] not in ("get_object", "list_objects_v2", "head_object")]


def test_a_zarr_store_on_s3_with_wexo_chunks_reopens_and_checks_every_chunk(s3_server, monkeypatch):
    # Written through zarr's FsspecStore straight to the bucket; a fresh
    # process that knows only the URL (and fsspec's configuration, for the
    # endpoint) reads it back; a flipped byte in a stored chunk is the
    # module's CrcMismatchError there.
    np = pytest.importorskip("numpy")
    zarr = pytest.importorskip("zarr")
    from fresh_process import run_fresh

    from wexo.codecs.zarr import WexoCodec
    url = s3_server.url("weather.zarr")
    store = zarr.storage.FsspecStore.from_url(url, storage_options=s3_server.storage_options, read_only=False)
    data = np.arange(40 * 30, dtype="float32").reshape(40, 30) % 17
    array = zarr.create_array(store, shape=data.shape, chunks=(16, 16), dtype=data.dtype,
                              compressors=WexoCodec(comp_type=1))
    array[...] = data
    fs = s3_server.filesystem()
    chunks = sorted(p for p in fs.find(f"{s3_server.bucket}/weather.zarr") if not p.endswith("zarr.json"))
    assert len(chunks) == 3 * 2 and all(w.decode(fs.cat_file(p)) for p in chunks)
    monkeypatch.setenv("FSSPEC_S3", s3_server.environment()["FSSPEC_S3"])
    reopen = """
        import sys, zarr, numpy as np
        array = zarr.open_array(sys.argv[1], mode="r")
        try:
            print(float(np.asarray(array[...]).sum()))
        except Exception as e:
            print(type(e).__name__)
    """
    assert run_fresh(reopen, url).split() == [str(float(data.sum()))]
    stored = bytearray(fs.cat_file(chunks[0]))
    stored[len(stored) // 2] ^= 0x10
    fs.pipe_file(chunks[0], bytes(stored))
    assert run_fresh(reopen, url).split() == ["CrcMismatchError"]


def test_keys_are_the_names_as_written(s3_server, tmp_path):
    # `#` and `?` would be a fragment and a query to URL parsing (and s3fs
    # would take `?versionId=` for a version): here they are part of the key.
    name = "a#b?versionId=1 c.txt"
    (tmp_path / "src").mkdir()
    (tmp_path / "src" / name).write_bytes(b"odd name " * 100)
    proc = wexo("encode", "-r", "-o", s3_server.url("odd"), tmp_path / "src", env=s3_server.environment())
    assert proc.returncode == 0, proc.stderr
    assert keys(s3_server, "odd") == [f"odd/{name}.wexo"]
    proc = wexo("decode", "-c", s3_server.url(f"odd/{name}.wexo"), env=s3_server.environment())
    assert (proc.returncode, proc.stdout) == (0, b"odd name " * 100), proc.stderr


def watching_requests(monkeypatch, method, pause, before=None):
    """The most requests of `method` that s3fs had under way at once in this
    process, each held `pause` seconds before it is sent (so that requests
    that may overlap do); `before(key)` is awaited first, where given."""
    import asyncio

    import s3fs
    original = s3fs.S3FileSystem._call_s3
    count = {"now": 0, "most": 0}

    async def watched(self, name, *args, **kwargs):
        if name != method:
            return await original(self, name, *args, **kwargs)
        count["now"] += 1
        count["most"] = max(count["most"], count["now"])
        try:
            await asyncio.sleep(pause)
            if before is not None:
                await before(self, original, kwargs["Key"])
            return await original(self, name, *args, **kwargs)
        finally:
            count["now"] -= 1

    monkeypatch.setattr(s3fs.S3FileSystem, "_call_s3", watched)
    return count


def test_info_reads_tails_side_by_side_and_writes_every_line_in_order(in_process, capsys, monkeypatch):
    # The rows and the failure lines come in the walk's order (a directory's
    # files sorted, then its subdirectories) although the tails are asked for
    # together; an object deleted after the listing is a line of its own.
    from wexo import cli
    server = in_process
    fs = server.filesystem()
    objects = {f"i/c{n:02d}.wexo": w.encode(b"row %d\n" % n * (n + 1), 0) for n in range(30)}
    objects.update({"i/c05.wexo": os.urandom(100), "i/c07.wexo": b"short", "i/c09.wexo": b"",
                    "i/gone.wexo": w.encode(b"x"), "i/sub/deep.wexo": w.encode(b"deep")})
    for name, content in objects.items():
        fs.pipe_file(server.url(name), content)

    async def delete_gone(fs3, original, key):
        if key == "i/gone.wexo":
            await original(fs3, "delete_object", Bucket=server.bucket, Key=key)

    count = watching_requests(monkeypatch, "get_object", 0.05, delete_gone)
    assert cli.main(["info", "-q", "-r", server.url("i")]) == 1
    out, err = capsys.readouterr()
    failures = {"i/c05.wexo": "BadMagicError", "i/c07.wexo": "TooSmallError", "i/c09.wexo": "TooSmallError",
                "i/gone.wexo": "FileNotFoundError"}
    assert [row.split()[-1] for row in out.splitlines()] == \
        [server.url(name) for name in sorted(objects) if name not in failures]
    assert [(line.partition(": ")[0], line.split(": ")[1]) for line in err.splitlines()] == \
        [(server.url(name), error) for name, error in sorted(failures.items())]
    assert count["most"] > 1  # one after the other, no two would be under way at once


def test_uploads_overlap_within_the_memory_budget(in_process, tmp_path, monkeypatch):
    # Each 6 MiB file stored (--type none) holds about 12 MiB while it is encoded
    # (input and output) and its 6 MiB output alone while that travels. With
    # --memory 19M one file at a time fits the first and the other travels
    # beside it: two PUTs under way at once, never three (6 + 6 + 12 > 19).
    # Were the budget held until a file ends, they would go one at a time.
    from wexo import cli
    server = in_process
    sources = {f"f{n}": os.urandom(6 << 20) for n in range(4)}
    for name, content in sources.items():
        (tmp_path / name).write_bytes(content)
    count = watching_requests(monkeypatch, "put_object", 0.3)
    assert cli.main(["encode", "-q", "--type", "none", "-T", "4", "--memory", "19M", "-o", server.url("out"),
                     *(str(tmp_path / name) for name in sources)]) == 0
    assert count["most"] == 2
    fs = server.filesystem()
    assert {name: w.decode(fs.cat_file(server.url(f"out/{name}.wexo"))) for name in sources} == sources


def test_files_to_an_object_store_go_on_more_threads_than_local_ones(in_process, tmp_path, monkeypatch):
    # Without -j, a run that writes to S3 keeps as many PUTs under way as
    # s3fs's client has connections (10), where a local run has at most 4
    # threads; -j still says how many. However many threads check their
    # outputs' directory at once, one of them lists it.
    from wexo import cli
    server = in_process
    for n in range(24):
        (tmp_path / f"f{n:02d}").write_bytes(b"small %d\n" % n * 100)
    sources = sorted(str(p) for p in tmp_path.iterdir())
    calls = counting_requests(monkeypatch)
    count = watching_requests(monkeypatch, "put_object", 0.2)
    for jobs, most in (([], 10), (["-T", "2"], 2)):
        calls.clear()
        count["most"] = 0
        assert cli.main(["encode", "-q", *jobs, "-o", server.url(f"out{most}"), *sources]) == 0
        assert count["most"] == most, jobs
        assert [method for method, _ in calls].count("list_objects_v2") == 1, jobs

"""Objects of an object store (S3 and the stores that speak its API, through
s3fs), addressed by s3:// URLs.

An object store has no rename: fsspec's `mv` there is a copy on the server and
a delete, which moves every byte twice and lists the temporary meanwhile. It
needs none, since what it stores is whole or absent: a PUT, and a multipart
upload once completed, is seen by readers entire or not at all, and an upload
that is aborted, or never completed, is no object. So each output is written
under its final key in one PUT, or in one multipart upload when large:
- without -f, the write is conditional (`If-None-Match: *`): the store refuses
  it when the key exists, as the local rename refuses an existing name;
- an interruption or a failure mid-upload aborts the upload (cleanup.py), so
  that neither an object nor pending parts stay; a run killed outright leaves
  at most pending parts, never an object (a bucket's lifecycle rule
  AbortIncompleteMultipartUpload clears those);
- `--rm` deletes a source only while it still has the ETag (and version) that
  its read saw, with `If-Match` on the delete as well where the store takes it.

The options (endpoint, credentials, region, timeouts) are s3fs's, given
through fsspec's configuration as for every URL.
"""
from __future__ import annotations

import asyncio
import concurrent.futures
import errno
import hashlib
import os
import threading

from wexo.display import shown
from wexo.extras import require
from wexo.footer import FOOTER_SIZE
from wexo.store_common import SourceChanged, sending

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Coroutine
    from typing import Any

# The URL protocols that this store serves (storage.storage_for picks it by
# them, without importing this module); any other URL is remote_storage's.
PROTOCOLS = ("s3", "s3a")

# Outputs below this size go in one PUT; larger ones in parts of at least this
# size (S3 takes parts of 5 MiB to 5 GiB, at most 10,000 of them), a few of
# them in flight at once. On moto, four outputs of 34 MiB took 1.2 s in single
# PUTs and 2.1 s in parts of 16 MiB (moto joins the parts slowly); S3 itself
# advises parts from about 100 MB, where they travel side by side.
MULTIPART_FROM = 64 << 20
PART_SIZE = 16 << 20
MAX_PARTS = 10_000
PARTS_IN_FLIGHT = 4


# A read that judges the footer first asks for this much of the object's end:
# the whole of a small object, in one request.
_FIRST_READ = 1 << 20

# The check before the work lists a directory once, in one page (S3's most),
# and remembers the listings of this many directories.
_LISTED_KEYS = 1000
_LISTED_DIRECTORIES = 256
_TOO_MANY: frozenset[str] = frozenset({"\0"})  # no key is NUL


class ObjectStorage:
    """Objects of S3 (or a store with its API) through s3fs's client."""

    def __init__(self) -> None:
        self._fsspec: Any = require("fsspec", "remote")
        require("s3fs", "remote")
        self._systems: dict[tuple[str, str, float], Any] = {}
        # (bucket, directory) -> the keys one listing found there, or
        # _TOO_MANY where one page did not hold them all; the oldest go first.
        self._listings: dict[tuple[str, str], frozenset[str]] = {}
        # One thread lists a directory while the others that need it wait:
        # the files of a directory run side by side, on every thread.
        self._listing: dict[tuple[str, str], threading.Lock] = {}
        self._listing_lock = threading.Lock()

    def _resolve(self, url: str) -> tuple[Any, str, str]:
        """(s3fs's file system, bucket, key). Only `s3://BUCKET` goes through
        fsspec, which takes its options from its configuration; the key is
        the rest of the URL as written (remote_storage.split_url): URL parsing
        would read `#` and `?` in it as a fragment and a query."""
        from wexo import remote_storage

        protocol, bucket, path = remote_storage.split_url(url)
        bound = remote_storage.timeout()
        place = (protocol, bucket, bound)
        fs = self._systems.get(place)
        if fs is None:
            options: dict[str, object] = {}
            if bound != remote_storage.DEFAULT_TIMEOUT:
                # --timeout: botocore's bounds on connecting and on each answer,
                # over what fsspec's configuration gives (s3fs's own are 5 s and 15 s).
                configured = self._fsspec.config.conf.get(protocol, {}).get("config_kwargs", {})
                options["config_kwargs"] = {**configured, "connect_timeout": bound, "read_timeout": bound}
            fs = self._systems[place] = self._fsspec.core.url_to_fs(f"{protocol}://{bucket}", **options)[0]
        return fs, bucket, path[1:]

    def read(self, path: str, judge_tail: Any = None) -> tuple[bytes, object]:
        """The whole object, and its ETag and version as the read saw them.
        With `judge_tail`, the end of the object comes first, in a ranged GET
        of up to 1 MiB: an object that small is read whole by it, and a larger
        one is read whole only if its last 20 bytes pass, and only as that
        same object (`If-Match`)."""
        fs, bucket, key = self._resolve(path)
        condition: dict[str, str] = {}
        if judge_tail is not None:
            end, length, etag, version = _run(fs, _get(fs, path, Bucket=bucket, Key=key,
                                                       Range=f"bytes=-{_FIRST_READ}"))
            judge_tail(length, end[-FOOTER_SIZE:])
            if len(end) >= length:
                return end, (etag, version)
            del end
            condition = {"IfMatch": etag}
        data, _, etag, version = _run(fs, _get(fs, path, Bucket=bucket, Key=key, **condition))
        return data, (etag, version)

    def tail(self, path: str, size: int | None = None) -> tuple[int, bytes]:
        fs, bucket, key = self._resolve(path)
        if size == 0:
            return 0, b""
        return _run(fs, _tail(fs, path, bucket, key, size))  # type: ignore[no-any-return]

    def tail_started(self, path: str, size: int | None = None) -> concurrent.futures.Future[tuple[int, bytes]]:
        """`tail`, sent at once, its answer to come: many of them travel
        together, where one after the other each waits out its round trip."""
        fs, bucket, key = self._resolve(path)
        if size == 0:
            empty: concurrent.futures.Future[tuple[int, bytes]] = concurrent.futures.Future()
            empty.set_result((0, b""))
            return empty
        return asyncio.run_coroutine_threadsafe(_tail(fs, path, bucket, key, size), fs.loop)

    def size(self, path: str) -> int:
        fs, bucket, key = self._resolve(path)
        return int(_run(fs, _call(fs, path, "head_object", Bucket=bucket, Key=key))["ContentLength"])

    def kept(self, seen: object) -> os.stat_result | None:
        return None  # an object keeps no owner or mode, and the store sets its time

    def exists(self, path: str) -> bool:
        """Whether the key exists, for the check before the work. A key that a
        listing of its directory does not hold is absent without a request of
        its own: the files of a tree mostly share a few directories, and one
        listing answers for up to 1,000 keys where a HEAD answers for one. A
        listing may be old: a key put since is still refused by the
        conditional write, and one the listing holds is asked for afresh."""
        fs, bucket, key = self._resolve(path)
        directory = key.rpartition("/")[0]
        listed = self._listings.get((bucket, directory))
        if listed is None:
            with self._listing_lock:
                lock = self._listing.setdefault((bucket, directory), threading.Lock())
            with lock:
                listed = self._listings.get((bucket, directory))
                if listed is None:
                    listed = self._list(fs, path, bucket, directory)
            with self._listing_lock:
                self._listing.pop((bucket, directory), None)
        if listed is not _TOO_MANY and key not in listed:
            return False
        try:
            _run(fs, _call(fs, path, "head_object", Bucket=bucket, Key=key))
        except FileNotFoundError:
            return False
        return True

    def _list(self, fs: Any, url: str, bucket: str, directory: str) -> frozenset[str]:
        prefix = directory + "/" if directory else ""
        try:
            answer = _run(fs, _call(fs, url, "list_objects_v2", Bucket=bucket, Prefix=prefix, Delimiter="/",
                                    MaxKeys=_LISTED_KEYS))
        except OSError:
            return _TOO_MANY  # the HEAD says what is wrong, in its own words
        listed = _TOO_MANY if answer.get("IsTruncated") else \
            frozenset(item["Key"] for item in answer.get("Contents", ()))
        if len(self._listings) >= _LISTED_DIRECTORIES:
            self._listings.pop(next(iter(self._listings)), None)
        self._listings[(bucket, directory)] = listed
        return listed

    def write(self, path: str, data: bytes, source: os.stat_result | None, durable: bool,
              replace: bool) -> None:
        # An object is durable once the store has answered: `durable` asks for nothing more.
        fs, bucket, key = self._resolve(path)
        condition = {} if replace else {"IfNoneMatch": "*"}
        try:
            if len(data) < MULTIPART_FROM:
                sending(len(data))
                _put(fs, path, bucket, key, data, condition)
            else:
                # The output, and a copy of each part in flight.
                sending(len(data) + PARTS_IN_FLIGHT * _part_size(len(data)))
                _upload_in_parts(fs, path, bucket, key, data, condition)
        except OSError as e:
            # Another writer's object under the key, put there since the
            # check before the work (a concurrent conditional write gets 409).
            if not replace and (isinstance(e, FileExistsError) or
                                _code(e) in ("PreconditionFailed", "ConditionalRequestConflict")):
                raise FileExistsError(f"{shown(path)} exists; -f overwrites it") from None
            raise

    def remove(self, path: str, seen: object) -> None:
        """Deletes the object if it still has the ETag (and version) that its
        read saw; a store that takes `If-Match` on a delete checks it once
        more at the moment of the delete."""
        from wexo import cleanup

        fs, bucket, key = self._resolve(path)
        etag, version = seen if isinstance(seen, tuple) else (None, None)
        now = _run(fs, _call(fs, path, "head_object", Bucket=bucket, Key=key))
        if etag is None or now.get("ETag") != etag or now.get("VersionId") != version:
            raise SourceChanged(f"{shown(path)} changed during the run (another ETag or version); "
                                f"it is kept, and its output holds what was read before")
        with cleanup.commit():
            try:
                _run(fs, _call(fs, path, "delete_object", Bucket=bucket, Key=key, IfMatch=etag))
            except OSError as e:
                if _code(e) == "PreconditionFailed":
                    raise SourceChanged(f"{shown(path)} changed during the run (another ETag); it is kept, "
                                        f"and its output holds what was read before") from None
                if _code(e) not in _CONDITION_NOT_TAKEN:
                    raise
                # A store without conditional deletes: the check just made is the guard.
                _run(fs, _call(fs, path, "delete_object", Bucket=bucket, Key=key))


# What a store that does not take a condition on a delete answers to one.
_CONDITION_NOT_TAKEN = ("NotImplemented", "InvalidArgument", "InvalidRequest")


def _put(fs: Any, url: str, bucket: str, key: str, data: bytes, condition: dict[str, str]) -> None:
    """One PUT. Whole or absent on the store whatever happens; an interruption
    drops the request before the store has the whole body, where it can."""
    from wexo import cleanup

    request = _Requests(fs)
    with cleanup.registered(request.cancel):
        request.run(_call(fs, url, "put_object", Bucket=bucket, Key=key, Body=data,
                          ContentMD5=_md5(data), **condition))


def _upload_in_parts(fs: Any, url: str, bucket: str, key: str, data: bytes, condition: dict[str, str]) -> None:
    """One multipart upload, completed under cleanup's commit lock (the
    object appears then) and aborted on any failure or interruption before."""
    from wexo import cleanup

    requests = _Requests(fs)
    upload: dict[str, str] = {}

    def abort() -> None:
        requests.cancel()
        if "UploadId" in upload:
            try:
                _run(fs, _call(fs, url, "abort_multipart_upload", Bucket=bucket, Key=key,
                               UploadId=upload["UploadId"]))
            except FileNotFoundError:
                pass  # completed, or already aborted

    with cleanup.registered(abort):
        upload.update(requests.run(_call(fs, url, "create_multipart_upload", Bucket=bucket, Key=key)))
        part_size = _part_size(len(data))
        view = memoryview(data)
        spans = [(number, start) for number, start in enumerate(range(0, len(data), part_size), 1)]
        semaphore = asyncio.Semaphore(PARTS_IN_FLIGHT)

        async def part(number: int, start: int) -> dict[str, object]:
            async with semaphore:
                piece = bytes(view[start:start + part_size])
                answer = await _call(fs, url, "upload_part", Bucket=bucket, Key=key, UploadId=upload["UploadId"],
                                     PartNumber=number, Body=piece, ContentMD5=_md5(piece))
                return {"PartNumber": number, "ETag": answer["ETag"]}

        async def all_parts() -> list[dict[str, object]]:
            return list(await asyncio.gather(*(part(number, start) for number, start in spans)))

        parts = requests.run(all_parts())
        with cleanup.commit():
            requests.run(_call(fs, url, "complete_multipart_upload", Bucket=bucket, Key=key,
                               UploadId=upload["UploadId"], MultipartUpload={"Parts": parts}, **condition))


def _part_size(size: int) -> int:
    return max(PART_SIZE, -(-size // MAX_PARTS))


class _Requests:
    """Runs one coroutine at a time on s3fs's event loop for a thread that
    waits for it, and cancels the one in flight for cleanup: an upload cut off
    mid-body is never stored."""

    def __init__(self, fs: Any) -> None:
        self._loop = fs.loop
        self._future: Any = None

    def run(self, coroutine: Coroutine[Any, Any, Any]) -> Any:
        self._future = future = asyncio.run_coroutine_threadsafe(coroutine, self._loop)
        try:
            return future.result()
        except BaseException:
            self.cancel()
            raise

    def cancel(self) -> None:
        future = self._future
        if future is not None and not future.done():
            future.cancel()
            # The task ends at its next await; the request's connection is
            # closed then.
            try:
                future.result(timeout=5)
            except (concurrent.futures.CancelledError, concurrent.futures.TimeoutError, Exception):
                pass


def _run(fs: Any, coroutine: Coroutine[Any, Any, Any]) -> Any:
    return _Requests(fs).run(coroutine)


async def _call(fs: Any, url: str, method: str, **kwargs: Any) -> Any:
    """One request through s3fs (its retries, and its errors as OSError
    subclasses), an error naming the URL it was about. What s3fs leaves
    untranslated (the connection failing once its retries are spent, in
    botocore's or aiohttp's words) becomes a ConnectionError."""
    try:
        for attempt in range(_THROTTLED_TRIES):
            try:
                return await fs._call_s3(method, **kwargs)
            except OSError as e:
                # s3fs retries a throttling answer that says SlowDown in its
                # body; the answer to a HEAD has none, only its status.
                if _code(e) != "503" or attempt == _THROTTLED_TRIES - 1:
                    raise
                await asyncio.sleep(min(0.1 * 1.7 ** attempt, 15))
        raise AssertionError("unreachable")
    except OSError as e:
        if _code(e) in ("503", "SlowDown"):
            e.strerror = "the store kept asking to slow down (503 SlowDown) through every retry"
        elif _code(e) == "403":
            e.strerror = "access denied (403 Forbidden)"  # the answer to a HEAD, which has no body to say more
        _name(e, url)
        raise
    except Exception as e:
        if not _is_connection_failure(e):
            raise
        raise ConnectionError(errno.ECONNABORTED, _connection_failure(e), url) from e


# As s3fs's own retries: 5 tries, 0.1 s apart and then 1.7 times longer each time.
_THROTTLED_TRIES = 5


def _is_connection_failure(error: BaseException) -> bool:
    import botocore.exceptions  # type: ignore[import-untyped]

    return isinstance(error, (botocore.exceptions.BotoCoreError, asyncio.TimeoutError)) or \
        type(error).__module__.startswith("aiohttp")


def _connection_failure(error: BaseException) -> str:
    """What failed, on one line, without the request's query (an upload's id)."""
    kwargs = getattr(error, "kwargs", None)
    endpoint = kwargs.get("endpoint_url") if isinstance(kwargs, dict) else None
    if endpoint:
        scheme, _, rest = str(endpoint).partition("://")
        return f"{type(error).__name__}: no answer from {scheme}://{rest.partition('/')[0]}"
    return f"{type(error).__name__}: {' '.join(str(error).split()) or 'the connection failed'}"


async def _get(fs: Any, url: str, **kwargs: Any) -> tuple[bytes, int, str, str | None]:
    """(body, the object's whole length, ETag, version) of one GET."""
    answer = await _call(fs, url, "get_object", **kwargs)
    body = answer["Body"]
    try:
        data = await body.read()
    finally:
        body.close()
    length = answer.get("ContentLength", len(data))
    span = answer.get("ContentRange")
    if span:
        length = int(span.rpartition("/")[2])
    return data, int(length), answer["ETag"], answer.get("VersionId")


async def _tail(fs: Any, url: str, bucket: str, key: str, size: int | None) -> tuple[int, bytes]:
    """(the object's length, its last 20 bytes) in one ranged GET."""
    span = f"bytes={max(0, size - FOOTER_SIZE)}-{size - 1}" if size else f"bytes=-{FOOTER_SIZE}"
    data, length, _, _ = await _get(fs, url, Bucket=bucket, Key=key, Range=span)
    return length, data


def _name(error: OSError, url: str) -> None:
    if error.filename is None:
        error.filename = url
    if not error.strerror and error.args:
        error.strerror = str(error.args[-1])
    if error.strerror:
        error.strerror = error.strerror.rstrip(".")  # the line goes on with the URL


def _code(error: BaseException) -> str | None:
    """The S3 error code behind what s3fs raised, or None."""
    cause = error.__cause__
    response = getattr(cause, "response", None)
    if isinstance(response, dict):
        return str(response.get("Error", {}).get("Code") or "") or None
    return None


def _md5(data: bytes | memoryview) -> str:
    """Content-MD5: the store refuses a body that arrives other than it was sent."""
    import base64

    return base64.b64encode(hashlib.md5(data, usedforsecurity=False).digest()).decode()


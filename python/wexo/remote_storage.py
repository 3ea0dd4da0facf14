"""Files that fsspec reaches, addressed by URL."""
from __future__ import annotations

import os

from wexo.extras import require
from wexo.store_common import TAIL, ErrorsNameTheOutput, temporary_name

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any


class RemoteStorage:
    """Any file system fsspec reaches, addressed by URL; the URL's protocol
    picks fsspec's implementation, which takes its options from fsspec's own
    configuration (FSSPEC_<PROTOCOL> variables or its config files)."""

    def __init__(self) -> None:
        self._fsspec: Any = require("fsspec", "remote")
        self._systems: dict[str, Any] = {}

    def _resolve(self, url: str) -> tuple[Any, str]:
        fs, path = self._fsspec.core.url_to_fs(url)
        return fs, path

    def read(self, path: str, threads: int = 1, judge_tail: Any = None) -> tuple[bytes, object]:
        """The whole object, in one request: fsspec's own transfers decide
        how it travels."""
        fs, p = self._resolve(path)
        data: bytes = fs.cat_file(p)
        return data, None

    def tail(self, path: str, size: int | None = None) -> tuple[int, bytes]:
        fs, p = self._resolve(path)
        if size is None:
            size = int(fs.size(p))
        data: bytes = fs.cat_file(p, start=max(0, size - TAIL), end=size)
        return size, data

    def size(self, path: str) -> int:
        fs, p = self._resolve(path)
        return int(fs.size(p))

    def kept(self, seen: object) -> os.stat_result | None:
        return None  # object stores keep no owner or mode, and set their own times

    def exists(self, path: str) -> bool:
        fs, p = self._resolve(path)
        return bool(fs.exists(p))

    def write(self, path: str, data: bytes, source: os.stat_result | None, durable: bool,
              replace: bool) -> None:
        # An object store has no rename that refuses an existing name: only the
        # check before the work guards an output there.
        from wexo import cleanup

        fs, p = self._resolve(path)
        parent = p.rpartition("/")[0]
        if parent:
            _make_directories(fs, parent)
        temporary = temporary_name(p)

        def remove() -> None:
            try:
                fs.rm_file(temporary)
            except FileNotFoundError:
                pass

        with ErrorsNameTheOutput(temporary, path), cleanup.registered(remove):
            with fs.open(temporary, "wb") as f:
                f.write(data)
            with cleanup.commit():
                fs.mv(temporary, p)

    def remove(self, path: str, seen: object) -> None:
        from wexo import cleanup

        fs, p = self._resolve(path)
        with cleanup.commit():
            fs.rm_file(p)


def _make_directories(fs: Any, directory: str) -> None:
    """makedirs that tolerates another writer making the same directories at
    the same time: files of one directory run on several threads (or Dask
    workers), and a server such as SFTP answers the loser of that race with
    a bare failure where exist_ok expects none."""
    for attempt in range(3):
        try:
            fs.makedirs(directory, exist_ok=True)
            return
        except OSError:
            # A parent made by the other writer meanwhile: the next attempt
            # finds it and goes on below it.
            if fs.isdir(directory):
                return
            if attempt == 2:
                raise

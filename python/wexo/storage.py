"""Reading and writing whole files, on local disks or through fsspec.

Outputs are written atomically: under a temporary name in the target's own
directory (so the rename stays on one file system), then renamed over the
target. The temporary file is removed on every failure and on interruption
(cleanup.py). A local output keeps its local source's permission bits,
modification time and, where the run may set it, owner, as gzip, lz4 and zstd
keep them: make and rsync go by the time, and a file decoded back is the file
that was encoded.
"""
from __future__ import annotations

import errno
import os
import stat
import sys

from wexo.display import shown
from wexo.extras import require

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, Protocol

    class Storage(Protocol):
        def read(self, path: str, threads: int = 1) -> bytes: ...
        def tail(self, path: str, size: int | None) -> tuple[int, bytes]: ...
        def size(self, path: str) -> int: ...
        def kept(self, path: str) -> os.stat_result | None: ...
        def exists(self, path: str) -> bool: ...
        def write(self, path: str, data: bytes, source: os.stat_result | None, durable: bool,
                  replace: bool) -> None: ...
        def remove(self, path: str) -> None: ...

TAIL = 20


def is_url(path: str) -> bool:
    return "://" in path


# The longest name a file system takes for one entry, in bytes (Linux's NAME_MAX).
NAME_MAX = 255


def _temporary_name(target: str, sep: str = "/") -> str:
    head, _, name = target.rpartition(sep)
    tag = f".{os.urandom(4).hex()}.wexo-tmp"
    # The temporary must fit wherever the output's own name fits: a name near
    # the limit is shortened in it, and the random part keeps it unique.
    while name and len(os.fsencode(f".{name}{tag}")) > NAME_MAX:
        name = name[:-1]
    hidden = f".{name}{tag}"
    return f"{head}{sep}{hidden}" if head or target.startswith(sep) else hidden


class _ErrorsNameTheOutput:
    """An error about the temporary file is reported with the output's name,
    the one the user knows: the temporary is gone by then."""

    def __init__(self, temporary: str, target: str) -> None:
        self.hidden = temporary.rpartition("/")[2]
        self.target = target

    def __enter__(self) -> None:
        pass

    def __exit__(self, kind: object, error: BaseException | None, trace: object) -> None:
        if isinstance(error, OSError) and str(error.filename).endswith(self.hidden):
            error.filename = self.target


def local_tail_at(dir_fd: int | None, path: str) -> tuple[int, bytes]:
    """(length, last min(length, 20) bytes) of a local file, `path` taken
    relative to the directory `dir_fd` when one is given: one seek from the
    end, whose result is the length, and one read."""
    # Non-blocking: opening a FIFO would wait for a writer, for a footer that a
    # stream cannot have (the seek then fails). Regular files ignore the flag.
    fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC | os.O_NONBLOCK, dir_fd=dir_fd)
    try:
        try:
            length = os.lseek(fd, -TAIL, os.SEEK_END) + TAIL
        except OSError as e:
            if e.errno != errno.EINVAL:
                raise
            # Shorter than a footer: the whole file is the tail.
            data = os.pread(fd, TAIL, 0)
            return len(data), data
        return length, os.read(fd, TAIL)
    except OSError as e:
        if e.filename is None:
            e.filename = path  # the calls on the descriptor do not name the file
        raise
    finally:
        os.close(fd)


class LocalStorage:
    """Files of this machine, through the os module's calls directly."""

    def read(self, path: str, threads: int = 1) -> bytes:
        """The whole file; a large one read by up to `threads` threads."""
        if path == "-":
            return sys.stdin.buffer.read()
        # Unbuffered: the file's size from fstat sizes one bytes object, and
        # the data is read straight into it.
        with open(path, "rb", buffering=0) as f:
            data = _read_in_parts(f.fileno(), path, threads) if threads > 1 else None
            return data if data is not None else f.readall()

    def tail(self, path: str, size: int | None = None) -> tuple[int, bytes]:
        return local_tail_at(None, path)

    def size(self, path: str) -> int:
        return os.stat(path).st_size

    def kept(self, path: str) -> os.stat_result | None:
        """What an output keeps of this source: its status."""
        return None if path == "-" else os.stat(path)

    def exists(self, path: str) -> bool:
        return os.path.lexists(path)

    def write(self, path: str, data: bytes, source: os.stat_result | None, durable: bool,
              replace: bool) -> None:
        if path == "-":
            _write_stdout(data)
            return
        from wexo import cleanup

        directory = os.path.dirname(path)
        if directory:
            os.makedirs(directory, exist_ok=True)
        temporary = _temporary_name(path, os.sep)

        def remove() -> None:
            try:
                os.unlink(temporary)
            except FileNotFoundError:
                pass

        with _ErrorsNameTheOutput(temporary, path), cleanup.registered(remove):
            fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o600)
            try:
                if source is None:
                    os.fchmod(fd, 0o666 & ~_umask())
                else:
                    # The owner first: a change of owner clears the set-ID bits
                    # that the mode then gives back. Only root may give a file
                    # away; anyone else's output stays theirs, as with cp.
                    try:
                        os.fchown(fd, source.st_uid, source.st_gid)
                    except PermissionError:
                        pass
                    os.fchmod(fd, stat.S_IMODE(source.st_mode))
                _write_all(fd, data)
                if source is not None:
                    os.utime(fd, ns=(source.st_atime_ns, source.st_mtime_ns))  # after the last write
                if durable:
                    os.fsync(fd)
            finally:
                os.close(fd)
            with cleanup.commit():
                if replace:
                    os.replace(temporary, path)
                else:
                    _place_without_replacing(temporary, path)
            if durable:
                _sync_directory(directory or ".")

    def remove(self, path: str) -> None:
        from wexo import cleanup

        with cleanup.commit():
            os.unlink(path)


def _read_in_parts(fd: int, path: str, threads: int) -> bytes | None:
    """A regular file read by up to `threads` threads (parallel_read.py), or
    None for the caller's ordinary read."""
    from wexo import parallel_read

    status = os.fstat(fd)
    if not stat.S_ISREG(status.st_mode):
        return None
    try:
        return parallel_read.read_new_bytes(fd, status.st_size, threads)
    except OSError as e:
        if e.filename is None:
            e.filename = path  # the reads are made on the descriptor
        raise


def _place_without_replacing(temporary: str, path: str) -> None:
    """Gives the finished temporary file the output's name unless that name has
    been taken meanwhile. The check for an existing output comes before the
    file is read and encoded, and a rename would silently replace whatever
    another program put there since; a hard link fails instead."""
    try:
        os.link(temporary, path, follow_symlinks=False)
    except FileExistsError:
        raise FileExistsError(f"{shown(path)} exists; -f overwrites it") from None
    except OSError as e:
        if e.errno not in (errno.EPERM, errno.EOPNOTSUPP):
            raise
        os.replace(temporary, path)  # a file system without hard links: only the check guards it
        return
    os.unlink(temporary)


# Outputs go out at most this much per write. The kernel gives a file's cache
# pieces of memory as large as the writes that fill it, and on the VMs this was
# measured on, large free pieces are slow on their next use once they have lain
# free for a moment (the guest hands free 8 MiB blocks back to its host).
# 256 MiB written three seconds after the last run took 300 to 620 ms in writes
# of 2 MiB or more and 56 to 72 in writes of 1 MiB; 170 MiB written three
# seconds after a process freed 600 MiB took 65 to 101 ms in writes of 1 MiB
# and 36 to 39 in writes of 512 KiB; with no pause, about 37 ms either way.
WRITE_STEP = 512 << 10


def _write_all(fd: int, data: bytes) -> None:
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view[:WRITE_STEP]):]


def _write_stdout(data: bytes) -> None:
    sys.stdout.flush()
    _write_all(sys.stdout.fileno(), data)


def _umask() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return mask


def _sync_directory(directory: str) -> None:
    fd = os.open(directory, os.O_RDONLY | os.O_CLOEXEC)
    try:
        os.fsync(fd)
    except OSError:
        pass  # not every file system can sync a directory; the file itself is synced
    finally:
        os.close(fd)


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

    def read(self, path: str, threads: int = 1) -> bytes:
        """The whole object, in one request: fsspec's own transfers decide
        how it travels."""
        fs, p = self._resolve(path)
        data: bytes = fs.cat_file(p)
        return data

    def tail(self, path: str, size: int | None = None) -> tuple[int, bytes]:
        fs, p = self._resolve(path)
        if size is None:
            size = int(fs.size(p))
        data: bytes = fs.cat_file(p, start=max(0, size - TAIL), end=size)
        return size, data

    def size(self, path: str) -> int:
        fs, p = self._resolve(path)
        return int(fs.size(p))

    def kept(self, path: str) -> os.stat_result | None:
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
        temporary = _temporary_name(p)

        def remove() -> None:
            try:
                fs.rm_file(temporary)
            except FileNotFoundError:
                pass

        with _ErrorsNameTheOutput(temporary, path), cleanup.registered(remove):
            with fs.open(temporary, "wb") as f:
                f.write(data)
            with cleanup.commit():
                fs.mv(temporary, p)

    def remove(self, path: str) -> None:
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


_local = LocalStorage()
_remote: RemoteStorage | None = None


def storage_for(path: str) -> Storage:
    global _remote
    if not is_url(path):
        return _local
    if _remote is None:
        _remote = RemoteStorage()
    return _remote

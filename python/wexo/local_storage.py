"""Files of this machine, read and written through the os module's calls.

A local output keeps its local source's permission bits, modification time
and, where the run may set it, owner, as gzip, lz4 and zstd keep them: make
and rsync go by the time, and a file decoded back is the file that was
encoded.
"""
from __future__ import annotations

import errno
import io
import os
import stat
import sys

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable
from wexo.display import shown
from wexo.footer import FOOTER_SIZE
from wexo.store_common import ErrorsNameTheOutput, SourceChanged, temporary_name

def local_tail_at(dir_fd: int | None, path: str) -> tuple[int, bytes]:
    """(length, last min(length, 20) bytes) of a local file, `path` taken
    relative to the directory `dir_fd` when one is given: one seek from the
    end, whose result is the length, and one read."""
    # Non-blocking: opening a FIFO would wait for a writer, for a footer that a
    # stream cannot have (the seek then fails). Regular files ignore the flag.
    fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC | os.O_NONBLOCK, dir_fd=dir_fd)
    try:
        try:
            length = os.lseek(fd, -FOOTER_SIZE, os.SEEK_END) + FOOTER_SIZE
        except OSError as e:
            if e.errno != errno.EINVAL:
                raise
            # Shorter than a footer: the whole file is the tail.
            data = os.pread(fd, FOOTER_SIZE, 0)
            return len(data), data
        return length, os.read(fd, FOOTER_SIZE)
    except OSError as e:
        if e.filename is None:
            e.filename = path  # the calls on the descriptor do not name the file
        raise
    finally:
        os.close(fd)


class OpenFile:
    """A source left open for the native module, which maps it: its
    descriptor and its size when opened. The native calls raise OSError
    naming no file; the work names it."""

    def __init__(self, file: io.FileIO, size: int) -> None:
        self._file = file
        self.fd = file.fileno()
        self.size = size

    def read_all(self) -> bytes:
        """What the file holds now, read from its start."""
        os.lseek(self.fd, 0, os.SEEK_SET)
        return self._file.readall()

    def __enter__(self) -> OpenFile:
        return self

    def __exit__(self, *exc: object) -> None:
        self._file.close()


class LocalStorage:
    """Files of this machine, through the os module's calls directly."""

    def read(self, path: str,
             judge_tail: Callable[[int, bytes], object] | None = None) -> tuple[bytes, object]:
        """The whole file and its status when opened. `judge_tail(length,
        last 20 bytes)` is called first, where the file has a length: what it
        raises, it raises before anything more of the file is read."""
        data, status = self.read_or_open(path, judge_tail)
        assert isinstance(data, bytes)
        return data, status

    def read_or_open(self, path: str, judge_tail: Callable[[int, bytes], object] | None = None,
                     map_from: int | None = None) -> tuple[bytes | OpenFile, os.stat_result | None]:
        """As read; but with `map_from`, a regular file of that size or more
        is not read but handed back open (OpenFile), for the native module to
        map."""
        if path == "-":
            return sys.stdin.buffer.read(), None
        # Unbuffered: the file's size from fstat sizes one bytes object, and
        # the data is read straight into it.
        f = open(path, "rb", buffering=0)
        handed_back = False  # an OpenFile closes it then
        try:
            fd = f.fileno()
            status = os.fstat(fd)
            regular = stat.S_ISREG(status.st_mode)
            if judge_tail is not None and regular:
                judge_tail(status.st_size, os.pread(fd, FOOTER_SIZE, max(0, status.st_size - FOOTER_SIZE)))
            if map_from is not None and regular and status.st_size >= map_from:
                opened = OpenFile(f, status.st_size)
                handed_back = True
                return opened, status
            return f.readall(), status
        finally:
            if not handed_back:
                f.close()

    def tail(self, path: str, size: int | None = None) -> tuple[int, bytes]:
        return local_tail_at(None, path)

    def size(self, path: str) -> int:
        return os.stat(path).st_size

    def kept(self, seen: object) -> os.stat_result | None:
        """What an output keeps of its source: its status when it was read."""
        return seen if isinstance(seen, os.stat_result) else None

    def exists(self, path: str) -> bool:
        return os.path.lexists(path)

    def write(self, path: str, data: bytes | Callable[[int], object], source: os.stat_result | None,
              durable: bool, replace: bool) -> None:
        """Writes `data` under a temporary name and gives it the output's name
        when complete. `data` is the content, or a callable that writes it
        into the temporary file, given its descriptor (open for reading and
        writing, as a mapping of it needs)."""
        if path == "-":
            assert not callable(data)
            _write_stdout(data)
            return
        from wexo import cleanup

        directory = os.path.dirname(path)
        if directory:
            _make_directories(directory)
        temporary = temporary_name(path, os.sep)

        def remove() -> None:
            try:
                os.unlink(temporary)
            except FileNotFoundError:
                pass

        def create() -> int:
            return os.open(temporary, os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o600)

        with ErrorsNameTheOutput(temporary, path), cleanup.registered(remove, create) as fd:
            assert fd is not None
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
                if callable(data):
                    data(fd)
                else:
                    write_all(fd, data)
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

    def remove(self, path: str, seen: object) -> None:
        """Unlinks the source if the name still leads to the file that was
        read, unchanged: the same device and inode, size, modification and
        change times. An append or a rewrite in place moves the times (and
        mostly the size); a file renamed over the name is another inode. A
        link named on the command line was read through, so its target is
        what is compared, and the link is what goes, as with gzip."""
        from wexo import cleanup

        assert isinstance(seen, os.stat_result)
        changed = what_changed(os.stat(path), seen)
        if changed:
            raise SourceChanged(f"changed during the run ({', '.join(changed)}); it is kept, and its output "
                                f"holds what was read before")
        with cleanup.commit():
            os.unlink(path)


# What must be as it was for a source to be removed, by what a person calls it.
_IDENTITY = (("another file", "st_ino"), ("another file", "st_dev"), ("size", "st_size"),
             ("modification time", "st_mtime_ns"), ("change time", "st_ctime_ns"))


def what_changed(now: os.stat_result, seen: os.stat_result) -> list[str]:
    """What differs between a file's status now and when it was read, by what
    a person calls it; nothing for a file as it was."""
    return list(dict.fromkeys(what for what, field in _IDENTITY if getattr(now, field) != getattr(seen, field)))


def _make_directories(directory: str) -> None:
    """makedirs, with each directory it makes noted for cleanup.py: one that a
    failed run leaves empty is removed at the end."""
    from wexo import cleanup

    if os.path.isdir(directory):
        return
    parent = os.path.dirname(directory)
    if parent and parent != directory:
        _make_directories(parent)
    try:
        os.mkdir(directory)
    except FileExistsError:
        if not os.path.isdir(directory):
            raise
    else:
        cleanup.made_directory(directory)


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


# Outputs go out at most this much per write. Where the size of a write does
# not matter, this costs nothing: one system call, about a microsecond, beside
# the 40 to 80 microseconds that copying 512 KiB into the file's cache takes.
# Where it does, larger writes were much slower: the kernel gives a file's
# cache pieces of memory as large as the writes that fill it, and on virtual
# machines large free pieces are slow on their next use once they have lain
# free for a moment (a guest hands free blocks of several MiB back to its host).
# Two machines, both KVM guests on AMD EPYC:
# - 2 CPUs: 256 MiB written three seconds after the last run took 300 to 620
#   ms in writes of 2 MiB or more and 56 to 72 in writes of 1 MiB; 170 MiB
#   written three seconds after a process freed 600 MiB took 65 to 101 ms in
#   writes of 1 MiB and 36 to 39 in writes of 512 KiB; with no pause, about 37
#   ms either way;
# - 15 CPUs: 256 MiB written a second after the last file went took 78 ms in
#   writes of 512 KiB, 76 in 1 MiB and 290 in 8 MiB (medians of 5).
WRITE_STEP = 512 << 10


def write_all(fd: int, data: bytes) -> None:
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view[:WRITE_STEP]):]


def _write_stdout(data: bytes) -> None:
    sys.stdout.flush()
    try:
        write_all(sys.stdout.fileno(), data)
    except OSError as e:
        if e.filename is None and not isinstance(e, BrokenPipeError):
            e.filename = "standard output"  # the output the line names, as for a file
        raise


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



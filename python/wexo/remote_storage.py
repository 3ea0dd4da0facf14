"""Files that fsspec reaches, addressed by URL, on file systems that rename
atomically: SFTP, and the others fsspec implements as file systems.

A URL's name is taken as it is written. Python's URL parsing, which fsspec
uses, drops tabs and line breaks anywhere in a URL and reads `#` and `?` as a
fragment and a query, so two names could become one, or a name the options of
the connection. Here only `PROTOCOL://AUTHORITY` goes through fsspec, to make
the file system; the rest of the URL is the path, byte for byte.

SFTP is spoken through paramiko's own client under fsspec's file system: files
are written with pipelined requests and read with prefetched ones, as
paramiko's `putfo` and `getfo` move them, and every wait for the server has a
bound (`set_timeout`, the command's --timeout). A server that stopped
answering or could not be reached is not asked again in the run: each later
file fails at once with the same line, rather than waiting out its own bound.
"""
from __future__ import annotations

import contextlib
import io
import os
import posixpath
import stat
import threading

from wexo.display import shown
from wexo.extras import require
from wexo.footer import FOOTER_SIZE
from wexo.store_common import ErrorsNameTheOutput, SourceChanged, temporary_name

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable, Iterator
    from typing import Any

# Seconds a remote operation may wait for the server's answer (a connection,
# its handshake and login, any one request), unless --timeout says otherwise.
DEFAULT_TIMEOUT = 60.0
_timeout = DEFAULT_TIMEOUT

# What cannot stand in a URL's protocol or authority: Python's URL parsing
# drops the first three and splits at the others.
_UNSAFE_IN_AUTHORITY = "\t\n\r#?"
# SFTP transfers move this much per request (paramiko's largest).
_REQUEST = 32768
# From this size a read asks for the footer first (one request more), so that
# a file that is no container is told so before the rest travels.
TAIL_FIRST_FROM = 1 << 20


def set_timeout(seconds: float) -> None:
    global _timeout
    _timeout = seconds


def timeout() -> float:
    """The bound on every wait for a remote server in this run."""
    return _timeout


class RemoteFailure(Exception):
    """A server that cannot be reached, or stopped answering; the message
    names it."""


class _NameTaken(Exception):
    """The output's name was taken after the check made before the work."""


class TemporaryLeft(Exception):
    """A write failed and its temporary could not be removed from the server
    either: the message says where it is."""


def split_url(url: str) -> tuple[str, str, str]:
    """(protocol, authority, path) of PROTOCOL://AUTHORITY/PATH, the path with
    its leading slash and every other character as written."""
    protocol, _, rest = url.partition("://")
    authority, slash, path = rest.partition("/")
    bad = [c for c in protocol + authority if c in _UNSAFE_IN_AUTHORITY or not c.isprintable()]
    if bad:
        raise ValueError(f"{shown(protocol + '://' + authority)}: a URL's protocol and server part cannot "
                         f"hold {shown(bad[0])}; only its path can")
    return protocol, authority, slash + path


def identity(url: str) -> tuple[str, str, str]:
    """What two URLs of one remote file share: two sources that would write
    the same output are found by it."""
    protocol, authority, path = split_url(url)
    return protocol, authority.lower(), posixpath.normpath(path or "/")


def _is_connection_failure(error: BaseException) -> bool:
    """Whether the error is the server's or the link's rather than a file's:
    the SFTP session is then out of step or gone."""
    if isinstance(error, (TimeoutError, EOFError, ConnectionError, RemoteFailure)):
        return True
    if type(error).__module__.startswith("paramiko") and not isinstance(error, OSError):
        return True  # SSHException and its kinds: the session, not a file
    return isinstance(error, OSError) and error.errno is None and str(error) == "Socket is closed"


class _Place:
    """One file system behind URLs: an SFTP server (with its login), or any
    other one fsspec makes from a URL's protocol and authority."""

    def __init__(self, fsspec: Any, protocol: str, authority: str) -> None:
        self.key = (protocol, authority)
        self.name = f"{protocol}://{authority}"
        self.is_sftp = protocol in ("sftp", "ssh")
        options: dict[str, object] = {"skip_instance_cache": True}
        if self.is_sftp:
            # paramiko's bounds: the TCP connect, the server's banner, the key
            # exchange and the login, and opening the SFTP channel.
            options.update(timeout=_timeout, banner_timeout=_timeout, auth_timeout=_timeout,
                           channel_timeout=_timeout)
        self.fs, root = fsspec.core.url_to_fs(self.name + "/", **options)
        # What the file system calls the URL's "/": "/" on a server, the
        # bucket or the top name where the authority is part of the path.
        self.root = root.rstrip("/")
        self.directories: set[str] = set()  # known to exist: not asked again
        self._threads = threading.local()
        if self.is_sftp:
            # fsspec's own session, made with the connection, serves the
            # thread that made it.
            self._threads.ftp = self.fs.ftp
            self._threads.timeout = None

    @property
    def ftp(self) -> Any:
        """This thread's SFTP session, or None for another file system. One
        paramiko session answers one caller at a time (two threads' requests
        would read each other's answers), so each thread has its own, on the
        one SSH connection."""
        if not self.is_sftp:
            return None
        ftp = getattr(self._threads, "ftp", None)
        if ftp is None:
            ftp = self._threads.ftp = self._open_session()
        elif self._threads.timeout == _timeout:
            return ftp
        # Every later request's wait for its answer (and a write's for room
        # in the window) ends after this long.
        ftp.get_channel().settimeout(_timeout)
        self._threads.timeout = _timeout
        return ftp

    def _open_session(self) -> Any:
        transport = self.fs.client.get_transport()
        if transport is None or not transport.is_active():
            raise ConnectionError("the connection is closed")
        # paramiko waits without a bound for the server to start the SFTP
        # subsystem: a watchdog ends the connection if it does not.
        opened = threading.Event()

        def watch() -> None:
            if not opened.wait(_timeout):
                transport.close()

        threading.Thread(target=watch, daemon=True).start()
        try:
            channel = transport.open_session(timeout=_timeout)
            channel.settimeout(_timeout)
            channel.invoke_subsystem("sftp")
            ftp = type(self.fs.ftp)(channel)  # paramiko's SFTPClient, as fsspec's own session
        finally:
            opened.set()
        self._threads.timeout = _timeout
        return ftp

    def path(self, path: str) -> str:
        return self.root + (path or "/") if self.root else (path or "/")

    def close(self) -> None:
        client = getattr(self.fs, "client", None)
        if client is not None:
            # Closing can wait on a server that does not answer: a thread of
            # its own does it, and the run does not wait for it.
            threading.Thread(target=client.close, daemon=True).start()


class RemoteStorage:
    """Any file system fsspec reaches, addressed by URL; the URL's protocol
    picks fsspec's implementation, which takes its options from fsspec's own
    configuration (FSSPEC_<PROTOCOL> variables or its config files)."""

    def __init__(self) -> None:
        import logging
        # paramiko logs a failed connection with its traceback through
        # Python's last-resort handler; the command's line says it instead.
        logging.getLogger("paramiko").addHandler(logging.NullHandler())
        logging.getLogger("paramiko").propagate = False
        self._fsspec: Any = require("fsspec", "remote")
        self._places: dict[tuple[str, str], _Place] = {}
        self._failed: dict[tuple[str, str], str] = {}
        self._lock = threading.Lock()

    def _place(self, url: str) -> tuple[_Place, str]:
        protocol, authority, path = split_url(url)
        key = (protocol, authority)
        with self._lock:
            place = self._places.get(key)
            if place is None:
                if key in self._failed:
                    raise RemoteFailure(self._failed[key])
                try:
                    place = _Place(self._fsspec, protocol, authority)
                except Exception as e:
                    if isinstance(e, (ValueError, ImportError)) and not _is_connection_failure(e):
                        raise
                    self._failed[key] = _failure_text(f"{protocol}://{authority}", e)
                    raise RemoteFailure(self._failed[key]) from None
                self._places[key] = place
        return place, place.path(path)

    @contextlib.contextmanager
    def _talking(self, place: _Place) -> Iterator[None]:
        """Turns a lost server into one line that names it, and keeps it from
        being asked again in this run."""
        try:
            yield
        except Exception as e:
            if not _is_connection_failure(e) or isinstance(e, RemoteFailure):
                raise
            text = _failure_text(place.name, e)
            with self._lock:
                if self._places.get(place.key) is place:
                    del self._places[place.key]
                    self._failed[place.key] = text
                    place.close()
            raise RemoteFailure(text) from None

    # Reading.

    def read(self, path: str,
             judge_tail: Callable[[int, bytes], object] | None = None) -> tuple[bytes, object]:
        """The whole file, and what it was when opened: its size and
        modification time on SFTP, what the file system's info says of it
        elsewhere."""
        place, p = self._place(path)
        with self._talking(place):
            if place.ftp is None:
                seen = _version(place.fs.info(p))
                return place.fs.cat_file(p), seen
            with place.ftp.open(p, "rb") as f:
                status = f.stat()
                size = status.st_size
                if judge_tail is not None and size >= TAIL_FIRST_FROM:
                    f.seek(size - FOOTER_SIZE)
                    judge_tail(size, f.read(FOOTER_SIZE))
                    f.seek(0)
                # Requests for the whole file go out at once, as getfo sends
                # them, and are taken in order as they are answered. The parts
                # go into one growing buffer, whose bytes come out without a
                # copy: a list of parts joined at the end touched twice the
                # memory and was a fifth slower on loopback.
                f.prefetch(size)
                content = io.BytesIO()
                while part := f.read(_REQUEST):
                    content.write(part)
            return content.getvalue(), ("sftp", status.st_size, status.st_mtime)

    def tail(self, path: str, size: int | None = None) -> tuple[int, bytes]:
        place, p = self._place(path)
        with self._talking(place):
            if place.ftp is None:
                if size is None:
                    size = int(place.fs.size(p))
                return size, place.fs.cat_file(p, start=max(0, size - FOOTER_SIZE), end=size)
            with place.ftp.open(p, "rb") as f:
                if size is None:
                    size = f.stat().st_size
                f.seek(max(0, size - FOOTER_SIZE))
                return size, f.read(FOOTER_SIZE)

    def size(self, path: str) -> int:
        place, p = self._place(path)
        with self._talking(place):
            return int(place.ftp.stat(p).st_size if place.ftp is not None else place.fs.size(p))

    def kept(self, seen: object) -> os.stat_result | None:
        return None  # a remote output keeps no owner or mode, and gets the server's times

    def exists(self, path: str) -> bool:
        place, p = self._place(path)
        with self._talking(place):
            if place.ftp is None:
                return bool(place.fs.exists(p))
            # Not fsspec's exists, which says False for any failure: a server
            # gone must not look like a name that is free.
            try:
                place.ftp.lstat(p)
            except FileNotFoundError:
                return False
            return True

    def isdir(self, path: str) -> bool:
        place, p = self._place(path)
        with self._talking(place):
            if place.ftp is None:
                return bool(place.fs.isdir(p))
            return self._is_directory(place, p)

    def walk(self, top: str) -> Iterator[tuple[str, int, str | None]]:
        """(URL, size, why it is not read or None) for the files under `top`,
        sorted, a directory's own files before its subdirectories'. A
        directory that cannot be listed is a line of its own. A link is
        followed to a file, not to a directory (the local walk follows none)."""
        place, root = self._place(top)
        pending = [(root.rstrip("/") or "/", top.rstrip("/"))]
        while pending:
            directory, url = pending.pop()
            try:
                with self._talking(place):
                    entries = self._listing(place, directory)
            except RemoteFailure:
                raise
            except Exception as e:
                from wexo.failures import describe
                yield url, -1, f"{describe(e)}; the directory is not read"
                continue
            files: list[tuple[str, int, str | None]] = []
            subdirs: list[str] = []
            for name, kind, size in entries:
                followed = kind == "link"
                if followed:
                    with self._talking(place):
                        kind, size = self._followed(place, posixpath.join(directory, name))
                if kind == "directory":
                    if not followed:
                        subdirs.append(name)
                elif kind == "file":
                    files.append((name, size, None))
                else:
                    files.append((name, -1, "ValueError: not a regular file; -r reads regular files only"))
            for name, size, problem in sorted(files):
                yield f"{url}/{name}", size, problem
            pending.extend((posixpath.join(directory, name), f"{url}/{name}") for name in sorted(subdirs, reverse=True))

    def entries(self, directory: str) -> dict[str, int]:
        """{name: size} of the files of a directory (not walked further)."""
        place, p = self._place(directory)
        with self._talking(place):
            return {name: size for name, kind, size in self._listing(place, p) if kind == "file"}

    def _listing(self, place: _Place, directory: str) -> list[tuple[str, str, int]]:
        """(name, "file", "directory", "link" or another kind, size) of each
        entry of a directory."""
        if place.ftp is not None:
            return [(entry.filename, _kind(entry.st_mode), int(entry.st_size or 0))
                    for entry in place.ftp.listdir_attr(directory)]
        return [(str(entry["name"]).rstrip("/").rpartition("/")[2], str(entry.get("type")),
                 int(entry.get("size") or 0)) for entry in place.fs.ls(directory, detail=True)]

    def _followed(self, place: _Place, path: str) -> tuple[str, int]:
        try:
            if place.ftp is not None:
                status = place.ftp.stat(path)
                return _kind(status.st_mode), int(status.st_size or 0)
            info = place.fs.info(path)
            return str(info.get("type")), int(info.get("size") or 0)
        except FileNotFoundError:
            return "file", -1  # a link that leads nowhere: its read says so

    # Writing and removing.

    def write(self, path: str, data: bytes, source: os.stat_result | None, durable: bool,
              replace: bool) -> None:
        from wexo import cleanup

        place, p = self._place(path)
        temporary = temporary_name(p)
        left: list[BaseException] = []

        def remove() -> None:
            try:
                with self._talking(place):
                    if place.ftp is not None:
                        place.ftp.remove(temporary)
                    else:
                        place.fs.rm_file(temporary)
            except FileNotFoundError:
                pass
            except Exception as e:
                left.append(e)

        try:
            # A lost server is known (and its connection closed) before the
            # temporary's removal is tried: that fails at once, not after
            # another wait.
            with ErrorsNameTheOutput(temporary, path), cleanup.registered(remove), self._talking(place):
                self._make_directories(place, p.rpartition("/")[0])
                if place.ftp is not None:
                    self._write_sftp(place, temporary, p, data, replace)
                else:
                    with place.fs.open(temporary, "wb") as f:
                        f.write(data)
                    # The check before the work is all that guards an
                    # existing output here.
                    with cleanup.commit():
                        place.fs.mv(temporary, p)
        except _NameTaken:
            raise FileExistsError(f"{shown(path)} exists; -f overwrites it") from None
        except Exception as e:
            if left:
                where = path.rpartition("/")[0] + "/" + temporary.rpartition("/")[2]
                why = "" if isinstance(left[0], RemoteFailure) else f" ({_said(left[0])})"
                raise TemporaryLeft(f"{_said(e)}; its temporary {shown(where)} could not be removed{why}") from None
            raise

    def _make_directories(self, place: _Place, directory: str) -> None:
        if not directory or directory in place.directories:
            return
        wanted = directory
        if place.ftp is None:
            _make_directories(place.fs, directory)
        else:
            # From the deepest one that exists down: a directory that another
            # writer (a thread, a Dask worker) makes meanwhile is no failure.
            missing = []
            while directory not in ("", "/"):
                try:
                    if stat.S_ISDIR(place.ftp.stat(directory).st_mode):
                        break
                except FileNotFoundError:
                    missing.append(directory)
                    directory = directory.rpartition("/")[0]
                    continue
                raise NotADirectoryError(20, "Not a directory", directory)
            for each in reversed(missing):
                try:
                    place.ftp.mkdir(each)
                except OSError as e:
                    if _is_connection_failure(e) or not self._is_directory(place, each):
                        raise
        place.directories.add(wanted)

    def _is_directory(self, place: _Place, path: str) -> bool:
        try:
            return stat.S_ISDIR(place.ftp.stat(path).st_mode)
        except FileNotFoundError:
            return False

    def _write_sftp(self, place: _Place, temporary: str, p: str, data: bytes, replace: bool) -> None:
        from wexo import cleanup

        # Created only if absent, unbuffered, and pipelined: every request of
        # the file is sent without waiting for the one before to be answered,
        # and closing waits for every answer, so a write the server refused
        # (a full disk) fails here.
        with place.ftp.open(temporary, "wbx", bufsize=0) as f:
            f.set_pipelined(True)
            f.write(data)
        held = place.ftp.stat(temporary).st_size
        if held != len(data):
            raise OSError(f"the server holds {held} bytes of {len(data)}")
        with cleanup.commit():
            if replace:
                place.ftp.posix_rename(temporary, p)
                return
            # SFTP's plain rename refuses a name that is taken (OpenSSH links
            # the new name, then drops the old): another program's file put
            # there since the check is kept, as locally.
            try:
                place.ftp.rename(temporary, p)
            except OSError as e:
                if _is_connection_failure(e):
                    raise
                try:
                    place.ftp.lstat(p)
                except FileNotFoundError:
                    raise e from None
                raise _NameTaken from None

    def remove(self, path: str, seen: object) -> None:
        """Removes the source if it is still what was read: on SFTP the same
        size and modification time (the protocol's times have whole seconds,
        and it knows no inode: a file rewritten to the same size within the
        second it was read looks the same, as it does to rsync); elsewhere the
        same size and whatever version the file system's info gives."""
        from wexo import cleanup

        place, p = self._place(path)
        with self._talking(place):
            if place.ftp is not None:
                status = place.ftp.stat(p)
                now: object = ("sftp", status.st_size, status.st_mtime)
            else:
                now = _version(place.fs.info(p))
            if now != seen:
                changed = "size" if _size_of(now) != _size_of(seen) else "modification time"
                raise SourceChanged(f"{shown(path)} changed during the run ({changed}); "
                                    f"it is kept, and its output holds what was read before")
            with cleanup.commit():
                if place.ftp is not None:
                    place.ftp.remove(p)
                else:
                    place.fs.rm_file(p)


# What of a file system's info tells one version of a file from another.
_VERSION_KEYS = ("mtime", "modified", "created", "LastModified", "ETag", "VersionId", "generation")


def _version(info: dict[str, Any]) -> tuple[object, ...]:
    """("info", size, the rest): the size where `remove` says what changed."""
    return ("info", info.get("size"), *(str(info.get(key)) for key in _VERSION_KEYS))


def _size_of(version: object) -> object:
    return version[1] if isinstance(version, tuple) and len(version) > 1 else None


def _kind(mode: int | None) -> str:
    if mode is None:
        return "unknown"
    if stat.S_ISDIR(mode):
        return "directory"
    if stat.S_ISLNK(mode):
        return "link"
    return "file" if stat.S_ISREG(mode) else "special"


def _said(error: BaseException) -> str:
    """A failure in words: a lost server's own line names it already."""
    from wexo.failures import describe
    return str(error) if isinstance(error, RemoteFailure) else describe(error)


def _failure_text(server: str, error: BaseException) -> str:
    from wexo.failures import describe

    if isinstance(error, TimeoutError) and not str(error):
        return f"{shown(server)} did not answer within {_timeout:g} s (--timeout)"
    if isinstance(error, EOFError) and not str(error):
        return f"{shown(server)}: the connection was closed"
    text = describe(error)
    if text.endswith(": "):
        text = text[:-2]
    return f"{shown(server)}: {text}"


def _make_directories(fs: Any, directory: str) -> None:
    """makedirs that tolerates another writer making the same directories at
    the same time: files of one directory run on several threads (or Dask
    workers), and a server such as SFTP answers the loser of that race with
    a bare failure where exist_ok expects none."""
    for attempt in range(3):
        try:
            fs.makedirs(directory, exist_ok=True)
            return
        except OSError as e:
            if _is_connection_failure(e):
                raise
            # A parent made by the other writer meanwhile: the next attempt
            # finds it and goes on below it.
            if fs.isdir(directory):
                return
            if attempt == 2:
                raise

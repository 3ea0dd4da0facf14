"""The files a command works on, and where each one's output goes.

Naming follows the habits of the usual compressors: encode writes PATH.wexo,
decode writes PATH without `.wexo`, both beside the source; `-o DIR` mirrors
each directory named on the command line under DIR; `-c` and `-` mean standard
output. A file that cannot be named is a failure of that file alone.
"""
from __future__ import annotations

import os
import stat

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Iterator
from wexo.display import shown
from wexo.storage import is_temporary_name, is_url

SUFFIX = ".wexo"
STDIO = "-"
# How a file's line begins when the command leaves it out by its own rules (a
# name it cannot give an output, a link or a special file met in a walk),
# where a failure's line names the exception that stopped it.
SKIPPED = "skipped: "


class Notice(str):
    """A file's line that reports, without failing the run: the file is none
    of the user's (a temporary output that an interrupted run left)."""


class Job:
    """One file to work on. (A plain class: dataclasses would cost the command
    a fifth of its start-up.)"""

    __slots__ = ("source", "target", "size", "problem")

    def __init__(self, source: str, target: str | None, size: int, problem: str | None = None) -> None:
        self.source = source
        self.target = target  # None for info and test, "-" for standard output
        self.size = size  # -1 when not known before reading
        self.problem = problem  # a naming failure, reported instead of running

    def __repr__(self) -> str:
        return f"Job({self.source!r}, {self.target!r}, {self.size}, {self.problem!r})"

    def __eq__(self, other: object) -> bool:
        return isinstance(other, Job) and (self.source, self.target, self.size, self.problem) == \
            (other.source, other.target, other.size, other.problem)

    def __hash__(self) -> int:
        return hash((self.source, self.target, self.size, self.problem))


def _join(directory: str, relative: str) -> str:
    if is_url(directory):
        return directory.rstrip("/") + "/" + relative.replace(os.sep, "/")
    return os.path.join(directory, relative)


def output_name(operation: str, relative: str, force: bool, has_out_dir: bool) -> tuple[str | None, str | None]:
    """(output name, None) or (None, the reason there is none)."""
    if operation == "encode":
        if relative.endswith(SUFFIX) and not force:
            return None, f"{SKIPPED}already has the {SUFFIX} suffix; -f encodes it again"
        return relative + SUFFIX, None
    if relative.endswith(SUFFIX) and len(os.path.basename(relative)) > len(SUFFIX):
        return relative[:-len(SUFFIX)], None
    if has_out_dir:
        return relative, None
    return None, f"{SKIPPED}the name does not end in {SUFFIX}; give -o DIR or -c"


def _target(operation: str, source: str, relative: str, out_dir: str | None, to_stdout: bool,
            force: bool) -> tuple[str | None, str | None]:
    if operation in ("info", "test"):
        return None, None
    if to_stdout or source == STDIO:
        return STDIO, None
    name, problem = output_name(operation, relative, force, out_dir is not None)
    if name is None:
        return None, problem
    if out_dir is not None:
        target = _join(out_dir, name)
    elif is_url(source):
        target = source.rpartition("/")[0] + "/" + name.rpartition("/")[2]
    else:
        target = os.path.join(os.path.dirname(source), os.path.basename(name))
    if os.path.normpath(target) == os.path.normpath(source):
        return None, f"{SKIPPED}the output would replace the input"
    return target, None


def _walk_local(top: str, out_dir: str | None, want_sizes: bool) -> Iterator[tuple[str, int, str | None]]:
    """(path, size or -1, why it is not read or None) for the files under
    `top`, sorted, leaving out `out_dir` when it lies inside (an earlier run's
    outputs are no input)."""
    skip = os.path.abspath(out_dir) if out_dir is not None and not is_url(out_dir) else None
    for path, dir_fd, name, problem in walk_local_at(top, skip):
        size = -1
        if want_sizes and problem is None:
            try:
                size = os.stat(name, dir_fd=dir_fd).st_size
            except OSError:
                pass
        yield path, size, problem


_DIRECTORY_FLAGS = os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC


def walk_local_at(top: str, skip: str | None = None) -> Iterator[tuple[str, int, str, str | None]]:
    """The files under `top`, sorted, a directory's own before those of its
    subdirectories, each as (its path, its directory's open descriptor, its
    name, why it is not read or None), so that it can be opened without the
    kernel walking its whole path again. The descriptor is open until the walk
    leaves that directory, and it is the only one the walk holds. A link to a
    directory is not followed, a directory that cannot be read is passed over,
    and so is the directory `skip` (an absolute path)."""
    for prefix, fd, files in walk_local_directories(top, skip):
        for name, problem in files:
            yield prefix + name, fd, name, problem


def walk_local_directories(top: str, skip: str | None = None) -> Iterator[tuple[str, int, list[tuple[str, str | None]]]]:
    """The directories of walk_local_at's walk, in its order, each as (its
    path with a separator, its open descriptor, its files as (name, why it is
    not read or None), sorted). The descriptor is open until the next one.

    A directory that cannot be opened or listed, `top` included, comes as
    (its parent's path with a separator, -1, [(its name, why)]): nothing under
    it is read, and its line says so. Symbolic links are not followed, but
    named: only a link named on the command line (`top`) is followed."""
    pending = [(top, os.path.join(top, ""))]  # (path to open, path with a separator); the next one last
    follow = True  # only a link named on the command line is followed
    while pending:
        path, prefix = pending.pop()
        try:
            fd = os.open(path, _DIRECTORY_FLAGS if follow else _DIRECTORY_FLAGS | os.O_NOFOLLOW)
        except OSError as e:
            parent, _, name = path.rpartition(os.sep) if path != top else ("", "", path)
            yield (parent + os.sep if parent or path.startswith(os.sep) else ""), -1, [(name, _unreadable(e))]
            continue
        finally:
            follow = False
        try:
            try:
                files, subdirs = _entries(fd)
            except OSError as e:
                parent, _, name = path.rpartition(os.sep) if path != top else ("", "", path)
                yield (parent + os.sep if parent or path.startswith(os.sep) else ""), -1, [(name, _unreadable(e))]
                continue
            yield prefix, fd, files
        finally:
            os.close(fd)
        pending.extend((prefix + name, prefix + name + os.sep) for name in reversed(subdirs)
                       if skip is None or os.path.abspath(prefix + name) != skip)


def _unreadable(error: OSError) -> str:
    return f"{type(error).__name__}: {error.strerror or error}; nothing in this directory was read"


# What a walk finds that is neither a directory nor a regular file. Opening a
# FIFO waits for a writer and a device can be read without end, so a walk
# reports these and reads none of them; one named on the command line is read,
# as the user asked.
_SPECIAL_KINDS = {stat.S_IFIFO: "a FIFO", stat.S_IFSOCK: "a socket", stat.S_IFCHR: "a character device",
                  stat.S_IFBLK: "a block device"}
# A link in a walk may lead out of the tree (a system tree's links copied
# whole into its archive) or nowhere, or round in a circle; gzip and xz leave
# links out of their walks too, and say so.
_LINK = (f"{SKIPPED}a symbolic link, not followed in a walk; name it, or its target, on the command line "
         "to work on what it leads to")
_TEMPORARY = Notice(f"{SKIPPED}a temporary output that an interrupted run left behind; it may be removed")


def _not_read(entry: os.DirEntry[str]) -> str:
    """Why a walk does not read this entry, which is neither a regular file
    nor a directory nor a link."""
    try:
        kind = _SPECIAL_KINDS.get(stat.S_IFMT(entry.stat(follow_symlinks=False).st_mode), "not a regular file")
    except OSError:
        kind = "not a regular file"
    return f"{SKIPPED}{kind}, not a regular file; -r reads regular files only"


def _entries(fd: int) -> tuple[list[tuple[str, str | None]], list[str]]:
    """The directory open as `fd`, sorted by name: its files (anything that is
    not a directory), each with why it is not read or None, and the
    subdirectories to walk. Raises OSError when it cannot be listed."""
    regular: list[str] = []
    others: list[tuple[str, str | None]] = []
    subdirs: list[str] = []
    with os.scandir(fd) as entries:
        for entry in entries:
            # Most entries are regular files, which the directory itself
            # says (no system call): they take the short way, which is most
            # of a large directory's walk.
            try:
                if entry.is_file(follow_symlinks=False):
                    if is_temporary_name(entry.name):
                        others.append((entry.name, _TEMPORARY))
                    else:
                        regular.append(entry.name)
                    continue
                if entry.is_symlink():
                    others.append((entry.name, _LINK))
                    continue
                is_dir = entry.is_dir(follow_symlinks=False)
            except OSError:
                is_dir = False
            if is_dir:
                subdirs.append(entry.name)
            else:
                others.append((entry.name, _not_read(entry)))
    regular.sort()
    files: list[tuple[str, str | None]] = [(name, None) for name in regular]
    if others:
        files += others
        files.sort()  # by name: a directory's names are unique, so no reason is ever compared
    subdirs.sort()
    return files, subdirs


def _walk_remote(top: str) -> Iterator[tuple[str, int, str | None]]:
    from wexo.extras import require
    fsspec = require("fsspec", "remote")
    fs, root = fsspec.core.url_to_fs(top)
    # The URL of a file found is the URL named with its path in place of the
    # root's: what precedes the path (protocol, user, host, port) is kept as
    # given, for file systems whose paths do not carry it.
    top, root = top.rstrip("/"), root.rstrip("/")
    prefix = top[:len(top) - len(root)] if root and top.endswith(root) else fs.unstrip_protocol("")
    found = fs.find(root, detail=True)
    for path in sorted(found):
        info = found[path]
        if info.get("type") == "file":
            url = prefix + path if prefix.endswith("/") or path.startswith("/") else prefix + "/" + path
            yield url, int(info.get("size") or 0), None


def _classify(path: str) -> str:
    """"dir", "file" or "missing"."""
    if path == STDIO:
        return "file"
    if is_url(path):
        from wexo.extras import require
        fsspec = require("fsspec", "remote")
        fs, p = fsspec.core.url_to_fs(path)
        if fs.isdir(p):
            return "dir"
        return "file"
    if os.path.isdir(path):
        return "dir"
    return "file"


def plan(operation: str, paths: list[str], recursive: bool, out_dir: str | None, to_stdout: bool,
         force: bool, want_sizes: bool = True) -> Iterator[Job]:
    for path in paths:
        kind = _classify(path)
        if kind == "dir":
            if not recursive:
                yield Job(path, None, -1, "IsADirectoryError: is a directory; -r walks it")
                continue
            walk = _walk_remote(path) if is_url(path) else _walk_local(path, out_dir, want_sizes)
            base = path.rstrip("/") if is_url(path) else path
            writes = operation not in ("info", "test")  # else no output names to work out
            for source, size, problem in walk:
                target = None
                if writes and problem is None:
                    if is_url(source):
                        relative = source[len(base):].lstrip("/") if source.startswith(base) else \
                            source.rpartition("/")[2]
                    else:
                        relative = os.path.relpath(source, base)
                    target, problem = _target(operation, source, relative, out_dir, to_stdout, force)
                yield Job(source, target, size, problem)
            continue
        size, unreadable = -1, None
        if want_sizes and path != STDIO and not is_url(path):
            try:
                size = os.stat(path).st_size
            except OSError as e:
                # A source that is not there is what the user must hear of, not
                # that its output already exists.
                from wexo.work import describe
                unreadable = describe(e)
        relative = path.rstrip("/").rpartition("/")[2] if is_url(path) else os.path.basename(path)
        target, problem = _target(operation, path, relative, out_dir, to_stdout, force)
        yield Job(path, target, size, unreadable or problem)


def mark_shared_outputs(jobs: list[Job]) -> None:
    """Two sources that would write one output (a name found under two
    directories given with -o, or a file named twice) would race, the later
    silently replacing the other even without -f. Each one after the first
    becomes a failure of its own; the first runs."""
    first: dict[str, Job] = {}
    for job in jobs:
        if job.problem is not None or job.target is None or job.target == STDIO:
            continue
        key = job.target if is_url(job.target) else os.path.abspath(job.target)
        earlier = first.setdefault(key, job)
        if earlier is not job:
            job.problem = f"{SKIPPED}{shown(job.target)} is also the output of {shown(earlier.source)}"

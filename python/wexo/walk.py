"""The walk of a local directory tree (-r): its regular files, found by
directory descriptors, and a line for everything it leaves out.

A walk reads regular files and nothing else. A directory it cannot read, the
top one included, is a failure; a symbolic link is named and not followed; a
FIFO, socket or device is named and not opened; a temporary output that an
interrupted run left is named and never read. Files are opened relative to
their directory's descriptor, so the kernel looks up one name per file rather
than the whole path again.
"""
from __future__ import annotations

import os
import stat

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Iterator
from wexo.failures import SKIPPED, Notice
from wexo.store_common import is_temporary_name

_DIRECTORY_FLAGS = os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC


def walk_local_at(top: str, skip: str | None = None) -> Iterator[tuple[str, int, str, str | None]]:
    """The files under `top`, sorted, a directory's own before those of its
    subdirectories, each as (its path, its directory's open descriptor, its
    name, why it is not read or None), so that it can be opened without the
    kernel walking its whole path again. The descriptor is open until the walk
    leaves that directory, and it is the only one the walk holds. The
    directory `skip` (an absolute path) is left out."""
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
_LINK = f"{SKIPPED}a symbolic link: a walk follows none (name it to work on what it leads to)"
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

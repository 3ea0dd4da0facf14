"""The files a command works on, and where each one's output goes.

Naming follows the habits of the usual compressors: encode writes PATH.wexo,
decode writes PATH without `.wexo`, both beside the source; `-o DIR` mirrors
each directory named on the command line under DIR; `-c` and `-` mean standard
output. A file that cannot be named is a failure of that file alone.
"""
from __future__ import annotations

import os

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Iterator
from wexo.display import shown
from wexo.failures import SKIPPED, describe
from wexo.store_common import is_url
from wexo.walk import walk_local_at

SUFFIX = ".wexo"
STDIO = "-"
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


def _walk_remote(top: str) -> Iterator[tuple[str, int, str | None]]:
    """The files under a URL, sorted, each named by the URL given with its
    path below: no name passes through URL parsing (remote_storage.py). A
    directory that cannot be listed is a failure of its own; a server that
    cannot be reached is one failure, the URL's."""
    from wexo.remote_storage import RemoteStorage
    from wexo.storage import storage_for

    store = storage_for(top)
    walk = getattr(store, "walk", None) or RemoteStorage().walk
    try:
        yield from walk(top)
    except Exception as e:
        # The server, the login or the URL itself: one failure, the URL's.
        yield top, -1, describe(e)


def _classify(path: str) -> str:
    """"dir", "file" or "missing". A URL whose server cannot be reached is a
    "file": reading it reports why, in one line that names the server."""
    if path == STDIO:
        return "file"
    if is_url(path):
        from wexo.storage import storage_for
        store = storage_for(path)
        try:
            isdir = getattr(store, "isdir", None)
            if isdir is None:
                from wexo.remote_storage import RemoteStorage
                isdir = RemoteStorage().isdir
            return "dir" if isdir(path) else "file"
        except Exception:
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
                unreadable = describe(e)
        relative = path.rstrip("/").rpartition("/")[2] if is_url(path) else os.path.basename(path)
        target, problem = _target(operation, path, relative, out_dir, to_stdout, force)
        yield Job(path, target, size, unreadable or problem)


def mark_shared_outputs(jobs: list[Job]) -> None:
    """Two sources that would write one output (a name found under two
    directories given with -o, or a file named twice) would race, the later
    silently replacing the other even without -f. Each one after the first
    becomes a failure of its own; the first runs. So does a file whose output
    is another file of the same run (`encode -f a a.wexo`): written first, it
    would replace that source before it is read."""
    def key(path: str) -> object:
        return _remote_key(path) if is_url(path) else os.path.abspath(path)

    sources = {key(job.source): job for job in jobs if job.source != STDIO}
    first: dict[object, Job] = {}
    for job in jobs:
        if job.problem is not None or job.target is None or job.target == STDIO:
            continue
        target = key(job.target)
        read = sources.get(target)
        if read is not None and read is not job:
            job.problem = f"{SKIPPED}its output {shown(job.target)} is a source of this run"
            continue
        earlier = first.setdefault(target, job)
        if earlier is not job:
            job.problem = f"{SKIPPED}{shown(job.target)} is also the output of {shown(earlier.source)}"


def _remote_key(url: str) -> object:
    """The remote file a URL names, as the server sees it: the same for
    `/out//a` and `/out/a`, and never the same for two names that differ."""
    from wexo.remote_storage import identity
    try:
        return identity(url)
    except ValueError:
        return url  # a URL that cannot be used: its own failure says so

"""What a run on a Dask cluster knows of its paths: that every worker sees the
files this machine sees, and which outputs were there before the run.

A worker with a disk of its own where the command's output directory is (a
node-local path by the same name) would write every output where nobody else
sees it, and --rm would then remove every source. So before any work the
command writes a token, a random text under a temporary's name, into every
directory of the run's sources and outputs, and each worker must read back
the same text there: once before the run, and again in the first task of
each worker process (one that joined, or was restarted, later). A source
directory that cannot be written (read-only) is compared by its listing
instead. A worker that sees otherwise is named, and nothing runs.

Dask runs a task again when the worker that ran it died, so a batch may find
outputs that its own first attempt finished: `finished_before` recognises them
by the outputs that existed before the run began.
"""
from __future__ import annotations

import errno
import hashlib
import os
import posixpath

from wexo.plan import STDIO, Job
from wexo.storage import storage_for
from wexo.store_common import is_url, temporary_name

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any

    from wexo.work import Outcome, Settings

_READ_ONLY = (errno.EACCES, errno.EPERM, errno.EROFS)
# What every worker must find as the command does: (the run's token, the files
# that hold it, {a read-only directory: its listing's digest}).
Expected = tuple[str, list[str], dict[str, str]]


def _directory(path: str) -> str:
    if is_url(path):
        return path.rpartition("/")[0]
    return os.path.dirname(path) or "."


def _join(directory: str, name: str) -> str:
    return f"{directory}/{name}" if is_url(directory) else os.path.join(directory, name)


def _listing_digest(directory: str) -> str:
    return hashlib.sha256("\0".join(sorted(os.listdir(directory))).encode("utf-8", "surrogateescape")).hexdigest()


class Check:
    def __init__(self, jobs: list[Job]) -> None:
        self.token = os.urandom(16).hex()
        directories: dict[str, bool] = {}  # {directory: whether outputs go there}
        for job in jobs:
            if job.problem is not None or job.source == STDIO:
                continue
            directories.setdefault(_directory(job.source), False)
            if job.target is not None and job.target != STDIO:
                directories[_directory(job.target)] = True
        self.directories = directories
        self.placed: list[str] = []
        self.digests: dict[str, str] = {}

    @property
    def expected(self) -> Expected:
        return self.token, self.placed, self.digests

    def place(self) -> None:
        name = temporary_name("wexo-same-paths")
        for directory, outputs in self.directories.items():
            path = _join(directory, name)
            try:
                storage_for(path).write(path, self.token.encode(), None, False, False)
            except Exception as e:
                # Where outputs go, the token must go too; a source directory
                # may be read-only (a local one is then known by its listing,
                # a remote one is the server's, the same for every worker).
                if outputs or not (is_url(directory) or getattr(e, "errno", None) in _READ_ONLY):
                    raise
                if not is_url(directory):
                    self.digests[directory] = _listing_digest(directory)
                continue
            self.placed.append(path)

    def verify_everywhere(self, dask_client: Any) -> dict[str, str | None]:
        """{worker: None, or what it sees otherwise} for every worker now."""
        from wexo.failures import describe

        answers = dask_client.run(verify_here, self.expected, on_error="return")
        return {worker: (f"cannot run the check ({describe(answer)})" if isinstance(answer, BaseException)
                         else answer) for worker, answer in answers.items()}

    def remove(self) -> None:
        for path in self.placed:
            try:
                store = storage_for(path)
                _, seen = store.read(path)
                store.remove(path, seen)
            except Exception:
                pass  # a token left is a temporary's name: no walk takes it for a source


def verify_here(expected: Expected) -> str | None:
    """None when this process sees every token and listing of the run as the
    command does; else what it sees, in words."""
    from wexo.display import shown

    token, placed, digests = expected
    for path in placed:
        try:
            data, _ = storage_for(path).read(path)
        except FileNotFoundError:
            return f"does not see {shown(_directory(path))} as this machine does (this run's token is not there)"
        except Exception as e:
            from wexo.failures import describe
            return f"cannot read this run's token in {shown(_directory(path))} ({describe(e)})"
        if data != token.encode():
            return f"does not see {shown(_directory(path))} as this machine does (another run's token is there)"
    for directory, digest in digests.items():
        try:
            same = _listing_digest(directory) == digest
        except OSError:
            same = False
        if not same:
            return f"does not see {shown(directory)} as this machine does (its listing differs)"
    return None


_verified: dict[str, str | None] = {}


def verified(expected: Expected) -> str | None:
    """verify_here, once per run in each worker process."""
    token = expected[0]
    if token not in _verified:
        _verified[token] = verify_here(expected)
    return _verified[token]


def existing_outputs(jobs: list[Job]) -> dict[str, object]:
    """{output: what it was} for every output that exists before the run,
    found by one listing of each output directory."""
    by_directory: dict[str, list[str]] = {}
    for job in jobs:
        if job.problem is None and job.target is not None and job.target != STDIO:
            by_directory.setdefault(_directory(job.target), []).append(job.target)
    found: dict[str, object] = {}
    for directory, targets in by_directory.items():
        if is_url(directory):
            store: Any = storage_for(directory)
            entries = getattr(store, "entries", None)
            try:
                if entries is not None:
                    sizes = entries(directory)
                    found.update({t: sizes[t.rpartition("/")[2]] for t in targets if t.rpartition("/")[2] in sizes})
                else:
                    found.update({t: None for t in targets if store.exists(t)})
            except Exception:
                pass  # not there yet, or not to be listed: each file's own check says more
            continue
        wanted = {os.path.basename(t): t for t in targets}
        try:
            with os.scandir(directory) as listing:
                for entry in listing:
                    if entry.name in wanted:
                        status = entry.stat(follow_symlinks=False)
                        found[wanted[entry.name]] = (status.st_ino, status.st_size, status.st_mtime_ns,
                                                     status.st_ctime_ns)
        except OSError:
            pass
    return found


def _now(target: str) -> object:
    if is_url(target):
        store: Any = storage_for(target)
        entries = getattr(store, "entries", None)
        if entries is None:
            return None
        return entries(posixpath.dirname(target)).get(target.rpartition("/")[2])
    status = os.lstat(target)
    return status.st_ino, status.st_size, status.st_mtime_ns, status.st_ctime_ns


def finished_before(job: Job, settings: Settings, existed: dict[str, object]) -> Outcome | None:
    """The outcome of a file whose work this batch finished in an attempt
    that its worker did not live to report, or None. Its output must be one
    that this run made: absent before the run, or changed since (-f), and it
    must hold what the source holds; with --rm a source already gone is the
    sign, since a source is removed only once its output is complete."""
    import wexo_engine

    from wexo.work import Outcome

    target = job.target
    if target is None or target == STDIO:
        return None
    try:
        target_store = storage_for(target)
        if not target_store.exists(target):
            return None
        if target in existed and (existed[target] is None or _now(target) == existed[target]):
            return None  # there before the run, untouched: its "exists" is true
        output, _ = target_store.read(target)
        source_store = storage_for(job.source)
        try:
            data, seen = source_store.read(job.source)
        except FileNotFoundError:
            if settings.remove_source:
                return Outcome(job.source, target, max(job.size, 0), len(output))
            return None
        expected = data if settings.operation == "encode" else wexo_engine.decode(data)
        held = wexo_engine.decode(output) if settings.operation == "encode" else output
        if held != expected:
            return None
        if settings.remove_source:
            source_store.remove(job.source, seen)
        return Outcome(job.source, target, len(data), len(output))
    except Exception:
        return None

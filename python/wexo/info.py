"""`wexo info`: one row per file from its footer, the file itself left unread.

A file costs four system calls (open, a seek from the end, a read of 20 bytes,
close), and on a tree of small containers they are most of the command's time.
So a local directory is walked by directory descriptors and each file is opened
relative to its directory's: the kernel then looks up one name per file rather
than the whole path again, which is a fifth of the per-file time on the
development VM, where a system call costs about a microsecond.
"""
from __future__ import annotations

import collections
import errno
import io
import os
import sys

from wexo import footer
from wexo.display import shown
from wexo.failures import Notice, describe
from wexo.plan import STDIO, Job, plan
from wexo.walk import walk_local_directories
from wexo.local_storage import local_tail_at
from wexo.storage import storage_for
from wexo.store_common import is_url

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable, Iterable, Iterator
    from typing import TextIO

HEADER = f"{'type':<6} {'stored':>12} {'original':>12} {'ratio':>7}  {'crc32':<10}  path\n"


# A directory of many files is split between forked copies of the command
# (forked.py), each given this many files at least: a copy costs about a
# millisecond to make and end, the time of a few hundred files.
FILES_PER_PROCESS = 512

# What is written for one file, or for a run of files: (how many of them
# failed, whether the text goes to standard error, the text).
Line = tuple[int, bool, str]


def _footers_in(prefix: str, dir_fd: int, files: list[tuple[str, str | None]]) -> Iterator[tuple[str, footer.Footer | BaseException]]:
    """(path, what its footer says or why it could not be read) for each of a
    walked directory's files, opened by its name within the directory."""
    for name, problem in files:
        shown = prefix + name
        if problem is not None:
            yield shown, Reported(problem)
            continue
        try:
            yield shown, footer.parse(*local_tail_at(dir_fd, name))
        except OSError as e:
            if e.filename is not None:
                e.filename = shown  # it was opened by its name within the directory
            yield shown, e
        except Exception as e:
            yield shown, e


def _joined(lines: Iterable[Line]) -> list[Line]:
    """The lines with each run of successive ones for the same stream made one,
    its failures counted: fewer and larger writes for the parent."""
    joined: list[Line] = []
    texts: list[str] = []
    failures, to_stderr = 0, False
    for failure, stream, text in lines:
        if texts and stream != to_stderr:
            joined.append((failures, to_stderr, "".join(texts)))
            texts, failures = [], 0
        texts.append(text)
        failures += failure
        to_stderr = stream
    if texts:
        joined.append((failures, to_stderr, "".join(texts)))
    return joined


def _lines(paths: list[str], recursive: bool, line: Callable[[str, footer.Footer | BaseException], Line],
           processes: int) -> Iterator[Line]:
    """The line of each file, in the order the paths were given and, within a
    directory, sorted."""
    for path in paths:
        if recursive and not is_url(path) and os.path.isdir(path):
            for prefix, dir_fd, files in walk_local_directories(path):
                share = min(processes, len(files) // FILES_PER_PROCESS)
                if share < 2:
                    for shown, found in _footers_in(prefix, dir_fd, files):
                        yield line(shown, found)
                    continue
                from wexo.forked import results_in_order

                def lines_of(part: list[tuple[str, str | None]]) -> list[Line]:
                    return _joined(line(*each) for each in _footers_in(prefix, dir_fd, part))

                size = -(-len(files) // share)
                parts = [files[i:i + size] for i in range(0, len(files), size)]
                for lines in results_in_order(parts, lines_of):
                    yield from lines
            continue
        jobs = plan("info", [path], recursive, None, False, False, want_sizes=False)
        if is_url(path) and hasattr(storage_for(path), "tail_started"):
            for source, found in _footers_ahead(jobs):
                yield line(source, found)
            continue
        for job in jobs:
            try:
                if job.problem is not None:
                    raise Reported(job.problem)
                if job.source == STDIO:
                    data = sys.stdin.buffer.read()
                    length, tail = len(data), data[-footer.FOOTER_SIZE:]
                else:
                    length, tail = storage_for(job.source).tail(job.source, job.size if job.size >= 0 else None)
                said: footer.Footer | BaseException = footer.parse(length, tail)
            except Exception as e:
                said = e
            yield line(job.source, said)


# The tails of an object store's objects asked for at once, at most this many
# ahead of the line being written. Each is a request of its own (no listing
# holds a byte of content), and one after the other they were nearly all of a
# run's time: 1,000 round trips for 1,000 objects. s3fs's client sends up to
# 10 at once on its connections (botocore's max_pool_connections); the rest
# wait their turn there.
TAILS_AHEAD = 64


def _footers_ahead(jobs: Iterable[Job]) -> Iterator[tuple[str, footer.Footer | BaseException]]:
    """(URL, what its footer says or why it could not be read) for each job,
    in the order given, the tails on their way TAILS_AHEAD at a time."""
    import concurrent.futures

    def started(job: Job) -> concurrent.futures.Future[tuple[int, bytes]] | None:
        if job.problem is not None:
            return None
        try:
            return storage_for(job.source).tail_started(  # type: ignore[attr-defined, no-any-return]
                job.source, job.size if job.size >= 0 else None)
        except Exception as e:
            failed: concurrent.futures.Future[tuple[int, bytes]] = concurrent.futures.Future()
            failed.set_exception(e)
            return failed

    def judged(job: Job, tail: concurrent.futures.Future[tuple[int, bytes]] | None
               ) -> tuple[str, footer.Footer | BaseException]:
        if tail is None:
            return job.source, Reported(job.problem)
        try:
            return job.source, footer.parse(*tail.result())
        except Exception as e:
            return job.source, e

    window: collections.deque[tuple[Job, concurrent.futures.Future[tuple[int, bytes]] | None]] = \
        collections.deque()
    try:
        for job in jobs:
            window.append((job, started(job)))
            if len(window) >= TAILS_AHEAD:
                yield judged(*window.popleft())
        while window:
            yield judged(*window.popleft())
    finally:
        # Interrupted, or the reader of the output gone: the reads still on
        # their way are dropped.
        for _, tail in window:
            if tail is not None:
                tail.cancel()


class Reported(Exception):
    """A failure already worded as 'ExceptionName: message'."""


def _text_row(path: str, found: footer.Footer) -> str:
    ratio = found.ratio
    ratio_text = f"{ratio:7.2f}" if ratio is not None else f"{'-':>7}"
    return (f"{found.type_name:<6} {found.length:>12} {found.original:>12} {ratio_text}  "
            f"0x{found.crc32:08x}  {shown(path)}\n")


def _line_maker(as_json: bool) -> Callable[[str, footer.Footer | BaseException], Line]:
    if as_json:
        import json

        def json_line(path: str, found: footer.Footer | BaseException) -> Line:
            if isinstance(found, footer.Footer):
                return 0, False, json.dumps({
                    "path": path, "type": found.type_name, "comp_type": found.comp_type, "stored": found.length,
                    "original": found.original, "ratio": found.ratio, "crc32": found.crc32}) + "\n"
            name, _, message = _failure_text(found).partition(": ")
            return _fails(found), False, json.dumps({"path": path, "error": name, "message": message}) + "\n"
        return json_line

    def text_line(path: str, found: footer.Footer | BaseException) -> Line:
        if isinstance(found, footer.Footer):
            return 0, False, _text_row(path, found)
        return _fails(found), True, f"{shown(path)}: {_failure_text(found)}\n"
    return text_line


def _fails(found: BaseException) -> int:
    """1 for a file's failure, 0 for a line that only reports (plan.Notice)."""
    return 0 if isinstance(found, Reported) and isinstance(found.args[0], Notice) else 1


def _failure_text(found: BaseException) -> str:
    return str(found) if isinstance(found, Reported) else describe(found)


def writer(stream: TextIO) -> Callable[[str], object]:
    """The stream's write, or where the stream is unbuffered (`python -u`,
    PYTHONUNBUFFERED) one that writes the whole text: there the text layer
    hands each text to one write(2), and what that did not take (a pipe's
    write cut short by a signal, after 64 KiB) would be lost, where the
    buffered layer writes the rest."""
    raw = getattr(stream, "buffer", None)
    if not isinstance(raw, io.RawIOBase):
        return stream.write
    stream.flush()  # nothing of what went before may come after
    encoding, errors = stream.encoding, stream.errors

    def write_all(text: str) -> None:
        view = memoryview(text.encode(encoding, errors or "strict"))
        while view:
            written = raw.write(view)
            if written is None:
                raise BlockingIOError(errno.EAGAIN, os.strerror(errno.EAGAIN))
            view = view[written:]
    return write_all


def run(paths: list[str], recursive: bool, as_json: bool, quiet: bool, processes: int = 1) -> int:
    """Writes the rows to standard output and each failure as one line to
    standard error; 1 when any file failed. A walked directory of many files
    is read by up to `processes` processes; the lines are the same."""
    failed = 0
    write, write_error = writer(sys.stdout), writer(sys.stderr)
    if not as_json and not quiet:
        write(HEADER)
    for failures, to_stderr, text in _lines(paths, recursive, _line_maker(as_json), processes):
        failed += failures
        if to_stderr:
            sys.stdout.flush()
            write_error(text)
            sys.stderr.flush()
        else:
            write(text)
    sys.stdout.flush()
    return 1 if failed else 0

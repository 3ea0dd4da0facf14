"""`wexo info`: one row per file from its footer, the file itself left unread.

A file costs four system calls (open, a seek from the end, a read of 20 bytes,
close), and on a tree of small containers they are most of the command's time.
So a local directory is walked by directory descriptors and each file is opened
relative to its directory's: the kernel then looks up one name per file rather
than the whole path again, which is a fifth of the per-file time on the
development VM, where a system call costs about a microsecond.
"""
from __future__ import annotations

import os
import sys

from wexo import footer
from wexo.display import shown
from wexo.plan import STDIO, plan, walk_local_at
from wexo.storage import is_url, local_tail_at, storage_for
from wexo.work import describe

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable, Iterator

HEADER = f"{'type':<6} {'stored':>12} {'original':>12} {'ratio':>7}  {'crc32':<10}  path\n"


def _footers(paths: list[str], recursive: bool) -> Iterator[tuple[str, footer.Footer | BaseException]]:
    """(path, what its footer says or why it could not be read), in the order
    the paths were given and, within a directory, sorted."""
    for path in paths:
        if recursive and not is_url(path) and os.path.isdir(path):
            for shown, dir_fd, name, problem in walk_local_at(path):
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
            continue
        for job in plan("info", [path], recursive, None, False, False, want_sizes=False):
            try:
                if job.problem is not None:
                    raise Reported(job.problem)
                if job.source == STDIO:
                    data = sys.stdin.buffer.read()
                    length, tail = len(data), data[-footer.FOOTER_SIZE:]
                else:
                    length, tail = storage_for(job.source).tail(job.source, job.size if job.size >= 0 else None)
                yield job.source, footer.parse(length, tail)
            except Exception as e:
                yield job.source, e


class Reported(Exception):
    """A failure already worded as 'ExceptionName: message'."""


def _text_row(path: str, found: footer.Footer) -> str:
    ratio = found.ratio
    ratio_text = f"{ratio:7.2f}" if ratio is not None else f"{'-':>7}"
    return (f"{found.type_name:<6} {found.stored:>12} {found.original:>12} {ratio_text}  "
            f"0x{found.crc32:08x}  {shown(path)}\n")


def run(paths: list[str], recursive: bool, as_json: bool, quiet: bool) -> int:
    """Writes the rows to standard output and each failure as one line to
    standard error; 1 when any file failed."""
    failed = 0
    write = sys.stdout.write
    row: Callable[[str, footer.Footer], str] = _text_row
    dumps: Callable[[object], str] | None = None
    if as_json:
        import json
        dumps = json.dumps

        def row(path: str, found: footer.Footer) -> str:
            return json.dumps({"path": path, "type": found.type_name, "comp_type": found.comp_type,
                          "stored": found.stored, "original": found.original, "ratio": found.ratio,
                          "crc32": found.crc32}) + "\n"
    elif not quiet:
        write(HEADER)
    for path, found in _footers(paths, recursive):
        if isinstance(found, footer.Footer):
            write(row(path, found))
            continue
        failed += 1
        text = str(found) if isinstance(found, Reported) else describe(found)
        if dumps is not None:
            name, _, message = text.partition(": ")
            write(dumps({"path": path, "error": name, "message": message}) + "\n")
        else:
            sys.stdout.flush()
            print(f"{shown(path)}: {text}", file=sys.stderr, flush=True)
    sys.stdout.flush()
    return 1 if failed else 0

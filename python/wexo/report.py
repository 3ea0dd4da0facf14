"""What a person sees while a command runs: error lines, a progress bar on a
terminal, a summary line at the end.

Error lines always go to standard error, one per failed file, as
`path: ExceptionName: message`. The bar (tqdm, when it is installed and
standard error is a terminal) counts bytes and files. The summary is shown on
a terminal or with -v; -q leaves nothing but the error lines.
"""
from __future__ import annotations

import importlib
import sys
import time

from wexo.display import shown
from wexo.failures import Notice
from wexo.work import Outcome

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, TextIO


def size_text(n: int) -> str:
    for unit, scale in (("GiB", 1 << 30), ("MiB", 1 << 20), ("KiB", 1 << 10)):
        if n >= scale:
            return f"{n / scale:.1f} {unit}"
    return f"{n} B"


class Reporter:
    def __init__(self, operation: str, files: int, total_bytes: int, quiet: bool, verbose: bool,
                 stream: TextIO | None = None, output_on_screen: bool = False) -> None:
        self.operation = operation
        self.stream = stream or sys.stderr
        self.verbose = verbose and not quiet
        terminal = self.stream.isatty()
        self.show_summary = not quiet and (terminal or verbose)
        self.files = files
        self.done = 0
        self.failed = 0
        self.read = 0
        self.written = 0
        self.started = time.perf_counter()
        self.bar: Any = None
        # Content written to the same screen (decode -c on a terminal) would be
        # torn apart by the bar redrawing itself between its lines.
        if terminal and not quiet and not output_on_screen:
            try:
                # Imported by name: tqdm is optional and ships no type information.
                progress = importlib.import_module("tqdm")
            except ImportError:
                pass  # no bar without the 'progress' extra; errors and summary only
            else:
                # A thread lock only: tqdm's default also makes a multiprocessing
                # semaphore, which a run ended by Ctrl-C leaves for Python's
                # resource tracker to warn about.
                import threading
                progress.tqdm.set_lock(threading.RLock())
                self.bar = progress.tqdm(total=total_bytes, unit="B", unit_scale=True, unit_divisor=1024,
                                desc=self._label(), file=self.stream, leave=False, dynamic_ncols=True)

    def _label(self) -> str:
        return f"{self.operation} {self.done}/{self.files} files"

    def line(self, text: str) -> None:
        if self.bar is not None:
            self.bar.write(text, file=self.stream)
        else:
            print(text, file=self.stream, flush=True)

    def add(self, outcome: Outcome, size: int) -> None:
        self.done += 1
        if outcome.error is not None:
            if not isinstance(outcome.error, Notice):
                self.failed += 1
            self.line(f"{shown(outcome.source)}: {outcome.error}")
        else:
            self.read += outcome.read
            self.written += outcome.written
            if self.verbose:
                where = f" -> {shown(outcome.target)}" if outcome.target and outcome.target != "-" else ""
                self.line(f"{shown(outcome.source)}{where}: {outcome.read} -> {outcome.written} bytes"
                          if where else f"{shown(outcome.source)}: OK ({outcome.read} bytes)")
        if self.bar is not None:
            self.bar.set_description_str(self._label(), refresh=False)
            self.bar.update(max(size, outcome.read, 0))

    def close(self, summary: bool = True) -> None:
        if self.bar is not None:
            self.bar.close()
            self.bar = None
        if summary and self.show_summary:
            seconds = time.perf_counter() - self.started
            out = f", {size_text(self.written)} out" if self.operation != "test" else ""
            files = "1 file" if self.done == 1 else f"{self.done} files"
            print(f"wexo {self.operation}: {files}, {size_text(self.read)} in{out}, "
                  f"{seconds:.2f} s, {self.failed} failed", file=self.stream, flush=True)

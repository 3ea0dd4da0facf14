"""How a file that was not done is worded in its line: `path: ExceptionName:
message` for a failure, `path: skipped: why` for a file left out by the
command's own rules."""
from __future__ import annotations

from wexo.display import shown

# How a file's line begins when the command leaves it out by its own rules (a
# name it cannot give an output, a link or a special file met in a walk),
# where a failure's line names the exception that stopped it.
SKIPPED = "skipped: "


class Notice(str):
    """A file's line that reports, without failing the run: the file is none
    of the user's (a temporary output that an interrupted run left)."""


def describe(error: BaseException) -> str:
    """One line for the error, as `ExceptionName: message`."""
    name = type(error).__name__
    if isinstance(error, OSError) and error.strerror:
        text = error.strerror
        if error.filename is not None:
            text += f": {shown(error.filename) if isinstance(error.filename, str) else error.filename}"
        return f"{name}: {text}"
    if isinstance(error, MemoryError) and not str(error):
        return f"{name}: out of memory"
    return f"{name}: {error}"

"""The fsspec compression "wexo": a file that is one WEXO container.

    with fsspec.open("sftp://host/data.bin.wexo", "rb", compression="wexo") as f:
        content = f.read()

It is registered with fsspec when `wexo` is imported (see `wexo.codecs.fsspec_hook`),
under the name "wexo" and the extension ".wexo", so `compression="infer"` finds it
too. fsspec itself is imported only by `register()`.

A container is one block with its checksum at the end, so neither direction
streams:
- reading reads the whole container when the file is opened, checks and decodes
  it (a damaged one raises there), and keeps the content in memory: while
  decoding a reader holds the container and the content, then the content only;
- writing keeps what is written in memory and writes the container when the
  file is closed: content and container at that moment.
"""
import io
import sys
if sys.version_info >= (3, 12):
    from collections.abc import Buffer
else:  # CPython 3.11 has no Buffer protocol to annotate with
    from typing import Any as Buffer
from typing import IO

import wexo_engine

from wexo.codecs._comp_type import DEFAULT_COMP_TYPE, checked_comp_type

__all__ = ["COMPRESSION_NAME", "ContainerWriter", "open_wexo", "register"]

COMPRESSION_NAME = "wexo"
EXTENSION = "wexo"


class _ContentReader(io.BytesIO):
    """The decoded content as a read-only, seekable binary file. BytesIO shares
    the `bytes` it starts from until it is written to, so this is no copy."""

    def writable(self) -> bool:
        return False

    def write(self, data: Buffer, /) -> int:
        raise io.UnsupportedOperation("a wexo file opened for reading is not writable")

    def writelines(self, lines: object, /) -> None:
        raise io.UnsupportedOperation("a wexo file opened for reading is not writable")

    def truncate(self, size: int | None = None, /) -> int:
        raise io.UnsupportedOperation("a wexo file opened for reading is not writable")


class ContainerWriter(io.BufferedIOBase):
    """A write-only binary file that writes one container to `target` when it
    is closed. It leaves `target` open, as `gzip.GzipFile` does: fsspec closes
    its own file after this one."""

    def __init__(self, target: IO[bytes], comp_type: int = DEFAULT_COMP_TYPE) -> None:
        super().__init__()
        self._target = target
        self._comp_type = checked_comp_type(comp_type)
        self._content = io.BytesIO()

    def writable(self) -> bool:
        return True

    def write(self, data: Buffer, /) -> int:
        if self.closed:
            raise ValueError("write to a closed wexo file")
        return self._content.write(data)

    def tell(self) -> int:
        return self._content.tell()

    def close(self) -> None:
        if self.closed:
            return
        try:
            container = wexo_engine.encode(self._content.getvalue(), self._comp_type)
            self._content = io.BytesIO()  # the content is no longer needed
            self._target.write(container)
        finally:
            super().close()


def open_wexo(infile: IO[bytes], mode: str = "rb", *, comp_type: int = DEFAULT_COMP_TYPE) -> io.BufferedIOBase:
    """fsspec's compression callback: wrap the file `infile`, opened in `mode`."""
    if "r" in mode:
        container = infile.read()
        content = wexo_engine.decode(container if type(container) is bytes else bytes(container))
        del container  # before the content is handed out, so that only it stays
        return _ContentReader(content)
    if "w" in mode or "x" in mode:
        return ContainerWriter(infile, comp_type)
    raise ValueError(f"a wexo file is read or written whole: mode {mode!r} is not supported")


def register() -> None:
    """Register the compression with fsspec (which this imports); doing it again
    changes nothing."""
    from fsspec.compression import register_compression  # type: ignore[import-untyped]

    # force: a second registration, or another package's earlier one under our
    # name, is replaced rather than refused.
    register_compression(COMPRESSION_NAME, open_wexo, EXTENSION, force=True)

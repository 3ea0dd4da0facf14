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

Only a clean close writes the container: a write that ends by an exception in
its `with` block, or a file dropped unclosed, leaves nothing under the final
name. On an object store (S3 and the like) the container is one upload,
discarded unless it completes; on local files, SFTP and memory it is written
under a temporary name and renamed into place.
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

TYPE_CHECKING = False
if TYPE_CHECKING:
    from types import FrameType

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
    its own file after this one.

    Only a clean close writes: a `with` block left by an exception, or a file
    dropped unclosed (garbage collection), writes nothing, since a container of
    what was written so far would pass every check of a complete one. Where
    the file was opened by fsspec, `place` says how the container reaches its
    final name (see `_Placement`)."""

    def __init__(self, target: IO[bytes], comp_type: int = DEFAULT_COMP_TYPE,
                 place: "_Placement | None" = None) -> None:
        super().__init__()
        self._target = target
        self._comp_type = checked_comp_type(comp_type)
        self._content = io.BytesIO()
        self._place = place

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
        if self._place is not None and self._place.leaving_on_error():
            self.abort()
            return
        try:
            container = wexo_engine.encode(self._content.getvalue(), self._comp_type)
            self._content = io.BytesIO()  # the content is no longer needed
            if self._place is None:
                self._target.write(container)
            else:
                self._place.commit(container)
        finally:
            super().close()

    def abort(self) -> None:
        """Closes the file without writing anything, and leaves nothing under
        its name where fsspec opened it."""
        if self.closed:
            return
        self._content = io.BytesIO()
        try:
            if self._place is not None:
                self._place.discard()
        finally:
            super().close()

    def __exit__(self, kind: object, error: object, trace: object) -> None:
        if kind is not None:
            self.abort()
        else:
            self.close()

    def __del__(self) -> None:
        # io's own finaliser would close, that is commit, what was left unclosed.
        try:
            self.abort()
        except Exception:  # noqa: BLE001  # nothing may be raised from a finaliser
            pass


class _Placement:
    """How a container written through fsspec reaches its final name, for the
    file `raw` that fsspec opened there (its OpenFile is `opened`):
    - a file that an object store uploads when it is closed (fsspec's buffered
      files: S3, GCS, Azure) is written and closed at once, and discarded
      instead when the write is aborted: an upload never completed, or never
      begun, is no object;
    - elsewhere (local files, SFTP, memory) the file that fsspec's open made
      under the final name goes at once, the container is written under a
      temporary name beside it and renamed into place on the clean close:
      the rename is atomic on those stores, so the final name holds nothing,
      then the whole container."""

    def __init__(self, raw: IO[bytes], opened: object) -> None:
        """`opened` has the file system and path of `raw`: fsspec's OpenFile
        that opened it, or `raw` itself."""
        from fsspec.spec import AbstractBufferedFile  # type: ignore[import-untyped]

        # Not the OpenFile itself: it holds this file, and a cycle would leave
        # the order of the finalisers to the garbage collector.
        self._raw = raw
        self._fs = getattr(opened, "fs")
        self._path: str = getattr(opened, "path")
        self._uploads = isinstance(raw, AbstractBufferedFile) and callable(getattr(raw, "discard", None))
        if self._uploads:
            # Only this writer closes it: fsspec's buffered file, finalised
            # unclosed, would otherwise upload what it holds (an empty object).
            raw._unclosable = True  # type: ignore[attr-defined]
        else:
            raw.close()
            try:
                self._fs.rm_file(self._path)
            except FileNotFoundError:
                pass  # not there yet: inside fsspec's transactions, a file is made on commit

    def leaving_on_error(self) -> bool:
        """Whether this close comes from fsspec's OpenFile (or OpenFiles)
        leaving a `with` block by an exception. fsspec's __exit__ closes its
        files the same way in either case and keeps the exception to itself,
        so it is read from that call's own arguments."""
        frame = _fsspec_caller("__exit__")
        if frame is None:
            return False
        arguments = frame.f_locals.get("args")
        return isinstance(arguments, tuple) and bool(arguments) and arguments[0] is not None

    def commit(self, container: bytes) -> None:
        if self._uploads:
            try:
                self._raw._unclosable = False  # type: ignore[attr-defined]
                self._raw.write(container)
                self._raw.close()  # the upload completes here
            except BaseException:
                self.discard()
                raise
            return
        from wexo.store_common import temporary_name

        temporary = temporary_name(self._path)
        try:
            self._fs.pipe_file(temporary, container)
            self._fs.mv(temporary, self._path)
        except BaseException:
            try:
                self._fs.rm_file(temporary)
            except Exception:  # noqa: BLE001  # the first error is the one to tell
                pass
            raise

    def discard(self) -> None:
        if self._uploads and not self._raw.closed:
            try:
                self._raw.discard()  # type: ignore[attr-defined]  # aborts a multipart upload begun meanwhile
            finally:
                self._raw.closed = True  # type: ignore[misc]  # its close would upload what it holds


# From ContainerWriter.close to fsspec's __exit__: OpenFile.close between them
# (a text layer's close is C code and adds no frame), with room to spare.
_FRAMES_TO_EXIT = 6


def _fsspec_caller(method: str) -> "FrameType | None":
    """The frame of fsspec's `method` (__enter__ or __exit__) among the callers
    of the function that asks, if it is within _FRAMES_TO_EXIT of it."""
    frame: "FrameType | None" = sys._getframe(3)  # past this function, the asker and the asker's caller
    for _ in range(_FRAMES_TO_EXIT):
        if frame is None:
            return None
        code = frame.f_code
        if code.co_name == method and "fsspec" in code.co_filename:
            return frame
        frame = frame.f_back
    return None


def _opened_by_fsspec() -> object | None:
    """The fsspec OpenFile whose __enter__ called this compression, if one did."""
    frame = _fsspec_caller("__enter__")
    opened = frame.f_locals.get("self") if frame is not None else None
    return opened if hasattr(opened, "fs") and hasattr(opened, "path") else None


def open_wexo(infile: IO[bytes], mode: str = "rb", *, comp_type: int = DEFAULT_COMP_TYPE) -> io.BufferedIOBase:
    """fsspec's compression callback: wrap the file `infile`, opened in `mode`."""
    if "r" in mode:
        container = infile.read()
        content = wexo_engine.decode(container if type(container) is bytes else bytes(container))
        del container  # before the content is handed out, so that only it stays
        return _ContentReader(content)
    if "w" in mode or "x" in mode:
        # fsspec.open's OpenFile knows the file system and path; a file that
        # a file system's own open() made (fs.open(..., compression="wexo"))
        # knows them itself on local files, memory and object stores.
        opened = _opened_by_fsspec()
        if opened is None and hasattr(infile, "fs") and isinstance(getattr(infile, "path", None), str):
            opened = infile
        return ContainerWriter(infile, comp_type, _Placement(infile, opened) if opened is not None else None)
    raise ValueError(f"a wexo file is read or written whole: mode {mode!r} is not supported")


def register() -> None:
    """Register the compression with fsspec (which this imports); doing it again
    changes nothing."""
    from fsspec.compression import register_compression  # type: ignore[import-untyped]

    # force: a second registration, or another package's earlier one under our
    # name, is replaced rather than refused.
    register_compression(COMPRESSION_NAME, open_wexo, EXTENSION, force=True)

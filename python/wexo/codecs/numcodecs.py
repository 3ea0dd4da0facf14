"""The numcodecs codec "wexo": one WEXO container per buffer.

numcodecs finds it by its id through the `numcodecs.codecs` entry point, so
`numcodecs.get_codec({"id": "wexo"})` works without importing this module, and
so does a Zarr format 2 array whose compressor it is.

Copies of the content, besides the module's own work:
- `encode`: none for `bytes`; one (into a new `bytes`) for any other buffer;
- `decode`: none of the container when it is `bytes` or a view of the whole of
  a `bytes` object (what stores hand over), else one; none of the result, which
  is the module's new `bytes`;
- `decode` with `out`: one more, from that `bytes` into `out`.
"""
import sys
if sys.version_info >= (3, 12):
    from collections.abc import Buffer
else:  # CPython 3.11 has no Buffer protocol to annotate with
    from typing import Any as Buffer

import numcodecs.abc  # type: ignore[import-untyped]  # numcodecs has no type information
import wexo_engine

from wexo.codecs._buffers import as_bytes, fill, writable_flat_bytes
from wexo.codecs._comp_type import DEFAULT_COMP_TYPE, checked_comp_type

__all__ = ["Wexo"]


class Wexo(numcodecs.abc.Codec):  # type: ignore[misc]  # a class of an untyped package
    """WEXO containers: the content stored raw (`comp_type=0`) or as one LZ4
    block (1: fast, 2: high compression, the default), with its CRC-32, which
    every decode checks.

    `encode` takes any C- or Fortran-contiguous buffer (bytes, bytearray,
    memoryview, a numpy array of any dtype but object), in memory order; any
    other layout raises `ValueError`. `decode(buf, out=None)` returns the content
    as `bytes`, or fills `out` (a writable contiguous buffer of exactly the
    content's size) and returns it. A damaged container raises the module's own
    exception (`wexo_engine.CrcMismatchError` and the rest).
    """

    codec_id = "wexo"

    def __init__(self, comp_type: int = DEFAULT_COMP_TYPE) -> None:
        self.comp_type = checked_comp_type(comp_type)

    def encode(self, buf: Buffer) -> bytes:
        return wexo_engine.encode(as_bytes(buf), self.comp_type)

    def decode(self, buf: Buffer, out: Buffer | None = None) -> Buffer:
        if out is None:
            return wexo_engine.decode(as_bytes(buf))
        # out is checked before decoding, its size after: either way nothing is
        # written to it unless the whole content fits exactly.
        target = writable_flat_bytes(out)
        fill(target, wexo_engine.decode(as_bytes(buf)))
        return out

"""The numcodecs codec "wexo": one WEXO container per buffer.

numcodecs finds it by its id through the `numcodecs.codecs` entry point, so
`numcodecs.get_codec({"id": "wexo"})` works without importing this module, and
so does a Zarr format 2 array whose compressor it is.

Copies of the content, besides the codec's own work:
- `encode`: none: the package's native module reads any contiguous buffer
  where it lies;
- `decode` with `out`: none: the content is decoded straight into `out`;
- `decode` without `out`: none of the container when it is `bytes` or a view
  of the whole of a `bytes` object (what stores hand over), else one into a
  `bytes`; none of the result, which is the module's new `bytes`.
"""
import sys
if sys.version_info >= (3, 12):
    from collections.abc import Buffer
else:  # CPython 3.11 has no Buffer protocol to annotate with
    from typing import Any as Buffer

import numcodecs.abc  # type: ignore[import-untyped]  # numcodecs has no type information
import wexo_engine

from wexo import _native, footer
from wexo.codecs._buffers import as_bytes, flat_bytes, writable_flat_bytes
from wexo.codecs._comp_type import DEFAULT_COMP_TYPE, checked_comp_type

__all__ = ["Wexo"]

# The most content one container holds, by type: liblz4 compresses at most
# 0x7E000000 bytes in one block, and a stored container's footer gives the
# content's size in 32 bits.
_LARGEST_CONTENT = {wexo_engine.COMP_NONE: 0xFFFFFFFF, wexo_engine.COMP_LZ4: 0x7E000000,
                    wexo_engine.COMP_LZ4_HC: 0x7E000000}


class Wexo(numcodecs.abc.Codec):  # type: ignore[misc]  # a class of an untyped package
    """WEXO containers: the content stored raw (`comp_type=0`) or as one LZ4
    block (1: fast, 2: high compression, the default), with its CRC-32, which
    every decode checks.

    `encode` takes any C- or Fortran-contiguous buffer (bytes, bytearray,
    memoryview, a numpy array of any dtype but object), in memory order; any
    other layout raises `ValueError`. `decode(buf, out=None)` returns the content
    as `bytes`, or decodes it into `out` (a writable contiguous buffer of exactly
    the content's size) and returns it; a damaged container leaves `out` as it
    was (only one made to pass its CRC and still fail may leave part of its
    output there). A damaged container raises the module's own exception
    (`wexo_engine.CrcMismatchError` and the rest).

    `max_buffer_size`, as in numcodecs' own codecs: `encode` refuses a buffer
    larger than it, and `decode` a container larger than an encode of that
    much can make, with `ValueError` before any work. It starts at the most
    one container of the codec's type holds.
    """

    codec_id = "wexo"

    def __init__(self, comp_type: int = DEFAULT_COMP_TYPE) -> None:
        self.comp_type = checked_comp_type(comp_type)
        # Not configuration (get_config takes the public attributes), as in
        # numcodecs' own codecs, where it is the class's.
        self._max_buffer_size = _LARGEST_CONTENT[self.comp_type]

    @property
    def max_buffer_size(self) -> int:
        return self._max_buffer_size

    @max_buffer_size.setter
    def max_buffer_size(self, value: int) -> None:
        self._max_buffer_size = value

    def _refuse_larger(self, nbytes: int, limit: int, what: str) -> None:
        if nbytes > limit:
            raise ValueError(f"{what} of {nbytes} bytes is larger than this codec's max_buffer_size allows "
                             f"({limit} bytes)")

    def encode(self, buf: Buffer) -> bytes:
        content = flat_bytes(buf)
        self._refuse_larger(content.nbytes, self.max_buffer_size, "a buffer")
        return _native.encode(content, self.comp_type)

    def decode(self, buf: Buffer, out: Buffer | None = None) -> Buffer:
        container = buf if isinstance(buf, bytes) else flat_bytes(buf)
        self._refuse_larger(len(container) if isinstance(container, bytes) else container.nbytes,
                            footer.largest_container(self.max_buffer_size, self.comp_type), "a container")
        if out is None:
            return wexo_engine.decode(as_bytes(container))
        _native.decode_into(container, writable_flat_bytes(out))
        return out

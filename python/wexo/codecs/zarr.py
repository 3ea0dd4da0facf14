"""The Zarr format 3 codec "wexo.wexo": each chunk's bytes as one WEXO container.

Zarr finds it by the name in an array's metadata through the `zarr.codecs` entry
point; the name carries the package's prefix, as Zarr asks of codecs that are
not its own. The metadata reads
`{"name": "wexo.wexo", "configuration": {"comp_type": 2}}`.

Chunks are encoded and decoded on Zarr's worker threads (`asyncio.to_thread`),
as numcodecs' own wrappers run, and the module lets the interpreter go while it
works on a large chunk, so the threads run on several cores. Zarr's synchronous
paths (shards) call `_encode_sync` and `_decode_sync` directly.

Copies: encode copies nothing: the package's native module reads the chunk's
memory where it lies. Decode copies nothing when the store handed the chunk
over as `bytes` (local, memory and fsspec stores do), else the container once:
Zarr hands a bytes-to-bytes codec no buffer to decode into, and the content's
storage is left to the module, which makes it only for a sound container.
"""
import asyncio
from dataclasses import dataclass
from typing import Self

import wexo_engine
from zarr.abc.codec import BytesBytesCodec
from zarr.core.array_spec import ArraySpec
from zarr.core.buffer import Buffer
from zarr.core.common import JSON, parse_named_configuration

from wexo import _native
from wexo.codecs._buffers import as_bytes
from wexo.codecs._comp_type import DEFAULT_COMP_TYPE, checked_comp_type

__all__ = ["CODEC_NAME", "WexoCodec"]

CODEC_NAME = "wexo.wexo"


@dataclass(frozen=True)
class WexoCodec(BytesBytesCodec):
    """WEXO containers for Zarr format 3 chunks: raw (`comp_type=0`) or one LZ4
    block (1: fast, 2: high compression, the default), each with its CRC-32,
    which every read checks: a damaged chunk raises
    `wexo_engine.CrcMismatchError` (or another `wexo_engine.WexoError`)."""

    is_fixed_size = False

    comp_type: int = DEFAULT_COMP_TYPE

    def __init__(self, *, comp_type: int = DEFAULT_COMP_TYPE) -> None:
        object.__setattr__(self, "comp_type", checked_comp_type(comp_type))

    @classmethod
    def from_dict(cls, data: dict[str, JSON]) -> Self:
        _, configuration = parse_named_configuration(data, CODEC_NAME, require_configuration=False)
        return cls(**(configuration or {}))  # type: ignore[arg-type]  # checked_comp_type checks it

    def to_dict(self) -> dict[str, JSON]:
        return {"name": CODEC_NAME, "configuration": {"comp_type": self.comp_type}}

    def _decode_sync(self, chunk_bytes: Buffer, chunk_spec: ArraySpec) -> Buffer:
        content = wexo_engine.decode(as_bytes(chunk_bytes.as_numpy_array()))
        return chunk_spec.prototype.buffer.from_bytes(content)

    def _encode_sync(self, chunk_bytes: Buffer, chunk_spec: ArraySpec) -> Buffer | None:
        container = _native.encode(chunk_bytes.as_numpy_array(), self.comp_type)
        return chunk_spec.prototype.buffer.from_bytes(container)

    async def _decode_single(self, chunk_bytes: Buffer, chunk_spec: ArraySpec) -> Buffer:
        return await asyncio.to_thread(self._decode_sync, chunk_bytes, chunk_spec)

    async def _encode_single(self, chunk_bytes: Buffer, chunk_spec: ArraySpec) -> Buffer | None:
        return await asyncio.to_thread(self._encode_sync, chunk_bytes, chunk_spec)

    def compute_encoded_size(self, input_byte_length: int, chunk_spec: ArraySpec) -> int:
        # Compressed sizes depend on the content.
        raise NotImplementedError

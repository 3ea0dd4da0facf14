"""The glue: a container written and read with the standard library and
python3-lz4, as a Python user would without the module. Writing it is the
tests' reference container, imported from there; reading it checks every
field, as a user's reader must."""
import functools
import os
import sys
import zlib

from harness import REPO

sys.path.append(os.path.join(REPO, "tests", "python"))
import lz4.block as lz4_block  # noqa: E402
from containers import FOOTER  # noqa: E402
from reference import encode as glue_encode  # noqa: E402,F401

MAGIC = b"WEXO"


def lz4_compress_mode(comp_type):
    """lz4.block.compress as the given LZ4 type compresses."""
    if comp_type == 1:
        return functools.partial(lz4_block.compress, mode="default", store_size=False)
    return functools.partial(lz4_block.compress, mode="high_compression", compression=9, store_size=False)


def glue_decode(blob):
    stored = len(blob) - FOOTER.size
    if stored < 0:
        raise ValueError(f"File too small ({len(blob)} bytes)")
    original, payload_size, crc, comp_type, magic = FOOTER.unpack_from(blob, stored)
    if magic != MAGIC:
        raise ValueError("bad magic")
    if payload_size != stored:
        raise ValueError("payload size mismatch")
    payload = memoryview(blob)[:stored]
    if zlib.crc32(payload) != crc:
        raise ValueError("CRC mismatch")
    if comp_type == 0:
        if original != stored:
            raise ValueError("decompressed size mismatch")
        return blob[:stored]
    if comp_type in (1, 2):
        content = lz4_block.decompress(payload, uncompressed_size=original)
        if len(content) != original:
            raise ValueError("decompressed size mismatch")
        return content
    raise ValueError(f"unknown compression type {comp_type}")

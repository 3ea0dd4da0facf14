"""The container written by hand from the standard library and python3-lz4:
what a user would do without the module, and the oracle for the tests that
compare with it. Those tests get it through the `reference` fixture, which
skips them where python3-lz4 is missing."""
import zlib

import lz4.block

from containers import FOOTER, container, footer_fields


def encode(data, comp_type=2):
    if comp_type == 0:
        payload = bytes(data)
    elif comp_type == 1:
        payload = lz4.block.compress(data, mode="default", store_size=False)
    elif comp_type == 2:
        payload = lz4.block.compress(data, mode="high_compression", compression=9, store_size=False)
    else:
        raise ValueError(comp_type)
    return container(payload, len(data), comp_type)


def decode(blob):
    original, stored, crc, comp_type, magic = footer_fields(blob)
    payload = blob[: len(blob) - FOOTER.size]
    assert magic == b"WEXO" and stored == len(payload) and zlib.crc32(payload) == crc
    if comp_type == 0:
        return payload
    return lz4.block.decompress(payload, uncompressed_size=original)

"""The container written by hand from the standard library and python3-lz4:
what a user would do without the module, and the oracle for the tests."""
import struct
import zlib

import lz4.block

FOOTER = struct.Struct("<IIII4s")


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


def footer(original, stored, crc, comp_type, magic=b"WEXO"):
    """A footer with exactly these fields, right or not."""
    return FOOTER.pack(original, stored, crc, comp_type, magic)


def container(payload, original_size, comp_type):
    """`payload` with a footer whose sizes and CRC are right for it."""
    return payload + footer(original_size, len(payload), zlib.crc32(payload), comp_type)


def decode(blob):
    original, stored, crc, comp_type, magic = FOOTER.unpack_from(blob, len(blob) - FOOTER.size)
    payload = blob[: len(blob) - FOOTER.size]
    assert magic == b"WEXO" and stored == len(payload) and zlib.crc32(payload) == crc
    if comp_type == 0:
        return payload
    return lz4.block.decompress(payload, uncompressed_size=original)

"""What a container's last 20 bytes say, read without decoding the container.

The footer's checks that need no payload (length, magic, stored size) are made
here in the module's order, and a failure is reported as the exception the
module's `decode` would raise for the whole file, with the same message.
"""
from __future__ import annotations

import struct

FOOTER_SIZE = 20
MAGIC = b"WEXO"
TYPE_NAMES = {0: "none", 1: "lz4", 2: "hc"}
_LAYOUT = struct.Struct("<4I4s")


class Footer:
    __slots__ = ("comp_type", "length", "original", "crc32")

    def __init__(self, comp_type: int, length: int, original: int, crc32: int) -> None:
        self.comp_type = comp_type
        self.length = length  # the container's, footer included
        self.original = original
        self.crc32 = crc32

    @property
    def type_name(self) -> str:
        name = TYPE_NAMES.get(self.comp_type)
        return name if name is not None else f"unknown({self.comp_type})"

    @property
    def ratio(self) -> float | None:
        """Original size over the container's: how many times smaller the file became."""
        return self.original / self.length if self.length else None


def largest_container(content: int, comp_type: int) -> int:
    """The longest container an encode of `content` bytes can make: the content
    as it is for a stored one, else liblz4's bound for one block of that size,
    and the footer."""
    content = max(content, 0)
    if comp_type == 0:
        return content + FOOTER_SIZE
    return content + content // 255 + 16 + FOOTER_SIZE


def parse(length: int, tail: bytes) -> Footer:
    """`tail` holds the last min(length, 20) bytes of a file of `length` bytes.
    Raises TooSmallError, BadMagicError or SizeMismatchError as decoding the
    whole file would."""
    # The module is looked up only for a failure: an import statement costs a
    # few hundred nanoseconds even when the module is loaded, a twentieth of what
    # `info` spends on a small container.
    if length < FOOTER_SIZE or tail[16:] != MAGIC:
        import wexo_engine

        # These two checks come first in the module and look at nothing but
        # the bytes held here: the module itself raises the exact error.
        wexo_engine.decode(tail)
        raise AssertionError("decode accepted a file that cannot be a container")
    original, compressed, crc, comp_type, _ = _LAYOUT.unpack(tail)
    if compressed != length - FOOTER_SIZE:
        import wexo_engine

        raise wexo_engine.SizeMismatchError(f"Size mismatch: footer says {compressed}, got {length - FOOTER_SIZE}")
    return Footer(comp_type, length, original, crc)

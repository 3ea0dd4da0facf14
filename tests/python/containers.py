"""Containers built and read field by field with the standard library alone
(struct and zlib.crc32), right or deliberately wrong. Every interpreter has what
this needs, so the tests that only forge or inspect containers run everywhere."""
import struct
import zlib

FOOTER = struct.Struct("<IIII4s")
ORIGINAL_SIZE, COMPRESSED_SIZE, CRC, COMP_TYPE, MAGIC = range(5)


def footer(original, stored, crc, comp_type, magic=b"WEXO"):
    """A footer with exactly these fields, right or not."""
    return FOOTER.pack(original, stored, crc, comp_type, magic)


def container(payload, original_size, comp_type, *, crc=None, magic=b"WEXO"):
    """`payload` with a footer whose stored size is right for it, and whose CRC
    is too unless `crc` forges one."""
    crc = zlib.crc32(payload) if crc is None else crc
    return payload + footer(original_size, len(payload), crc, comp_type, magic)


def footer_fields(blob):
    """The five fields of the footer at the end of `blob`, in order."""
    return list(FOOTER.unpack_from(blob, len(blob) - FOOTER.size))


def with_field(blob, field, value):
    """`blob` with one footer field (ORIGINAL_SIZE ... MAGIC) replaced."""
    fields = footer_fields(blob)
    fields[field] = value
    return blob[:-FOOTER.size] + FOOTER.pack(*fields)

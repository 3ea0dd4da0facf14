"""Hostile and huge inputs: every systematic mutation of valid containers ends in
a WexoError subclass (or, when the mutation happens to keep the container valid,
in the original content), forged size claims cost no memory, and the 32-bit
limits are refused cleanly."""
import ctypes
import os

import pytest

import wexo_engine as w
from containers import (COMP_TYPE, COMPRESSED_SIZE, CRC, FOOTER, MAGIC, ORIGINAL_SIZE, footer, footer_fields,
                        with_field)

CODEC_ERRORS = (w.TooSmallError, w.BadMagicError, w.SizeMismatchError, w.CrcMismatchError,
                w.DecompressedSizeMismatchError, w.UnknownCompressionError, w.Lz4Error)

CONTENTS = {
    "empty": b"",
    "one byte": b"a",
    "text": b"hostile input, hostile input, hostile input! " * 3,
    "noise": os.urandom(64),
}
CONTAINERS = [pytest.param(content, t, w.encode(content, t), id=f"{name}-type{t}")
              for name, content in CONTENTS.items() for t in (0, 1, 2)]


def decode_outcome(blob, content):
    """Only a codec error, or (if the mutation left a valid container) the content."""
    try:
        result = w.decode(blob)
    except CODEC_ERRORS as e:
        assert type(e) in CODEC_ERRORS and len(e.args) == 1
        return type(e)
    assert result == content, "a damaged container decoded to something else"
    return None


@pytest.mark.parametrize("content, comp_type, blob", CONTAINERS)
def test_every_byte_flip_and_cut(content, comp_type, blob):
    for position in range(len(blob)):
        for mask in (0x01, 0x80, 0xFF):
            damaged = bytearray(blob)
            damaged[position] ^= mask
            decode_outcome(bytes(damaged), content)
    for cut in range(len(blob)):
        assert decode_outcome(blob[:cut], content) is not None   # the footer moved: never valid
        assert decode_outcome(blob[cut + 1:], content) is not None


SIZES = [1, 2**31 - 1, 2**31, 0x7E000000, 0x7E000001, 2**32 - 1]


@pytest.mark.parametrize("content, comp_type, blob", CONTAINERS)
def test_forged_footer_fields(content, comp_type, blob):
    payload_size = len(blob) - FOOTER.size
    for size in SIZES + [0, payload_size + 1, len(content) + 1]:
        if size != len(content):
            outcome = decode_outcome(with_field(blob, ORIGINAL_SIZE, size), content)
            assert outcome in (w.DecompressedSizeMismatchError, w.Lz4Error)
        if size != payload_size:
            assert decode_outcome(with_field(blob, COMPRESSED_SIZE, size), content) is w.SizeMismatchError
    for comp in (3, 255, 2**31, 2**32 - 1):
        assert decode_outcome(with_field(blob, COMP_TYPE, comp), content) is w.UnknownCompressionError
    crc = footer_fields(blob)[CRC]
    for forged in (crc ^ 1, crc ^ 0x80000000, 0 if crc else 1):
        assert decode_outcome(with_field(blob, CRC, forged), content) is w.CrcMismatchError
    for magic in (b"WEXo", b"OXEW", b"\0WEX", b"WEXO"[:3] + b"\xff", b"wexo"):
        assert decode_outcome(with_field(blob, MAGIC, magic), content) is w.BadMagicError


def test_lz4_types_are_interchangeable():
    # The one footer change that keeps a container valid: type 1 and 2 share a format.
    for comp_type, other in ((1, 2), (2, 1)):
        blob = w.encode(CONTENTS["text"], comp_type)
        assert w.decode(with_field(blob, COMP_TYPE, other)) == CONTENTS["text"]


def test_huge_size_claims_cost_no_memory(fresh_python):
    # A few bytes that claim the largest size an LZ4 container may have, and a
    # small block that really expands 250-fold: neither may make the decoder
    # reserve memory for the claim. The child's address space is limited to
    # 256 MiB above what it uses, so reserving a claim of 2 GiB fails there
    # even when not one page of it would be touched, and the decode raises
    # MemoryError instead of the size mismatch.
    proc = fresh_python("""
        import mmap, resource, wexo_engine as w
        from containers import container
        dense = w.encode(bytes(1 << 20), 1)[:-20]
        cases = [container(b"\\x10a", 0x7E000000, 1), container(dense, 0x7E000000, 2),
                 container(b"abc", 0xFFFFFFFF, 0), container(dense, 0x7DFFFFFF, 1)]
        # A sanitizer's allocator ends the process where malloc would fail.
        if any(name in open("/proc/self/maps").read() for name in ("libasan", "libtsan")):
            raise SystemExit("sanitized: no limit")
        with open("/proc/self/statm") as statm:
            in_use = int(statm.read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (in_use + (256 << 20), resource.RLIM_INFINITY))
        try:
            mmap.mmap(-1, 1 << 30).close()
            raise SystemExit("the limit is not enforced here (an emulator may ignore it)")
        except OSError:
            pass
        for blob in cases * 20:
            try:
                w.decode(blob)
                raise AssertionError("DecompressedSizeMismatchError not raised")
            except w.DecompressedSizeMismatchError:
                pass
        print("ok")
    """, check=False)
    said = proc.stderr.strip().splitlines()[-1:]  # after whatever a loader printed
    if proc.returncode == 1 and said and said[0].startswith(("sanitized", "the limit is not")):
        pytest.skip(said[0])
    assert proc.returncode == 0 and proc.stdout.strip() == "ok", proc.stderr


GiB = 1 << 30


def zero_bytes(size):
    """A `bytes` object of `size` zero bytes whose pages stay untouched (the
    allocator hands out fresh zeroed pages), so gigabytes cost no memory."""
    try:
        return bytes(size)
    except MemoryError:
        pytest.skip(f"no address space for {size} bytes")


def test_content_of_4_gib_is_refused():
    content = zero_bytes(4 * GiB)
    with pytest.raises(OverflowError) as info:
        w.encode(content, 0)
    assert type(info.value) is OverflowError and "4294967296" in str(info.value)
    for comp_type in (1, 2):
        with pytest.raises(w.Lz4Error) as info:
            w.encode(content, comp_type)
        assert info.value.args == ("lz4 error: Compression input too long.",)


def test_payload_of_4_gib_renders_its_size_in_full():
    blob = zero_bytes(4 * GiB + FOOTER.size)
    # The footer is written into the new object's own storage (nothing else
    # refers to it yet): building it by concatenation would touch all 4 GiB.
    as_string = ctypes.pythonapi.PyBytes_AsString
    as_string.argtypes, as_string.restype = [ctypes.py_object], ctypes.c_void_p
    ctypes.memmove(as_string(blob) + 4 * GiB, footer(0, 0, 0, 0), FOOTER.size)
    with pytest.raises(w.SizeMismatchError) as info:
        w.decode(blob)
    assert info.value.args == ("Size mismatch: footer says 0, got 4294967296",)


@pytest.mark.slow
def test_largest_stored_content_round_trips():
    # 4 GiB - 1 bytes, the most a 32-bit size field can state: about 8 GiB of
    # real memory for the container and the decoded copy.
    content = zero_bytes(4 * GiB - 1)
    blob = w.encode(content, 0)
    assert len(blob) == 4 * GiB - 1 + FOOTER.size
    assert footer_fields(blob)[:2] == [4 * GiB - 1, 4 * GiB - 1]
    assert w.decode(blob) == content

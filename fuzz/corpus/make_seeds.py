"""Writes the seed corpus of the fuzz targets (run from the project root:
python3 fuzz/corpus/make_seeds.py). The seeds are kept in the repository; this
script only documents how they were made and can remake them."""
import pathlib
import random
import struct
import zlib

import lz4.block

HERE = pathlib.Path(__file__).parent
rng = random.Random(1)

TEXT = b"the quick brown fox jumps over the lazy dog; " * 6
ZEROS = bytes(300)
NOISE = bytes(rng.randrange(256) for _ in range(200))


def footer(original, stored, crc, comp_type, magic=b"WEXO"):
    return struct.pack("<IIII4s", original, stored, crc, comp_type, magic)


def container(content, comp_type):
    if comp_type == 0:
        payload = content
    else:
        mode = "default" if comp_type == 1 else "high_compression"
        payload = lz4.block.compress(content, mode=mode, compression=9, store_size=False)
    return payload + footer(len(content), len(payload), zlib.crc32(payload), comp_type)


def with_footer(payload, original, comp_type):
    """A container whose CRC is right but whose sizes or type are forged."""
    return payload + footer(original, len(payload), zlib.crc32(payload), comp_type)


def decode_seeds():
    block = lz4.block.compress(TEXT, store_size=False)
    valid = {
        "none_empty": container(b"", 0),
        "none_abc": container(b"abc", 0),
        "none_noise": container(NOISE, 0),
        "lz4_text": container(TEXT, 1),
        "lz4_zeros": container(ZEROS, 1),
        "lz4hc_text": container(TEXT, 2),
        "lz4hc_noise": container(NOISE, 2),
    }
    lz4_text = valid["lz4_text"]
    broken = {
        "bad_magic": lz4_text[:-4] + b"WEXP",
        "truncated": lz4_text[:-7],
        "crc_mismatch": bytes([lz4_text[0] ^ 1]) + lz4_text[1:],
        "unknown_type": with_footer(b"abc", 3, 7),
        "short_block": with_footer(block, len(TEXT) + 1, 1),
        "huge_claim": with_footer(block[:8], 0x7E000000, 2),
        "negative_claim": with_footer(block, 0x80000000, 1),
        "none_size_forged": with_footer(b"abc", 4, 0),
    }
    return {**valid, **broken}


def round_trip_seeds():
    return {"text": TEXT, "zeros": ZEROS, "noise": NOISE, "mixed": TEXT[:60] + NOISE[:60] + ZEROS[:60]}


def crc32_seeds():
    # Source offset byte, four bytes of earlier CRC, two bytes of split point,
    # destination offset byte, then the data.
    seeds = {}
    for name, offset, length, dst_offset in (("aligned_64", 0, 64, 0), ("odd_offset", 5, 200, 17),
                                             ("short", 3, 7, 1), ("long", 63, 700, 40)):
        head = bytes([offset]) + rng.randbytes(4) + struct.pack(">H", length // 3) + bytes([dst_offset])
        seeds[name] = head + rng.randbytes(length)
    return seeds


for target, seeds in (("decode", decode_seeds()), ("round_trip", round_trip_seeds()), ("crc32", crc32_seeds())):
    directory = HERE / target
    directory.mkdir(exist_ok=True)
    for name, data in seeds.items():
        (directory / name).write_bytes(data)

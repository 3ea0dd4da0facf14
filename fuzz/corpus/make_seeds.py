"""Writes the seed corpus of the fuzz targets (run from the project root:
python3 fuzz/corpus/make_seeds.py). The seeds are kept in the repository; this
script only documents how they were made and can remake them."""
import pathlib
import random
import struct
import sys

import lz4.block

HERE = pathlib.Path(__file__).parent
# Valid containers from the tests' hand-written reference encoder; forged ones,
# whose CRC is right but whose sizes or type are not, from their footer builder.
sys.path.insert(0, str(HERE.parents[1] / "tests" / "python"))
from containers import container  # noqa: E402
from reference import encode  # noqa: E402

rng = random.Random(1)

TEXT = b"the quick brown fox jumps over the lazy dog; " * 6
ZEROS = bytes(300)
NOISE = bytes(rng.randrange(256) for _ in range(200))


def mostly_noise():
    """18,000 random bytes with a 12-byte repeat every 3,001: its high-compression
    block is long literal runs with a match between them, the kind the decoder
    takes in one pass from 16 KiB of content on."""
    noise = bytearray(random.Random(2).randbytes(18_000))
    for at in range(3001, len(noise) - 12, 3001):
        noise[at:at + 12] = noise[at - 2000:at - 1988]
    return bytes(noise)


def decode_seeds():
    block = lz4.block.compress(TEXT, store_size=False)
    valid = {
        "none_empty": encode(b"", 0),
        "none_abc": encode(b"abc", 0),
        "none_noise": encode(NOISE, 0),
        "lz4_text": encode(TEXT, 1),
        "lz4_zeros": encode(ZEROS, 1),
        "lz4hc_text": encode(TEXT, 2),
        "lz4hc_noise": encode(NOISE, 2),
        "lz4hc_mostly_noise": encode(mostly_noise(), 2),
    }
    lz4_text = valid["lz4_text"]
    broken = {
        "bad_magic": lz4_text[:-4] + b"WEXP",
        "truncated": lz4_text[:-7],
        "crc_mismatch": bytes([lz4_text[0] ^ 1]) + lz4_text[1:],
        "unknown_type": container(b"abc", 3, 7),
        "short_block": container(block, len(TEXT) + 1, 1),
        "huge_claim": container(block[:8], 0x7E000000, 2),
        "negative_claim": container(block, 0x80000000, 1),
        "none_size_forged": container(b"abc", 4, 0),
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


def decode_into_seeds():
    # The steering byte (the window of the pieces, the sizes of the storage
    # tried), then a container: the decode seeds with a small and a large window.
    seeds = {}
    for name, blob in decode_seeds().items():
        seeds[name + "_window_4"] = bytes([3]) + blob
        seeds[name + "_window_64k"] = bytes([143]) + blob
    return seeds


for target, seeds in (("decode", decode_seeds()), ("decode_into", decode_into_seeds()),
                      ("round_trip", round_trip_seeds()), ("crc32", crc32_seeds())):
    directory = HERE / target
    directory.mkdir(exist_ok=True)
    for name, data in seeds.items():
        (directory / name).write_bytes(data)

"""What a damaged chunk reads as: every byte of a stored chunk flipped in turn
(its lowest bit), then decoded, through numcodecs' LZ4 and through our codec.

    python bitflips.py

The chunk: 64 KiB of a float32 field (the benchmark's, codec_child.field). Each
outcome is counted: an exception (by type), the original data (the flip hit a
byte that decoding ignores), or wrong data returned without an error. The
counts are in docs/codecs.md.
"""
import collections

import numcodecs
import numpy as np

from codec_child import field
from wexo.codecs.numcodecs import Wexo


def outcomes(codec, chunk):
    stored = bytes(codec.encode(chunk))
    counts = collections.Counter()
    for index in range(len(stored)):
        damaged = bytearray(stored)
        damaged[index] ^= 0x01
        try:
            read = np.frombuffer(codec.decode(bytes(damaged)), dtype=chunk.dtype)
        except Exception as error:  # noqa: BLE001  # what each codec raises is the point
            counts[type(error).__name__] += 1
            continue
        counts["original data" if np.array_equal(read, chunk) else "WRONG DATA, no error"] += 1
    return len(stored), counts


def main():
    chunk = field(64 * 1024)
    for name, codec in (("numcodecs LZ4", numcodecs.LZ4()), ("wexo, comp_type=1", Wexo(1)),
                        ("wexo, comp_type=2", Wexo(2))):
        size, counts = outcomes(codec, chunk)
        print(f"{name}: {size} stored bytes, one flip each")
        for outcome, count in counts.most_common():
            print(f"  {count:6d} {outcome}")


if __name__ == "__main__":
    main()

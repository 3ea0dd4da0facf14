"""encode and decode from Python against the glue and against the limits: a
plain copy (bytes(bytearray)), lz4.block.compress or lz4.block.decompress
alone; and, for the large inputs, zlib's and ISA-L's CRC-32 beside the copy."""
import functools
import gc
import statistics
import sys
import zlib

from isal.isal_zlib import crc32 as isal_crc32

from corpora import CORPUS_SIZE, types_of
from glue import FOOTER, glue_decode, glue_encode, lz4_block, lz4_compress_mode
from goals import Goal
from harness import MiB, TYPE_NAMES, Contender, Group, measure, size_label

COPY_GOAL_SIZES = (64 * 1024, 8 * MiB, CORPUS_SIZE)
LARGE = ("text", "random", "zeros")
# This section's cells: every contender in this one process (sections/fresh.py
# has the fresh-process ones, whose contenders bear some of the same names).
IN_PROCESS = {"section": "python"}

GOALS = [
    Goal("decode COMP_NONE 16 MiB vs plain copy",
         {**IN_PROCESS, "op": "decode", "type": "NONE", "corpus": LARGE}, "ours", "copy", ">= 0.7"),
    Goal("decode COMP_NONE 16 MiB vs glue",
         {**IN_PROCESS, "op": "decode", "type": "NONE", "corpus": LARGE}, "ours", "glue", ">= 2"),
    # A COMP_NONE call is one pass over the bytes (copied and checksummed at once):
    # it should run at nearly the speed of the copy alone, in cache and beyond it.
    *(Goal(f"{op} COMP_NONE vs bytes(bytearray) at 64 KiB, 8 MiB and 16 MiB",
           {**IN_PROCESS, "op": op, "type": "NONE", "size": COPY_GOAL_SIZES}, "ours", "copy", ">= 0.9", by="size")
      for op in ("decode", "encode")),
    Goal("decode LZ4 payloads vs lz4.block.decompress alone",
         {**IN_PROCESS, "op": "decode", "type": ("LZ4", "LZ4_HC")}, "ours", "lz4 decompress", ">= 0.9"),
    *(Goal(f"encode {t} vs lz4.block.compress alone (same mode)",
           {**IN_PROCESS, "op": "encode", "type": t}, "ours", "lz4 compress", ">= 0.95")
      for t in ("LZ4", "LZ4_HC")),
    *(Goal(f"{op}: every type and corpus vs glue", {**IN_PROCESS, "op": op}, "ours", "glue", ">= 1", misses=True)
      for op in ("encode", "decode")),
    # zlib.crc32 against ours: how many zlib.crc32(b"abc") calls one decode costs.
    Goal('decode "abc" container: cost in zlib.crc32(b"abc") calls',
         {**IN_PROCESS, "corpus": "abc", "type": "NONE", "op": "decode"}, "zlib.crc32", "ours", "<= 2", detail=True),
    Goal('decode "abc" container vs glue',
         {**IN_PROCESS, "corpus": "abc", "type": "NONE", "op": "decode"}, "ours", "glue", ">= 3", detail=True),
]


def group(corpus, size, comp_type, op, contenders, limit_name=None):
    labels = {"section": "python", "corpus": corpus, "size": size, "op": op}
    if comp_type is not None:
        labels["type"] = TYPE_NAMES[comp_type]
    return Group(labels, size, contenders, limit_name)


def build_groups(wexo, inputs):
    groups = []
    # The copy limits only read their source: one per size is enough.
    blank = functools.cache(bytearray)
    for corpus, content in inputs:
        n = len(content)
        for comp_type in types_of(corpus):
            blob = wexo.encode(content, comp_type)
            payload = blob[:-FOOTER.size]
            if comp_type == 0:
                enc_limit = Contender("copy", bytes, blank(len(blob)))
                dec_limit = Contender("copy", bytes, blank(n))
            else:
                enc_limit = Contender("lz4 compress", lz4_compress_mode(comp_type), content)
                dec_limit = Contender("lz4 decompress",
                                      functools.partial(lz4_block.decompress, uncompressed_size=n), payload)
            groups.append(group(corpus, n, comp_type, "encode", [
                Contender("ours", wexo.encode, content, comp_type),
                Contender("glue", glue_encode, content, comp_type),
                enc_limit], enc_limit.name))
            decode_contenders = [Contender("ours", wexo.decode, blob), Contender("glue", glue_decode, blob), dec_limit]
            if comp_type == 0 and corpus == "abc":
                decode_contenders.append(Contender("zlib.crc32", zlib.crc32, content))
            groups.append(group(corpus, n, comp_type, "decode", decode_contenders, dec_limit.name))
        if n >= 64 * 1024:
            groups.append(group(corpus, n, None, "crc32", [
                Contender("zlib.crc32", zlib.crc32, content),
                Contender("isal crc32", isal_crc32, content),
                Contender("copy", bytes, blank(n))]))
    return groups


def verify(wexo, inputs):
    """Every contender must produce the same containers and contents, or its speed means nothing."""
    for corpus, content in inputs:
        for comp_type in types_of(corpus):
            ours = wexo.encode(content, comp_type)
            glue = glue_encode(content, comp_type)
            if ours != glue:
                print(f"note: {corpus} {TYPE_NAMES[comp_type]}: our container differs from the glue's "
                      f"({len(ours)} vs {len(glue)} bytes)")
            for blob in (ours, glue):
                if wexo.decode(blob) != content or glue_decode(blob) != content:
                    sys.exit(f"{corpus} {TYPE_NAMES[comp_type]}: round trip FAILED")


def run(context):
    verify(context.wexo, context.inputs)
    gc_was_enabled = gc.isenabled()
    gc.disable()
    try:
        groups = build_groups(context.wexo, context.inputs)
        print(f"timing {len(groups)} comparisons, {context.rounds} rounds ...", file=sys.stderr, flush=True)
        measure(groups, context.rounds, context.target_ns, progress=True)
    finally:
        if gc_was_enabled:
            gc.enable()
    return groups


def copy_speed(groups):
    """MB/s of bytes(bytearray) of CORPUS_SIZE bytes, the memory speed of this run: the median over
    every round of every COMP_NONE decode cell of that size (each times that same copy as its limit)."""
    times = [t for g in groups if g.labels["op"] == "decode" and g.labels.get("type") == "NONE"
             and g.size == CORPUS_SIZE for t in g.contenders["copy"].per_call_ns]
    return CORPUS_SIZE * 1e3 / statistics.median(times) if times else None


def goal_note(groups):
    speed = copy_speed(groups)
    return f"bytes(bytearray) of {size_label(CORPUS_SIZE)}: {speed:,.0f} MB/s" if speed else "copy not timed"


def report(groups):
    print()
    print("Throughput in MB/s of content (median of the rounds); ratios are medians of per-round ratios,")
    print("> 1 means ours is faster. Spread: (max - min) / median of our per-call times.")
    print(f"Memory speed of this run: {goal_note(groups)}.")
    header = (f"{'corpus':<9} {'size':>9} {'type':<6} {'op':<6} | {'ours':>9} {'glue':>9} {'limit':>9}"
              f" {'(limit is)':<15}| {'ours/glue':>9} {'ours/limit':>10} {'spread':>6}")
    print(header)
    print("-" * len(header))
    for g in groups:
        if g.labels["op"] == "crc32":
            continue
        print(f"{g.labels['corpus']:<9} {size_label(g.size):>9} {g.labels['type']:<6} {g.labels['op']:<6} | "
              f"{g.throughput('ours'):>9,.0f} {g.throughput('glue'):>9,.0f} {g.throughput(g.limit_name):>9,.0f}"
              f" {g.limit_name:<15}| {g.ratio('ours', 'glue'):>9.2f} {g.ratio('ours', g.limit_name):>10.2f}"
              f" {g.spread('ours'):>6.0%}")

    print()
    print("Checksum and copy in Python (MB/s): what a decode of COMP_NONE is made of")
    print(f"{'corpus':<9} {'size':>9} | {'zlib.crc32':>10} {'isal crc32':>10} {'copy':>9} | {'isal/zlib':>9}")
    for g in groups:
        if g.labels["op"] != "crc32":
            continue
        print(f"{g.labels['corpus']:<9} {size_label(g.size):>9} | {g.throughput('zlib.crc32'):>10,.0f} "
              f"{g.throughput('isal crc32'):>10,.0f} {g.throughput('copy'):>9,.0f} | "
              f"{g.ratio('isal crc32', 'zlib.crc32'):>9.2f}")

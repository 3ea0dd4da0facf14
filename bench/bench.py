"""Throughput of wexo_engine against the code a Python user would write by hand
(the glue: struct, zlib.crc32 and python3-lz4) and against the limits of the
work itself (a plain copy, liblz4 alone, ISA-L's CRC-32).

    python bench.py [--quick] [--png PATH] [--crc-json PATH]

Every cell is timed in rounds: within one round every contender of a comparison
runs right after the others, in an order that rotates from round to round, so
that a machine that gets busier or quieter moves all of them together. A ratio
is the median over the rounds of the ratios of that round; a throughput is the
median over the rounds. Small inputs are timed in batches of calls driven by a
C loop (map into a zero-length deque), so the harness adds a few nanoseconds.

The memory goal runs in a fresh interpreter (this script with --memory-child)
so that no buffer of the timing runs hides the decoder's peak. The import goal
starts fresh interpreters too, alternating `import zlib` and `import wexo_engine`,
and reads what -X importtime reports for each.
"""
import argparse
import collections
import functools
import gc
import itertools
import json
import os
import platform
import random
import resource
import statistics
import struct
import subprocess
import sys
import sysconfig
import tempfile
import time
import zlib

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD_DIR = os.path.join(REPO, "build", "bench")
MODULE_DIR = os.path.join(BUILD_DIR, "python")

MiB = 1 << 20
CORPUS_SIZE = 16 * MiB
MEMORY_CONTENT_SIZE = 256 * MiB
COPY_GOAL_SIZES = (64 * 1024, 8 * MiB, CORPUS_SIZE)
FOOTER = struct.Struct("<IIII4s")
MAGIC = b"WEXO"
TYPE_NAMES = {0: "NONE", 1: "LZ4", 2: "LZ4_HC"}
# Corpora timed for COMP_NONE only: they are there for the copy goal's 8 MiB,
# and LZ4 of them would only repeat the 16 MiB text's figures.
NONE_ONLY = {"text 8M"}


def types_of(corpus):
    return (0,) if corpus in NONE_ONLY else (0, 1, 2)


# ---------------------------------------------------------------------------
# The glue: a container built and read with the standard library and python3-lz4.

def import_peers():
    global lz4_block, isal_crc32
    import lz4.block as lz4_block
    from isal.isal_zlib import crc32 as isal_crc32


def lz4_compress_mode(comp_type):
    if comp_type == 1:
        return functools.partial(lz4_block.compress, mode="default", store_size=False)
    return functools.partial(lz4_block.compress, mode="high_compression", compression=9, store_size=False)


# The glue's encoder is the tests' hand-written reference container.
sys.path.insert(0, os.path.join(REPO, "tests", "python"))
from reference import encode as glue_encode  # noqa: E402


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


# ---------------------------------------------------------------------------
# Inputs.

def stdlib_text(size):
    """The standard library's .py files, concatenated in path order, repeated to `size`."""
    root = sysconfig.get_paths()["stdlib"]
    parts, total = [], 0
    for directory, subdirs, files in os.walk(root):
        subdirs[:] = sorted(d for d in subdirs if d not in ("site-packages", "dist-packages", "__pycache__"))
        for name in sorted(files):
            if name.endswith(".py"):
                with open(os.path.join(directory, name), "rb") as f:
                    chunk = f.read()
                parts.append(chunk)
                total += len(chunk)
                if total >= size:
                    return b"".join(parts)[:size]
    text = b"".join(parts)
    return (text * (size // max(len(text), 1) + 1))[:size]


def corpora():
    """(name, content) pairs: the three small containers, then the large inputs."""
    # The binary is the file the example script round-trips by default; the
    # script imports the module, so it is imported once the module is on the path.
    sys.path.append(os.path.join(REPO, "examples"))
    import roundtrip

    text = stdlib_text(CORPUS_SIZE)
    with open(roundtrip.default_file(), "rb") as f:
        binary = f.read()
    return [
        ("abc", b"abc"),
        ("text 1K", text[:1024]),
        ("text 64K", text[:64 * 1024]),
        ("text 8M", text[:8 * MiB]),
        ("binary", binary),
        ("text", text),
        ("random", random.Random(0x5745584F).randbytes(CORPUS_SIZE)),
        ("zeros", bytes(CORPUS_SIZE)),
    ]


def size_label(n):
    if n >= MiB:
        return f"{n / MiB:.1f} MiB"
    if n >= 1024:
        return f"{n / 1024:.0f} KiB"
    return f"{n} B"


# ---------------------------------------------------------------------------
# Timing.

class Contender:
    """One function timed on fixed arguments, in batches of `batch` calls."""

    def __init__(self, name, function, *args):
        self.name = name
        self.function = function
        self.args = args
        self.batch = 1
        self.per_call_ns = []  # one value per round

    def time_batch(self, calls):
        iterables = [itertools.repeat(a, calls) for a in self.args]
        consume = collections.deque(maxlen=0).extend
        calls_of = map(self.function, *iterables)
        start = time.perf_counter_ns()
        consume(calls_of)
        return time.perf_counter_ns() - start

    def calibrate(self, target_ns):
        self.time_batch(1)  # warm caches and allocator
        calls = 1
        while True:
            elapsed = self.time_batch(calls)
            if elapsed >= target_ns / 4 or calls >= 1 << 24:
                break
            calls *= 4
        per_call = max(elapsed / calls, 1.0)
        self.batch = max(1, int(target_ns / per_call))

    def run(self):
        self.per_call_ns.append(self.time_batch(self.batch) / self.batch)


class Group:
    """Contenders compared with each other on one corpus, type and operation."""

    def __init__(self, corpus, size, comp_type, op, contenders, limit_name=None):
        self.corpus = corpus
        self.size = size  # bytes of content, the unit of every throughput
        self.comp_type = comp_type
        self.op = op
        self.contenders = {c.name: c for c in contenders}
        self.limit_name = limit_name

    def run_round(self, round_index):
        names = list(self.contenders)
        shift = round_index % len(names)
        for name in names[shift:] + names[:shift]:
            self.contenders[name].run()

    def throughput(self, name):
        """Median MB/s of content over the rounds."""
        times = self.contenders[name].per_call_ns
        return statistics.median(self.size * 1e3 / t for t in times)

    def ratio(self, faster, slower):
        """Median over the rounds of how many times faster `faster` is than `slower`."""
        a = self.contenders[faster].per_call_ns
        b = self.contenders[slower].per_call_ns
        return statistics.median(y / x for x, y in zip(a, b))

    def spread(self, name):
        times = self.contenders[name].per_call_ns
        if len(times) < 2:
            return 0.0
        return (max(times) - min(times)) / statistics.median(times)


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
                enc_limit_name = dec_limit_name = "copy"
            else:
                enc_limit = Contender("lz4 compress", lz4_compress_mode(comp_type), content)
                dec_limit = Contender("lz4 decompress",
                                      functools.partial(lz4_block.decompress, uncompressed_size=n), payload)
                enc_limit_name, dec_limit_name = "lz4 compress", "lz4 decompress"
            groups.append(Group(corpus, n, comp_type, "encode", [
                Contender("ours", wexo.encode, content, comp_type),
                Contender("glue", glue_encode, content, comp_type),
                enc_limit], enc_limit_name))
            decode_contenders = [Contender("ours", wexo.decode, blob), Contender("glue", glue_decode, blob), dec_limit]
            if comp_type == 0 and corpus == "abc":
                decode_contenders.append(Contender("zlib.crc32", zlib.crc32, content))
            groups.append(Group(corpus, n, comp_type, "decode", decode_contenders, dec_limit_name))
        if n >= 64 * 1024:
            groups.append(Group(corpus, n, None, "crc32", [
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


def measure(groups, rounds, target_ns, progress):
    for g in groups:
        for c in g.contenders.values():
            c.calibrate(target_ns)
    for r in range(rounds):
        for g in groups:
            g.run_round(r)
        if progress:
            print(f"  round {r + 1}/{rounds} done", file=sys.stderr, flush=True)


# ---------------------------------------------------------------------------
# Memory: the decoder's peak in a fresh process.

def vm_field(name):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1]) * 1024
    return None


def memory_child(path, which):
    """Prints the decode's peak resident memory above the resident memory before it, as JSON."""
    if which == "glue":
        import_peers()
        decode = glue_decode
    else:
        import wexo_engine
        decode = wexo_engine.decode
    with open(path, "rb") as f:
        blob = f.read()
    gc.collect()
    method = "VmHWM"
    try:
        # Writing 5 resets the peak to the current resident size.
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        before = vm_field("VmRSS")
    except OSError:
        method = "ru_maxrss"
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    content = decode(blob)
    if method == "VmHWM":
        peak = vm_field("VmHWM")
    else:
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    print(json.dumps({"before": before, "peak": peak, "output": len(content), "method": method}))


def measure_memory(wexo, text):
    content = (text * (MEMORY_CONTENT_SIZE // len(text) + 1))[:MEMORY_CONTENT_SIZE]
    blob = wexo.encode(content, 1)
    del content
    os.makedirs(BUILD_DIR, exist_ok=True)
    results = {}
    with tempfile.TemporaryDirectory(dir=BUILD_DIR) as tmp:
        path = os.path.join(tmp, "256MiB.lz4.wexo")
        with open(path, "wb") as f:
            f.write(blob)
        container_size = len(blob)
        del blob
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in (MODULE_DIR, os.environ.get("PYTHONPATH")) if p))
        for which in ("ours", "glue"):
            out = subprocess.run([sys.executable, os.path.abspath(__file__), "--memory-child", path, which],
                                 env=env, capture_output=True, text=True, check=True).stdout
            r = json.loads(out.strip().splitlines()[-1])
            r["ratio"] = (r["peak"] - r["before"]) / r["output"]
            r["container"] = container_size
            results[which] = r
    return results


# ---------------------------------------------------------------------------
# Import time: what -X importtime reports for the module, in fresh processes.

def import_microseconds(module, env):
    """The cumulative import time of `module`, in microseconds, in a fresh interpreter.
    -P leaves the working directory off the path, so only the path a user would
    have is searched."""
    out = subprocess.run([sys.executable, "-P", "-X", "importtime", "-c", f"import {module}"],
                         env=env, capture_output=True, text=True, check=True, cwd="/").stderr
    for line in out.splitlines():
        fields = [f.strip() for f in line.removeprefix("import time:").split("|")]
        if len(fields) == 3 and fields[2] == module:
            return int(fields[1])
    raise RuntimeError(f"-X importtime did not report {module}:\n{out}")


def measure_import(rounds):
    """Per round, one fresh process for each module, in alternating order; the
    medians of the two times and of the per-round ratios."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in (MODULE_DIR, os.environ.get("PYTHONPATH")) if p))
    times = {"zlib": [], "wexo_engine": []}
    for i in range(rounds):
        for module in (("zlib", "wexo_engine") if i % 2 == 0 else ("wexo_engine", "zlib")):
            times[module].append(import_microseconds(module, env))
    return {
        "ours_us": statistics.median(times["wexo_engine"]),
        "zlib_us": statistics.median(times["zlib"]),
        "ratio": statistics.median(o / z for o, z in zip(times["wexo_engine"], times["zlib"])),
        "rounds": rounds,
        "zlib_builtin": "zlib" in sys.builtin_module_names,
    }


# ---------------------------------------------------------------------------
# The C++ CRC benchmark's results, when dev/bench ran it.

def crc_results(path):
    """Bytes per second by benchmark and size: the median of the repetitions."""
    if not path or not os.path.isfile(path):
        return None
    with open(path) as f:
        data = json.load(f)
    samples = {}
    for b in data.get("benchmarks", []):
        if b.get("run_type", "iteration") != "iteration" or b.get("error_occurred") or b.get("skipped"):
            continue
        if "bytes_per_second" not in b:
            continue
        name, _, size = b.get("run_name", b["name"]).partition("/")
        if size.isdigit():
            samples.setdefault(name, {}).setdefault(int(size), []).append(b["bytes_per_second"])
    return {name: {size: statistics.median(v) for size, v in by_size.items()} for name, by_size in samples.items()}


# ---------------------------------------------------------------------------
# Reports.

def copy_speed(groups):
    """MB/s of bytes(bytearray) of CORPUS_SIZE bytes, the memory speed of this run: the median over
    every round of every COMP_NONE decode cell of that size (each times that same copy as its limit)."""
    times = [t for g in groups if g.op == "decode" and g.comp_type == 0 and g.size == CORPUS_SIZE
             for t in g.contenders["copy"].per_call_ns]
    return CORPUS_SIZE * 1e3 / statistics.median(times) if times else None


def copy_speed_note(groups):
    speed = copy_speed(groups)
    return f"bytes(bytearray) of {size_label(CORPUS_SIZE)}: {speed:,.0f} MB/s" if speed else "copy not timed"


def print_table(groups):
    print()
    print("Throughput in MB/s of content (median of the rounds); ratios are medians of per-round ratios,")
    print("> 1 means ours is faster. Spread: (max - min) / median of our per-call times.")
    print(f"Memory speed of this run: {copy_speed_note(groups)}.")
    header = (f"{'corpus':<9} {'size':>9} {'type':<6} {'op':<6} | {'ours':>9} {'glue':>9} {'limit':>9}"
              f" {'(limit is)':<15}| {'ours/glue':>9} {'ours/limit':>10} {'spread':>6}")
    print(header)
    print("-" * len(header))
    for g in groups:
        if g.op == "crc32":
            continue
        print(f"{g.corpus:<9} {size_label(g.size):>9} {TYPE_NAMES[g.comp_type]:<6} {g.op:<6} | "
              f"{g.throughput('ours'):>9,.0f} {g.throughput('glue'):>9,.0f} {g.throughput(g.limit_name):>9,.0f}"
              f" {g.limit_name:<15}| {g.ratio('ours', 'glue'):>9.2f} {g.ratio('ours', g.limit_name):>10.2f}"
              f" {g.spread('ours'):>6.0%}")


def print_checksums(groups):
    print()
    print("Checksum and copy in Python (MB/s): what a decode of COMP_NONE is made of")
    print(f"{'corpus':<9} {'size':>9} | {'zlib.crc32':>10} {'isal crc32':>10} {'copy':>9} | {'isal/zlib':>9}")
    for g in groups:
        if g.op != "crc32":
            continue
        print(f"{g.corpus:<9} {size_label(g.size):>9} | {g.throughput('zlib.crc32'):>10,.0f} "
              f"{g.throughput('isal crc32'):>10,.0f} {g.throughput('copy'):>9,.0f} | "
              f"{g.ratio('isal crc32', 'zlib.crc32'):>9.2f}")


class Goals:
    def __init__(self, note=""):
        self.lines = []
        self.note = note

    def check(self, text, measured, threshold, at_least=True, where=""):
        if measured is None:
            self.lines.append((text, "not measured", "-", where))
            return
        ok = measured >= threshold if at_least else measured <= threshold
        sign = ">=" if at_least else "<="
        self.lines.append((text, f"{measured:.2f} (goal {sign} {threshold:g})", "PASS" if ok else "MISS", where))

    def print(self):
        print()
        print(f"GOALS (ratios measured side by side in this run{'; ' + self.note if self.note else ''})")
        width = max(len(t) for t, *_ in self.lines)
        for text, measured, verdict, where in self.lines:
            print(f"  {verdict:<4}  {text:<{width}}  {measured}{'  ' + where if where else ''}")


def worst(groups, select, faster, slower):
    """The smallest ratio over the selected groups, with where it occurred and every cell below 1."""
    cells = [(g.ratio(faster, slower), g) for g in groups if select(g)]
    if not cells:
        return None, ""
    ratio, g = min(cells, key=lambda c: c[0])
    return ratio, f"worst: {g.corpus} {TYPE_NAMES[g.comp_type]} {g.op}"


def evaluate_goals(groups, memory, crc, imports):
    goals = Goals(copy_speed_note(groups))
    find = {(g.corpus, g.comp_type, g.op): g for g in groups}
    big = [c for c in ("text", "random", "zeros") if (c, 0, "decode") in find]
    lz4_types = (1, 2)

    r, where = worst(groups, lambda g: g.corpus in big and g.comp_type == 0 and g.op == "decode", "ours", "copy")
    goals.check("decode COMP_NONE 16 MiB vs plain copy", r, 0.7, where=where)
    r, where = worst(groups, lambda g: g.corpus in big and g.comp_type == 0 and g.op == "decode", "ours", "glue")
    goals.check("decode COMP_NONE 16 MiB vs glue", r, 2.0, where=where)
    for op in ("decode", "encode"):
        # A COMP_NONE call is one pass over the bytes (copied and checksummed at once): it should run
        # at nearly the speed of the copy alone, in cache (64 KiB) and beyond it.
        cells = [g for g in groups if g.comp_type == 0 and g.op == op and g.size in COPY_GOAL_SIZES]
        r, where = worst(cells, lambda g: True, "ours", "copy")
        by_size = {}
        for g in cells:
            by_size[g.size] = min(by_size.get(g.size, float("inf")), g.ratio("ours", "copy"))
        if by_size:
            where += " (by size: " + ", ".join(f"{size_label(n)} {v:.2f}" for n, v in sorted(by_size.items())) + ")"
        goals.check(f"{op} COMP_NONE vs bytes(bytearray) at 64 KiB, 8 MiB and 16 MiB", r, 0.9, where=where)
    r, where = worst(groups, lambda g: g.comp_type in lz4_types and g.op == "decode", "ours", "lz4 decompress")
    goals.check("decode LZ4 payloads vs lz4.block.decompress alone", r, 0.9, where=where)
    for t in lz4_types:
        r, where = worst(groups, lambda g: g.comp_type == t and g.op == "encode", "ours", "lz4 compress")
        goals.check(f"encode {TYPE_NAMES[t]} vs lz4.block.compress alone (same mode)", r, 0.95, where=where)
    for op in ("encode", "decode"):
        cells = [g for g in groups if g.op == op]
        r, where = worst(cells, lambda g: True, "ours", "glue")
        misses = [f"{g.corpus}/{TYPE_NAMES[g.comp_type]} {g.ratio('ours', 'glue'):.3f}"
                  for g in cells if g.ratio("ours", "glue") < 1.0]
        if misses:
            where += "; below 1: " + ", ".join(misses)
        goals.check(f"{op}: every type and corpus vs glue", r, 1.0, where=where)

    abc = find.get(("abc", 0, "decode"))
    if abc:
        cost = statistics.median(o / c for o, c in zip(abc.contenders["ours"].per_call_ns,
                                                        abc.contenders["zlib.crc32"].per_call_ns))
        ours_ns = statistics.median(abc.contenders["ours"].per_call_ns)
        crc_ns = statistics.median(abc.contenders["zlib.crc32"].per_call_ns)
        goals.check('decode "abc" container: cost in zlib.crc32(b"abc") calls', cost, 2.0, at_least=False,
                    where=f"{ours_ns:.0f} ns vs {crc_ns:.0f} ns")
        goals.check('decode "abc" container vs glue', abc.ratio("ours", "glue"), 3.0,
                    where=f"glue {statistics.median(abc.contenders['glue'].per_call_ns):.0f} ns")

    if memory:
        m = memory["ours"]
        goals.check("decode 256 MiB LZ4: peak memory above baseline / output size", m["ratio"], 1.2,
                    at_least=False,
                    where=f"+{(m['peak'] - m['before']) / MiB:.0f} MiB for {m['output'] / MiB:.0f} MiB "
                          f"({m['method']}; glue: {memory['glue']['ratio']:.2f})")
    else:
        goals.check("decode 256 MiB LZ4: peak memory above baseline / output size", None, 1.2)

    if imports:
        kind = "built into this interpreter" if imports["zlib_builtin"] else "an extension module here"
        goals.check("import wexo_engine in a fresh process / import zlib", imports["ratio"], 1.5, at_least=False,
                    where=f"{imports['ours_us']:.0f} us vs {imports['zlib_us']:.0f} us, medians of "
                          f"{imports['rounds']} processes each (-X importtime; zlib is {kind})")

    if crc and platform.machine() in ("x86_64", "AMD64") and "BM_hardware" in crc:
        hw, isal, zl = crc["BM_hardware"], crc.get("BM_isal", {}), crc.get("BM_zlib", {})
        sizes = [s for s in sorted(hw) if s in isal and s in zl]
        if sizes:
            from_16 = [s for s in sizes if s >= 16]
            r, worst_size = min((hw[s] / isal[s], s) for s in from_16)
            each = ", ".join(f"{size_label(s)} {hw[s] / isal[s]:.2f}" for s in from_16)
            goals.check("CRC x86-64 path vs ISA-L, 16 B and up", r, 1.0,
                        where=f"worst at {size_label(worst_size)} ({each})")
            r, worst_size = min((hw[s] / isal[s], s) for s in sizes)
            goals.check("CRC x86-64 path vs ISA-L, every size from 1 B", r, 0.95,
                        where=f"worst at {size_label(worst_size)}")
            big = [s for s in sizes if s >= 64 * 1024]
            r, s = min((hw[s] / zl[s], s) for s in big)
            goals.check("CRC x86-64 path vs zlib, 64 KiB and up", r, 4.0, where=f"worst at {size_label(s)}")
        fused, copy = crc.get("BM_copy_crc32_copy", {}), crc.get("BM_copy_memcpy", {})
        copy_sizes = [s for s in sorted(fused) if s in copy]
        if copy_sizes:
            r, worst_size = min((fused[s] / copy[s], s) for s in copy_sizes)
            # The plain CRC's own speed bounds any copy that checksums; where memcpy
            # outruns it, the ratio cannot reach 1 on this machine.
            each = ", ".join(f"{size_label(s)} {fused[s] / copy[s]:.2f} (memcpy {copy[s] / 1e9:.0f} GB/s"
                             + (f", CRC alone {hw[s] / 1e9:.0f}" if s in hw else "") + ")" for s in copy_sizes)
            goals.check("crc32_copy vs memcpy, 4 KiB to 256 MiB (C++)", r, 0.9,
                        where=f"worst at {size_label(worst_size)}: {each}")
    else:
        goals.check("CRC x86-64 path vs ISA-L and zlib", None, 1.0,
                    where="needs the C++ benchmark's JSON (dev/env bench) on x86-64")
    goals.print()


def write_chart(groups, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.ticker import NullLocator

    colours = {0: "tab:blue", 1: "tab:orange", 2: "tab:green"}
    ladder = ("abc", "text 1K", "text 64K", "text 8M", "text")
    markers = {"binary": "s", "random": "^", "zeros": "D"}
    # random and zeros are as large as the text; nudged right so that they stay visible.
    nudge = {"binary": 1.0, "random": 3.0, "zeros": 9.0}
    fig, axes = plt.subplots(1, 2, figsize=(13, 5.5), sharey=True)
    for ax, op in zip(axes, ("encode", "decode")):
        for t in (0, 1, 2):
            cells = [g for g in groups if g.op == op and g.comp_type == t]
            series = sorted((g for g in cells if g.corpus in ladder), key=lambda g: g.size)
            xs = [g.size for g in series]
            for who, style in (("ours", "-"), ("glue", "--")):
                ax.plot(xs, [g.throughput(who) for g in series], style, marker="o", color=colours[t],
                        label=f"{TYPE_NAMES[t]} {who}")
                for g in cells:
                    if g.corpus in markers:
                        ax.plot([g.size * nudge[g.corpus]], [g.throughput(who)], marker=markers[g.corpus], color=colours[t],
                                fillstyle="full" if who == "ours" else "none", linestyle="none")
        ax.set_xscale("log", base=2)
        ax.set_yscale("log")
        ticks = sorted({g.size for g in groups if g.corpus in ladder})
        # 8 and 16 MiB sit too close on this axis for two labels: the 8 MiB point
        # is named in the axis caption instead.
        labels = ["" if t == 8 * MiB else size_label(t) for t in ticks]
        ax.set_xticks(ticks, labels, fontsize=8)
        ax.xaxis.set_minor_locator(NullLocator())
        ax.set_xlabel("content size; line: stdlib text (its unlabelled point: 8 MiB, NONE only);\n"
                      "markers: \u25a0 binary (8.3 MiB), \u25b2 random and \u25c6 zeros\n"
                      "(16 MiB, drawn right of it for legibility)")
        ax.set_title(f"{op} (filled/solid: ours, hollow/dashed: glue)")
        ax.grid(True, which="both", alpha=0.3)
    axes[0].set_ylabel("MB/s of content")
    axes[0].legend(fontsize=8, ncol=2)
    fig.suptitle("wexo_engine vs hand-written glue (struct + zlib.crc32 + python3-lz4)")
    fig.tight_layout()
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    fig.savefig(path, dpi=110)
    print(f"\nchart written to {path}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer rounds and shorter batches")
    parser.add_argument("--rounds", type=int, help="rounds per cell (default 9, or 3 with --quick)")
    parser.add_argument("--png", default=os.path.join(BUILD_DIR, "throughput.png"), help="chart path")
    parser.add_argument("--crc-json", help="JSON output of the C++ CRC benchmark, for the CRC goals")
    parser.add_argument("--no-memory", action="store_true", help="skip the 256 MiB memory run")
    parser.add_argument("--memory-child", nargs=2, metavar=("PATH", "WHO"), help=argparse.SUPPRESS)
    args = parser.parse_args()

    if MODULE_DIR not in sys.path and os.path.isdir(MODULE_DIR):
        sys.path.append(MODULE_DIR)
    if args.memory_child:
        memory_child(*args.memory_child)
        return

    import wexo_engine
    import_peers()
    rounds = args.rounds or (3 if args.quick else 9)
    target_ns = 4_000_000 if args.quick else 20_000_000

    print(f"wexo_engine from {wexo_engine.__file__}")
    print(f"Python {platform.python_version()}, {platform.machine()}, {os.cpu_count()} CPUs; "
          f"lz4 {lz4_block.__name__.split('.')[0]} liblz4 {__import__('lz4').library_version_string()}")
    inputs = corpora()
    print("inputs: " + ", ".join(f"{name} {size_label(len(c))}" for name, c in inputs))
    verify(wexo_engine, inputs)

    gc_was_enabled = gc.isenabled()
    gc.disable()
    try:
        groups = build_groups(wexo_engine, inputs)
        print(f"timing {len(groups)} comparisons, {rounds} rounds ...", file=sys.stderr, flush=True)
        measure(groups, rounds, target_ns, progress=True)
    finally:
        if gc_was_enabled:
            gc.enable()

    memory = None
    if not args.no_memory:
        print("memory: decoding 256 MiB in fresh processes ...", file=sys.stderr, flush=True)
        memory = measure_memory(wexo_engine, dict(inputs)["text"])

    print("import time: fresh processes ...", file=sys.stderr, flush=True)
    imports = measure_import(11 if args.quick else 31)

    print_table(groups)
    print_checksums(groups)
    evaluate_goals(groups, memory, crc_results(args.crc_json), imports)
    if args.png:
        write_chart(groups, args.png)


if __name__ == "__main__":
    main()

"""Fresh processes: what a program that runs only one library's calls gets.

Every contender runs in a fresh interpreter of its own (bench/fresh_child.py):
ours, python-lz4's block functions, the glue, a plain copy (`bytes(bytearray)`),
ISA-L's and zlib's CRC-32. Each process makes a loop of calls of one size over
the same argument; its figure is the median call after a short warm-up, with
the first call reported apart. No other library warms the allocator for it, and
no best-of hides what a call pays. Sizes from 4 KiB to 64 MiB, every type,
encode and decode, on the text, binary and random contents.

A ratio is the median over the rounds of the ratio of the two processes'
median calls in that round; the contenders of a cell take turns in an order
that rotates from round to round. All the processes of one round run on the same
processor, and the rounds take the processors in turn: on the development VM
one vCPU runs these calls up to 1.5 times as fast as the other, so two
contenders left to land where the scheduler puts them differ by that much for
no reason of their own.
"""
import json
import os
import random
import statistics
import subprocess
import sys
import tempfile

from corpora import stdlib_text
from goals import Goal
from harness import BUILD_DIR, REPO, TYPE_NAMES, Cell, MiB, child_env, size_label

SIZES = (4 * 1024, 64 * 1024, 256 * 1024, MiB, 4 * MiB, 16 * MiB, 64 * MiB)
CONTENT_SIZE = max(SIZES)
CORPORA = ("text", "binary", "random")
CHILD = os.path.join(REPO, "bench", "fresh_child.py")
# The slower of the two limits of a stored call: it copies, and it checksums.
NONE_LIMIT = "copy or crc"

GOALS = [
    Goal("fresh processes: LZ4 and LZ4_HC vs python-lz4's block functions, every size",
         {"section": "fresh", "type": ("LZ4", "LZ4_HC")}, "ours", "python-lz4", ">= 0.95", by="size",
         misses=True),
    Goal("fresh processes: COMP_NONE vs min(plain copy, ISA-L CRC alone), every size",
         {"section": "fresh", "type": "NONE"}, "ours", NONE_LIMIT, ">= 0.9", by="size", misses=True),
]


def contenders(comp_type, quick):
    """Who runs in a cell: the goals' contenders, and with a full run the glue and zlib too."""
    if comp_type == 0:
        return ["ours", "copy", "isal crc32"] + ([] if quick else ["glue", "zlib crc32"])
    return ["ours", "python-lz4"] + ([] if quick else ["glue"])


class FreshCell(Cell):
    def __init__(self, corpus, size, comp_type, op):
        self.labels = {"section": "fresh", "corpus": corpus, "size": size, "type": TYPE_NAMES[comp_type], "op": op}
        self.comp_type = comp_type
        self.rounds = []  # one dict per round: contender -> (first ns, median ns)

    @property
    def name(self):
        return f"{self.labels['corpus']} {size_label(self.labels['size'])} {self.labels['type']} {self.labels['op']}"

    def _ns(self, name, round_, which):
        if name == NONE_LIMIT:
            if "copy" not in round_ or "isal crc32" not in round_:
                return None
            return max(round_["copy"][which], round_["isal crc32"][which])
        return round_[name][which] if name in round_ else None

    def _ratio(self, ours, against, which):
        ratios = []
        for round_ in self.rounds:
            a, b = self._ns(ours, round_, which), self._ns(against, round_, which)
            if a is None or b is None:
                return None
            ratios.append(b / a)
        return statistics.median(ratios) if ratios else None

    def ratio(self, ours, against):
        """How many times as fast `ours` is as `against`, median calls."""
        return self._ratio(ours, against, 1)

    def first_ratio(self, ours, against):
        return self._ratio(ours, against, 0)

    def median_ns(self, name):
        return statistics.median(self._ns(name, r, 1) for r in self.rounds)

    def detail(self, ours, against):
        return f"{ours} {self.median_ns(ours) / 1e3:.0f} us, {against} {self.median_ns(against) / 1e3:.0f} us per call"


def contents(context):
    """(name, CONTENT_SIZE bytes) for each corpus."""
    binary = dict(context.inputs)["binary"]
    yield "text", stdlib_text(CONTENT_SIZE)
    yield "binary", (binary * (CONTENT_SIZE // len(binary) + 1))[:CONTENT_SIZE]
    yield "random", random.Random(0x5745584F).randbytes(CONTENT_SIZE)


def run_child(name, op, comp_type, path, size, seconds, cpu):
    out = subprocess.run([sys.executable, CHILD, name, op, str(comp_type), path, str(size), str(seconds), str(cpu)],
                         env=child_env(), capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit(f"fresh process {name} {op} {TYPE_NAMES[comp_type]} {size_label(size)} failed:\n{out.stderr}")
    figures = json.loads(out.stdout.strip().splitlines()[-1])
    return figures["first_ns"], figures["median_ns"]


def run(context):
    rounds = context.options.rounds or (1 if context.quick else 3)
    seconds = 0.1 if context.quick else 0.3
    wexo = context.wexo
    cpus = sorted(os.sched_getaffinity(0))
    cells = []
    print(f"fresh processes: {len(SIZES)} sizes x {len(CORPORA)} contents, {rounds} round(s) ...",
          file=sys.stderr, flush=True)
    os.makedirs(BUILD_DIR, exist_ok=True)
    with tempfile.TemporaryDirectory(dir=BUILD_DIR) as tmp:
        for corpus, content in contents(context):
            content_path = os.path.join(tmp, f"{corpus}.content")
            with open(content_path, "wb") as f:
                f.write(content)
            for size in SIZES:
                for comp_type in (0, 1, 2):
                    container = wexo.encode(content[:size], comp_type)
                    container_path = os.path.join(tmp, "container")
                    with open(container_path, "wb") as f:
                        f.write(container)
                    for op, path, length in (("encode", content_path, size),
                                             ("decode", container_path, len(container))):
                        cell = FreshCell(corpus, size, comp_type, op)
                        names = contenders(comp_type, context.quick)
                        for r in range(rounds):
                            shift, cpu = r % len(names), cpus[r % len(cpus)]
                            cell.rounds.append({name: run_child(name, op, comp_type, path, length, seconds, cpu)
                                                for name in names[shift:] + names[:shift]})
                        cells.append(cell)
            print(f"  {corpus} done", file=sys.stderr, flush=True)
            del content
    return cells


def report(cells):
    print()
    print("Fresh processes: each contender alone in a new interpreter, a loop of calls of one size over the same")
    print("input; ratios of median calls after a short warm-up (> 1: ours is faster), the first call's in brackets.")
    print(f"Against python-lz4's block functions for the LZ4 types, against the slower of a plain copy and ISA-L's")
    print(f"CRC-32 alone for COMP_NONE.")
    header = f"{'corpus':<7} {'type':<6} {'op':<6} " + "".join(f"{size_label(s):>14}" for s in SIZES)
    print(header)
    print("-" * len(header))
    by_key = {}
    for c in cells:
        by_key.setdefault((c.labels["corpus"], c.labels["type"], c.labels["op"]), {})[c.labels["size"]] = c
    for (corpus, type_name, op), row in by_key.items():
        against = NONE_LIMIT if type_name == "NONE" else "python-lz4"
        text = ""
        for size in SIZES:
            c = row.get(size)
            text += f"{c.ratio('ours', against):>7.2f} [{c.first_ratio('ours', against):4.2f}]" if c else f"{'-':>14}"
        print(f"{corpus:<7} {type_name:<6} {op:<6} {text}")
    if any("glue" in r for c in cells for r in c.rounds):
        print()
        print("The same processes: ours against the glue (median calls)")
        print(header)
        for (corpus, type_name, op), row in by_key.items():
            text = "".join(f"{row[s].ratio('ours', 'glue'):>14.2f}" if s in row else f"{'-':>14}" for s in SIZES)
            print(f"{corpus:<7} {type_name:<6} {op:<6} {text}")
    print()
    print("Our median call in MB/s of content")
    print(header)
    for (corpus, type_name, op), row in by_key.items():
        text = "".join(f"{s * 1e3 / row[s].median_ns('ours'):>14,.0f}" if s in row else f"{'-':>14}" for s in SIZES)
        print(f"{corpus:<7} {type_name:<6} {op:<6} {text}")

"""The timing harness and the shape every section's results take.

Every comparison is timed in rounds: within one round every contender runs right
after the others, in an order that rotates from round to round, so that a
machine that gets busier or quieter moves all of them together. A ratio is the
median over the rounds of the ratios of that round; a throughput is the median
over the rounds. Small inputs are timed in batches of calls driven by a C loop
(map into a zero-length deque), so the harness adds a few nanoseconds.

A section measures something and returns cells. A cell has labels (which the
goals select it by) and answers `ratio(ours, against)`: how many times as fast,
or as much, `ours` is as `against`, in that cell's own measure.
"""
import collections
import dataclasses
import itertools
import os
import statistics
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD_DIR = os.path.join(REPO, "build", "bench")
MODULE_DIR = os.path.join(BUILD_DIR, "python")

MiB = 1 << 20
TYPE_NAMES = {0: "NONE", 1: "LZ4", 2: "LZ4_HC"}


def size_label(n):
    if n >= MiB:
        return f"{n / MiB:.1f} MiB"
    if n >= 1024:
        return f"{n / 1024:.0f} KiB"
    return f"{n} B"


def child_env():
    """The environment for fresh interpreters: the built module first on the path."""
    return dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in (MODULE_DIR, os.environ.get("PYTHONPATH")) if p))


@dataclasses.dataclass
class Context:
    """What every section may use: the module under test, the run's settings and
    the inputs, made once."""
    wexo: object
    rounds: int
    target_ns: int
    quick: bool
    options: object  # the parsed command line
    inputs: list  # (name, content) pairs


class Cell:
    """One measured comparison. `labels` select it; `name` says where it is in a goal's
    report; `detail` adds the figures behind a ratio where a goal asks for them."""
    labels = {}

    @property
    def name(self):
        return ""

    def ratio(self, ours, against):
        raise NotImplementedError

    def detail(self, ours, against):
        return ""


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


class Group(Cell):
    """Contenders compared with each other on one input: a cell whose ratios are of speed."""

    def __init__(self, labels, size, contenders, limit_name=None):
        self.labels = labels
        self.size = size  # bytes of content, the unit of every throughput
        self.contenders = {c.name: c for c in contenders}
        self.limit_name = limit_name

    @property
    def name(self):
        return " ".join(str(self.labels[k]) for k in ("corpus", "type", "op") if k in self.labels)

    def run_round(self, round_index):
        names = list(self.contenders)
        shift = round_index % len(names)
        for name in names[shift:] + names[:shift]:
            self.contenders[name].run()

    def throughput(self, name):
        """Median MB/s of content over the rounds."""
        times = self.contenders[name].per_call_ns
        return statistics.median(self.size * 1e3 / t for t in times)

    def ratio(self, ours, against):
        """Median over the rounds of how many times faster `ours` is than `against`;
        None where one of them is not timed here."""
        if ours not in self.contenders or against not in self.contenders:
            return None
        a = self.contenders[ours].per_call_ns
        b = self.contenders[against].per_call_ns
        return statistics.median(y / x for x, y in zip(a, b))

    def detail(self, ours, against):
        def ns(name):
            return statistics.median(self.contenders[name].per_call_ns)
        return f"{ours} {ns(ours):.0f} ns, {against} {ns(against):.0f} ns per call"

    def spread(self, name):
        times = self.contenders[name].per_call_ns
        if len(times) < 2:
            return 0.0
        return (max(times) - min(times)) / statistics.median(times)


def measure(groups, rounds, target_ns, progress):
    for g in groups:
        for c in g.contenders.values():
            c.calibrate(target_ns)
    for r in range(rounds):
        for g in groups:
            g.run_round(r)
        if progress:
            print(f"  round {r + 1}/{rounds} done", file=sys.stderr, flush=True)

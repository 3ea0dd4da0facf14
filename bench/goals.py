"""The goals: each is one row of a table, and one evaluator reads them all.

A row names the cells it covers by their labels (a value, a tuple of values, or
a test), the two things it compares in each (`ours` against `against`, as the
cell's `ratio` measures them) and the threshold (">= 0.9": every cell at least
0.9; "<= 1.2": every cell at most 1.2). The worst cell decides. Each section
keeps the rows of its own cells in its GOALS list.
"""
import dataclasses

from harness import size_label


@dataclasses.dataclass(frozen=True)
class Goal:
    name: str
    cell: dict
    ours: str
    against: str
    threshold: str
    by: str = None  # also report the worst ratio for each value of this label
    misses: bool = False  # also list every cell that misses the threshold
    detail: bool = False  # also give the figures behind the ratios reported


def matches(labels, wanted):
    for key, want in wanted.items():
        if key not in labels:
            return False
        value = labels[key]
        if callable(want):
            if not want(value):
                return False
        elif isinstance(want, (tuple, list, set, frozenset)):
            if value not in want:
                return False
        elif value != want:
            return False
    return True


def label_text(key, value):
    return size_label(value) if key == "size" else str(value)


def evaluate(goal, cells):
    """(verdict, measured, where) for one row."""
    sign, bound = goal.threshold.split()
    bound = float(bound)
    at_least = sign == ">="
    rated = [(c.ratio(goal.ours, goal.against), c) for c in cells if matches(c.labels, goal.cell)]
    rated = [(r, c) for r, c in rated if r is not None]
    if not rated:
        return "-", "not measured", ""
    pick = min if at_least else max
    ratio, worst = pick(rated, key=lambda rc: rc[0])
    passed = ratio >= bound if at_least else ratio <= bound

    def described(r, c):
        return f"{r:.2f} ({c.detail(goal.ours, goal.against)})" if goal.detail else f"{r:.2f}"

    where = f"worst: {worst.name}" if worst.name else ""
    if goal.detail and not goal.by:
        where += ("; " if where else "") + worst.detail(goal.ours, goal.against)
    if goal.by:
        by_value = {}
        for r, c in rated:
            value = c.labels[goal.by]
            if value not in by_value or pick(r, by_value[value][0]) == r:
                by_value[value] = (r, c)
        each = ", ".join(f"{label_text(goal.by, v)} {described(*by_value[v])}" for v in sorted(by_value))
        where += f" (by {goal.by}: {each})"
    if goal.misses:
        missed = [f"{c.name} {r:.3f}" for r, c in rated if not (r >= bound if at_least else r <= bound)]
        if missed:
            where += "; missing the goal: " + ", ".join(missed)
    return "PASS" if passed else "MISS", f"{ratio:.2f} (goal {sign} {bound:g})", where


def print_goals(table, cells, note=""):
    lines = [(goal.name, *evaluate(goal, cells)) for goal in table]
    print()
    print(f"GOALS (ratios measured side by side in this run{'; ' + note if note else ''})")
    width = max(len(name) for name, *_ in lines)
    for name, verdict, measured, where in lines:
        print(f"  {verdict:<4}  {name:<{width}}  {measured}{'  ' + where if where else ''}")

"""Signals at random moments of real runs: every run must end soon after its
signal, with the signal's status, leaving no temporary file, only whole
outputs and, with --rm, every source either kept or whole in its output.

A handler that raised in the thread holding the run's cleanup lock hung about
one run in 150 of this kind for ever, so the runs are many, several at a time."""
import concurrent.futures
import os
import random
import shutil
import signal
import subprocess
import sys
import time

import wexo_engine as w

from helpers import WEXO

SIGNALS = {signal.SIGINT: 130, signal.SIGTERM: 143, signal.SIGHUP: 129}
RUNS_PER_CASE = 25  # (3 signals) x (-j 1, -j 4) x (with and without --rm) x 25 = 300 signals
AT_ONCE = 6
ENDS_WITHIN = 5.0  # seconds from the signal to the end of the process


def tree_contents():
    """Many small files (which run one after the other on one thread) and a
    few large ones (which run on the others), each distinct."""
    rng = random.Random(7)
    pattern = rng.randbytes(2 << 20)
    sizes = [4 << 10] * 40 + [64 << 10] * 240 + [2 << 20] * 20
    rng.shuffle(sizes)
    return {f"d{i % 5}/f{i:03d}": i.to_bytes(8, "little") + pattern[:size - 8] for i, size in enumerate(sizes)}


def run_once(case, base, contents, template):
    """One run, signalled after a random pause; the problems found, as text."""
    n, signum, jobs, remove, delay = case
    src, out = os.path.join(base, f"src{n}"), os.path.join(base, f"out{n}")
    if remove:
        shutil.copytree(template, src)
    else:
        src = template
    args = [*WEXO, "encode", "--type", "lz4", "-T", jobs, "-r", "-o", out, src, *(["--rm"] if remove else [])]
    # From an interactive shell, SIGINT and SIGHUP have their default action
    # (a background job of a script would ignore SIGINT, and the command keeps that).
    proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                            preexec_fn=lambda: [signal.signal(s, signal.SIG_DFL) for s in (signal.SIGINT, signal.SIGHUP)])
    time.sleep(delay)
    proc.send_signal(signum)
    signalled = time.monotonic()
    problems = []
    try:
        _, stderr = proc.communicate(timeout=ENDS_WITHIN)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        return [f"run {n} (signal {signum}, -j {jobs}, rm {remove}) still running {ENDS_WITHIN} s after its signal"]
    took = time.monotonic() - signalled
    # 0: the run ended before the signal came; -signum: it came while the
    # interpreter was ending, after the handlers were put back.
    if proc.returncode not in (0, SIGNALS[signum], -signum):
        problems.append(f"run {n}: status {proc.returncode} after signal {signum}: {stderr[-300:]!r}")
    if b"Traceback" in stderr:
        problems.append(f"run {n}: a traceback: {stderr[-300:]!r}")
    for directory, _, files in os.walk(out):
        for name in files:
            path = os.path.join(directory, name)
            relative = os.path.relpath(path, out)
            if not name.endswith(".wexo") or name.startswith("."):
                problems.append(f"run {n}: left {relative}")
                continue
            with open(path, "rb") as f:
                if w.decode(f.read()) != contents[relative[:-len(".wexo")]]:
                    problems.append(f"run {n}: {relative} is not its source")
    if remove:
        for relative in contents:
            if not os.path.exists(os.path.join(src, relative)) and \
                    not os.path.exists(os.path.join(out, relative + ".wexo")):
                problems.append(f"run {n}: {relative} is lost")
        shutil.rmtree(src)
    shutil.rmtree(out, ignore_errors=True)
    return problems if took <= ENDS_WITHIN else [*problems, f"run {n}: {took:.1f} s to end"]


def test_signals_at_random_moments_end_every_run_cleanly(tmp_path):
    contents = tree_contents()
    template = tmp_path / "template"
    for relative, data in contents.items():
        (template / relative).parent.mkdir(parents=True, exist_ok=True)
        (template / relative).write_bytes(data)
    # A signal before the command has started (while the interpreter loads
    # its modules) meets Python's own defaults, not the command: the moments
    # are drawn from after the time the command takes to answer --version.
    started = []
    for _ in range(3):
        begin = time.monotonic()
        subprocess.run([*WEXO, "--version"], capture_output=True, check=True)
        started.append(time.monotonic() - begin)
    rng = random.Random(11)
    earliest = 1.5 * max(started)
    cases = [(n, signum, jobs, remove, earliest + rng.uniform(0, 0.45))
             for n, (signum, jobs, remove) in enumerate(
                 (s, j, r) for s in SIGNALS for j in ("1", "4") for r in (False, True) for _ in range(RUNS_PER_CASE))]
    with concurrent.futures.ThreadPoolExecutor(AT_ONCE) as pool:
        found = [p for problems in pool.map(lambda c: run_once(c, str(tmp_path), contents, str(template)), cases)
                 for p in problems]
    assert found == []


def test_a_signal_raised_inside_a_callback_is_not_printed_and_still_counts():
    # The handler raises at once outside a run; Python only reports an
    # exception raised in a weak reference's callback, so the raise is lost
    # there. Nothing of it is printed, and the next check raises it.
    # Installing again, as a second run in one process does, keeps one hook.
    script = """
import gc, os, signal, sys, weakref
from wexo import interruption
interruption.install()
hook = sys.unraisablehook
interruption.install()  # a second run in the process wraps the hook no further
assert sys.unraisablehook is hook
class Thing:
    pass
def callback(reference):
    os.kill(os.getpid(), signal.SIGTERM)
    for _ in range(1000):
        pass  # the handler runs here, between two steps of the callback
thing = Thing()
reference = weakref.ref(thing, callback)
del thing
gc.collect()
try:
    interruption.check()
except interruption.Interrupted as e:
    print("status", e.status)
"""
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, timeout=60)
    assert proc.stderr == b"", proc.stderr.decode()
    assert proc.stdout == b"status 143\n"

"""Fails every interpreter allocation of every public path of wexo_engine and of
the wexo package's native module, one at a time, and checks that the modules
survive each.

For each path and each n = 0, 1, 2, ... a forked child fails the n-th
allocation after the call starts (`_testcapi.set_nomemory(n, n + 1)`); the
sweep of a path ends at the first n that the call completes without reaching.
Every run must end in the path's normal result, its normal exception (same type
and arguments) or MemoryError: never the internal-fault exception, another
exception or a dead child (an abort). A forked child is a fresh process, so no
run sees what an earlier one left behind, and forking costs far less than
starting an interpreter.

The import is swept twice: a first import in a process that never imported the
module (the one-time slots of the exception types and interned names are still
empty), after which the child checks that a second import works; and a new
module object made by importlib.util.module_from_spec once the slots are filled.

Under an interpreter built with Py_DEBUG each child repeats its run and checks
that the interpreter's reference total and allocated blocks do not grow, so no
failure path leaks. Usage: sweep_allocation_failures.py [--path SUBSTRING]

It is meant for CPython 3.14: under 3.13 the interpreter itself loses the
exception of a C function now and then when the allocation that fails is its own
(a frame object for the traceback) and raises SystemError "error return without
exception set", as struct.unpack or bytes.fromhex do there too.
"""
import _imp
import argparse
import gc
import importlib
import importlib.util
import os
import sys
import tempfile
import time
import traceback

import _testcapi

# The shared test helpers: this directory's and the container builder above it.
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.dirname(HERE)]
from injection import call_failing_allocation  # noqa: E402
from public_paths import native_paths, public_paths  # noqa: E402

MODULE = "wexo_engine"
# The debug interpreter counts references; its children also watch for leaks.
LEAK_CHECK = hasattr(sys, "gettotalrefcount")
WARMUP_RUNS, MEASURED_RUNS = 2, 4
MAX_N = 20000  # far above any path's allocations: reaching it is a failure


def attempt(path, n):
    """One run of the path with allocation n failing (none if n is None).
    Returns (outcome, injected): outcome is the result or the exception;
    injected is False when the call completed before reaching allocation n."""
    if path.before is not None:
        path.before()
    return call_failing_allocation(path.call, n)


def describe(outcome):
    if isinstance(outcome, BaseException):
        return (type(outcome), outcome.args, type(outcome.__cause__), outcome.__suppress_context__)
    return ("result", type(outcome), outcome)


def verdict(path, outcome):
    """'normal', 'memory', or a text saying what went wrong."""
    if type(outcome) is MemoryError:
        return "memory"
    if path.check is not None:
        ok = path.check(outcome)
    else:
        ok = describe(outcome) == path.expected
    return "normal" if ok else f"unexpected outcome {describe(outcome)!r}"


def checked_run(path, n, problems):
    """Runs the path once; returns its verdict and whether the failure hit,
    adding what went wrong to `problems`."""
    outcome, injected = attempt(path, n)
    v = verdict(path, outcome)
    del outcome
    if v not in ("normal", "memory"):
        problems.append(v)
    elif not injected and v != "normal":
        problems.append(f"not injected, yet {v}")
    elif path.after is not None and (problem := path.after()):
        problems.append(problem)
    return v, injected


def totals_now():
    gc.collect()
    return sys.gettotalrefcount(), sys.getallocatedblocks()


def growth(path, n, problems):
    """What MEASURED_RUNS runs leave behind: (references, allocated blocks)."""
    # Holding a measurement costs references and blocks of its own: the second
    # one tells how much, to subtract at the end.
    for _ in range(WARMUP_RUNS):
        checked_run(path, n, problems)
    first = totals_now()
    before = totals_now()
    for _ in range(MEASURED_RUNS):
        checked_run(path, n, problems)
    after = totals_now()
    return [(c - b) - (b - a) for a, b, c in zip(first, before, after)]


def child_run(path, n, report):
    gc.disable()
    problems = []
    v, injected = checked_run(path, n, problems)
    if LEAK_CHECK and path.leak_check and not problems:
        # A failure path must leave behind no more than the normal path does
        # (the interpreter's own caches may grow on either). Each is measured
        # after runs of its own, which settle what the other left cached.
        normal = growth(path, None, problems)
        failing = growth(path, n, problems)
        extra = [f - c for f, c in zip(failing, normal)]
        if extra[0] > 0 or extra[1] > 0:
            problems.append(f"leak over {MEASURED_RUNS} runs: references +{extra[0]}, blocks +{extra[1]}")
    lines = [f"{v} {'injected' if injected else 'complete'}"] + problems
    os.write(report, ("\n".join(lines) + "\n").encode())


def run_child(path, n, errlog):
    """Forks a child for allocation n; returns (verdict line, problems)."""
    read_end, write_end = os.pipe()
    errlog.seek(0)
    errlog.truncate()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(read_end)
            os.dup2(errlog.fileno(), 2)
            child_run(path, n, write_end)
        except BaseException:  # noqa: B036 - a fault of the sweep itself, shown with the child's stderr
            traceback.print_exc()
        finally:
            os._exit(0)
    os.close(write_end)
    chunks = []
    while chunk := os.read(read_end, 65536):
        chunks.append(chunk)
    os.close(read_end)
    _, status = os.waitpid(pid, 0)
    lines = b"".join(chunks).decode().splitlines()
    problems = []
    if os.WIFSIGNALED(status):
        problems.append(f"child killed by signal {os.WTERMSIG(status)}")
    elif not lines:
        problems.append("child reported nothing")
    if lines and " " in lines[0] and lines[0].split()[0] in ("normal", "memory"):
        head, problems_in_child = lines[0], lines[1:]
    else:
        head, problems_in_child = None, lines
    problems += problems_in_child
    if problems:
        errlog.seek(0)
        err = errlog.read().decode(errors="replace").strip()
        if err:
            problems.append("stderr of the child:\n" + err)
    return head, problems


class Path:
    """A public path: `call` runs it; `before` prepares each run, outside the
    failure; `after` checks what must hold after each run and returns a problem
    or None; `check` tells a normal outcome, which is otherwise the one of a run
    with nothing failing."""

    def __init__(self, name, call, *, before=None, after=None, check=None, leak_check=True):
        self.name, self.call, self.before, self.after = name, call, before, after
        self.check, self.leak_check = check, leak_check
        self.expected = None


def sweep(path, errlog):
    if path.check is None:
        # The normal outcome, from a run with nothing failing.
        if path.before is not None:
            path.before()
        try:
            outcome = path.call()
        except BaseException as error:  # noqa: B036
            outcome = error
        path.expected = describe(outcome)
    start = time.monotonic()
    counts = {"normal": 0, "memory": 0}
    for n in range(MAX_N):
        head, problems = run_child(path, n, errlog)
        if problems:
            print(f"FAIL {path.name}: allocation {n}:\n  " + "\n  ".join(problems))
            return False
        kind, state = head.split()
        counts[kind] += 1
        if state == "complete":
            print(f"ok   {path.name}: {n + 1} runs ({counts['memory']} MemoryError, {counts['normal']} normal) "
                  f"in {time.monotonic() - start:.1f}s")
            return True
    print(f"FAIL {path.name}: still allocating after {MAX_N} runs")
    return False


# ---- the paths -------------------------------------------------------------

# Paths of the table that the sweep leaves out under the debug interpreter. An
# internal fault raised by Python code the module calls is printed
# (PyErr_PrintEx) and raised again as a new one; with allocations failing inside
# the interpreter's printing, three references stay behind (allocation 4) and
# the debug interpreter stops on an assertion in _Py_Dealloc (allocation 59).
# Both are the interpreter's: with the printing taken out of the module, the
# path sweeps clean under the debug interpreter. The release interpreter's
# sweep, the leak check and the tests run the path.
DEBUG_NOT_SWEPT = {"__index__ raising the internal fault"}


def first_import_check(outcome):
    return type(outcome).__name__ == "module" and outcome.__name__ == MODULE and len(outcome.__all__) == 13


def import_again():
    """After a first import under failure: a new import works, with every type."""
    sys.modules.pop(MODULE, None)
    try:
        w = importlib.import_module(MODULE)
        blob = w.encode(b"again")
        if w.decode(blob) != b"again":
            return "the import after a failed one decodes wrongly"
        for name in w.__all__[5:]:
            error_type = getattr(w, name)
            if not (isinstance(error_type, type) and issubclass(error_type, w.WexoError)):
                return f"the import after a failed one has a broken {name}"
        try:
            w.decode(blob[:-1] + b"X")
            return "the import after a failed one raises no BadMagicError"
        except w.BadMagicError:
            pass
        return None
    except BaseException as error:  # noqa: B036
        return f"the import after a failed one raised {error!r}"


def import_paths(spec_finder):
    return [
        Path("first import", lambda: importlib.import_module(MODULE), before=spec_finder,
             check=first_import_check, after=import_again, leak_check=False),
    ]


def module_paths(w):
    # A new module object executed by the call the import makes once it has
    # the object. The finder, the import locks, the loader's Python code and
    # the making of the object are left out: their own failure paths are the
    # interpreter's business (some of them keep references), and the first
    # import above covers them.
    # The objects are made here, before any child forks: making one keeps a few
    # references in the interpreter, a varying number, which would blur the
    # reference totals.
    found = importlib.util.find_spec(MODULE)
    unexecuted = [importlib.util.module_from_spec(found) for _ in range(1 + 2 * (WARMUP_RUNS + MEASURED_RUNS))]
    new_module = []

    def take_module():
        new_module[:] = [unexecuted.pop()]

    def execute_module():
        module = new_module.pop()
        _imp.exec_dynamic(module)
        return module

    def module_check(outcome):
        return type(outcome).__name__ == "module" and outcome.__all__ == w.__all__ and outcome.decode is not w.decode

    # Every path of the table (but those above, under the debug interpreter),
    # whose normal outcome is that of a run with nothing failing; then a new
    # module object: the execution step with its slots filled.
    left_out = DEBUG_NOT_SWEPT if LEAK_CHECK else set()
    paths = [Path(name, path.call) for name, path in public_paths(w).items() if name not in left_out]
    paths.append(Path("new module object", execute_module, before=take_module, check=module_check))
    return paths


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--path", default="", help="sweep only the paths whose name holds this")
    args = parser.parse_args()
    if MODULE in sys.modules:
        raise SystemExit("the first-import path needs a process that has not imported the module")
    if importlib.util.find_spec(MODULE) is None:
        raise SystemExit(f"{MODULE} is not on the path")
    # Errors that cannot be raised go to the unraisable hook. The interpreter's
    # default hook keeps a reference when its own allocations fail; printing is
    # not what this sweep checks, so the hook stays quiet.
    sys.unraisablehook = lambda unraisable: None
    print(f"sweeping under {sys.executable}" + (" with the reference-total check" if LEAK_CHECK else ""))
    start = time.monotonic()
    failed = []
    swept = 0
    with tempfile.TemporaryFile() as errlog:
        # The finder's caches are warm, so the failures fall on the import itself.
        paths = import_paths(lambda: importlib.util.find_spec(MODULE))
        for path in paths:
            if args.path in path.name:
                swept += 1
                if not sweep(path, errlog):
                    failed.append(path.name)
        w = importlib.import_module(MODULE)
        for path in module_paths(w):
            if args.path in path.name:
                swept += 1
                if not sweep(path, errlog):
                    failed.append(path.name)
        # The wexo package's native module, every path of its table.
        import wexo._native as native
        with tempfile.TemporaryDirectory() as files:
            for name, native_path in native_paths(native, w, files).items():
                if args.path in name:
                    swept += 1
                    if not sweep(Path(name, native_path.call), errlog):
                        failed.append(name)
    print(f"{time.monotonic() - start:.1f}s in all")
    # The line that dev/test counts: each path is one test.
    print(f"allocation-failure sweep: {swept - len(failed)} passed, {len(failed)} failed")
    if failed:
        print("allocation-failure sweep FAILED: " + ", ".join(failed))
        sys.exit(1)
    print("allocation-failure sweep: every path survived every failed allocation")


if __name__ == "__main__":
    main()

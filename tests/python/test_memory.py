"""Running out of memory anywhere in the module raises MemoryError, which a caller
can catch: never the internal-fault exception, never an abort.

Most tests fail each interpreter allocation of one call in turn with CPython's
fault injector (`_testcapi.set_nomemory`), in a fresh interpreter, so that a
crash fails the test instead of ending the test run. The allocation-failure
sweep (tests/python/allocation) does the same for every public path."""
import pytest

import wexo_engine as w
from conftest import run_python
from public_paths import IndexRaises

pytest.importorskip("_testcapi")

# Fails allocation k of call() for k = 0, 1, 2, ... and returns what each run
# ended in, up to the first run that completed before reaching allocation k.
OUTCOMES = """
from allocation.injection import call_failing_allocation

def outcomes(call):
    seen = []
    for k in range(10000):
        result, reached = call_failing_allocation(call, k)
        if isinstance(result, BaseException):
            seen.append((type(result).__name__, str(result)))
        else:
            seen.append(("result", repr(result)))
        if not reached:
            return seen
    raise AssertionError("the call never completed")
"""


def sweep_one_call(fresh_python, setup, call):
    """The outcomes of `call` with each of its allocations failing in turn."""
    proc = fresh_python(OUTCOMES + setup + f"\nprint(repr(outcomes(lambda: {call})))\n")
    return eval(proc.stdout.strip().splitlines()[-1])  # noqa: S307 - our own child's repr


@pytest.fixture(scope="module")
def interpreter_keeps_its_exceptions():
    """Skips where the interpreter itself loses the exception of a C function
    when the allocation that fails is one of its own, raising SystemError "error
    return without exception set" instead, as CPython 3.13 does for divmod(1, 0)
    (3.14 does not). There the outcomes of the module's calls cannot be judged:
    the same SystemError would come of a module that lost an exception itself."""
    outcomes = sweep_one_call(run_python, "", "divmod(1, 0)")
    if any(kind == "SystemError" for kind, _ in outcomes):
        pytest.skip("this interpreter turns its own failed allocations into SystemError "
                    f"(divmod(1, 0) gave {sorted(set(outcomes))})")


MODULE_SETUP = """
import wexo_engine as w
from public_paths import public_paths
paths = public_paths(w)
"""


# One call per kind of path that used to end in an abort or the internal-fault
# exception when an allocation failed, from the table of public paths. For each,
# the first allocation of the call is one the module makes (or, for comp_type,
# the interpreter's TypeError).
@pytest.mark.parametrize("name", [
    "bad magic",                                # a codec error's message and exception object
    "unknown type in encode",                   # the same, from the encoder
    "missing argument",                         # an argument error's message
    "unexpected keyword with lone surrogates",  # a keyword's text, repaired from lone surrogates
    "data of the wrong type",                   # the conversion message and its label
    "comp_type of the wrong type",              # an interpreter TypeError, relabelled
    "__index__ raising TypeError",              # __index__ raising TypeError, relabelled
])
@pytest.mark.usefixtures("interpreter_keeps_its_exceptions")
def test_each_failed_allocation_raises_memory_error(fresh_python, name):
    outcomes = sweep_one_call(fresh_python, MODULE_SETUP, f"paths[{name!r}].call()")
    normal = outcomes[-1]  # the run that reached no failure
    assert normal[0] != "MemoryError"
    assert outcomes[0] == ("MemoryError", "")
    assert all(outcome in (normal, ("MemoryError", "")) for outcome in outcomes), outcomes


@pytest.mark.usefixtures("interpreter_keeps_its_exceptions")
def test_internal_fault_raised_while_memory_runs_out(fresh_python):
    # The guard's own work of raising a fault (its message, its type) fails:
    # MemoryError, where it used to abort. A fault raised in full is unchanged.
    setup = "import _wexo_probe as probe\n"
    outcomes = sweep_one_call(fresh_python, setup, "probe.fault('broken assumption')")
    assert outcomes[0] == ("MemoryError", "")
    assert outcomes[-1] == ("InternalFault", "broken assumption")
    assert set(outcomes) == {("MemoryError", ""), ("InternalFault", "broken assumption")}


def test_import_while_memory_runs_out_then_again(fresh_python):
    # Each k in a forked process that has never imported the module, so the
    # one-time slots of the exception types and names start empty; after the
    # failed import, the next one in the same process must work in full.
    fresh_python("""
        import importlib, importlib.util, os, sys, traceback
        from allocation.injection import call_failing_allocation
        importlib.util.find_spec("wexo_engine")  # warm the finder's caches

        def child(k):
            outcome, reached = call_failing_allocation(lambda: importlib.import_module("wexo_engine"), k)
            first = "imported" if not isinstance(outcome, BaseException) else type(outcome).__name__
            # Before 3.13 the import system's own module lock is a thread lock,
            # whose failed allocation importlib reports as this RuntimeError
            # before the module is reached.
            if sys.version_info < (3, 13) and type(outcome) is RuntimeError and str(outcome) == "can't allocate lock":
                first = "MemoryError"
            assert first in ("imported", "MemoryError"), (k, first)
            sys.modules.pop("wexo_engine", None)
            import wexo_engine as w
            assert w.decode(w.encode(b"again")) == b"again"
            assert [type(e).__name__ for e in (w.BadMagicError, w.Lz4Error)] == ["type", "type"]
            try:
                w.decode(b"abc")
                raise AssertionError("TooSmallError not raised")
            except w.TooSmallError as error:
                assert isinstance(error, w.WexoError) and isinstance(error, ValueError)
            return reached

        # Every third k keeps the test short; the sweep tries every one.
        memory_errors = 0
        for k in range(0, 10000, 3):
            read_end, write_end = os.pipe()
            pid = os.fork()
            if pid == 0:
                status = 1
                try:
                    os.write(write_end, b"reached" if child(k) else b"complete")
                    status = 0
                except BaseException:
                    traceback.print_exc()
                finally:
                    os._exit(status)
            os.close(write_end)
            said = os.read(read_end, 100)
            os.close(read_end)
            _, status = os.waitpid(pid, 0)
            assert status == 0, f"allocation {k}: child ended with status {status:#x}"
            if said == b"complete":
                break
            memory_errors += 1
        assert memory_errors > 20, memory_errors  # the import makes many objects
    """)


# Python code the module calls can report a failed allocation too. Where the
# module would replace the error it took with a text of its own, a MemoryError
# is kept instead; these need no fault injection.
class StrRunsOutOfMemory(str):
    def __str__(self):
        raise MemoryError


class MessageRunsOutOfMemory:
    def __str__(self):
        raise MemoryError


def test_memory_error_from_rendering_a_keyword():
    with pytest.raises(MemoryError):
        w.decode(**{StrRunsOutOfMemory("nope"): 1})


def test_memory_error_from_rendering_a_relabelled_error():
    with pytest.raises(MemoryError):
        w.encode(b"", IndexRaises(TypeError, MessageRunsOutOfMemory()))

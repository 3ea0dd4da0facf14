import sys

import pytest

import wexo_engine

ALL = [
    "COMP_NONE", "COMP_LZ4", "COMP_LZ4_HC", "decode", "encode", "WexoError", "TooSmallError",
    "BadMagicError", "SizeMismatchError", "CrcMismatchError", "DecompressedSizeMismatchError",
    "UnknownCompressionError", "Lz4Error",
]
EXCEPTION_NAMES = ALL[5:]


def test_attributes_and_all():
    assert wexo_engine.__all__ == ALL
    assert wexo_engine.__doc__ == ""
    assert (wexo_engine.COMP_NONE, wexo_engine.COMP_LZ4, wexo_engine.COMP_LZ4_HC) == (0, 1, 2)
    assert all(type(getattr(wexo_engine, n)) is int for n in ALL[:3])
    namespace = {}
    exec("from wexo_engine import *", namespace)
    assert sorted(k for k in namespace if k != "__builtins__") == sorted(ALL)
    assert not hasattr(wexo_engine, "PyWexoError")


def test_functions():
    for name, signature in (("decode", "(data)"), ("encode", "(data, comp_type=2)")):
        function = getattr(wexo_engine, name)
        assert function.__name__ == function.__qualname__ == name
        assert function.__module__ == "wexo_engine"
        assert function.__self__ is None
        assert function.__text_signature__ == signature
    assert wexo_engine.decode.__doc__.startswith("Decode a WEXO-wrapped blob, verifying integrity.\n")
    assert wexo_engine.encode.__doc__.endswith("    If `comp_type` is not a recognized value.")
    import inspect
    assert str(inspect.signature(wexo_engine.encode)) == "(data, comp_type=2)"


# It swaps the module in sys.modules, which every other thread imports from.
@pytest.mark.thread_unsafe
def test_reimport_makes_new_module_with_same_exception_types():
    old = sys.modules.pop("wexo_engine")
    try:
        import wexo_engine as new
        assert new is not old
        assert new.decode is not old.decode
        for name in EXCEPTION_NAMES:
            assert getattr(new, name) is getattr(old, name)
        with pytest.raises(old.TooSmallError):
            new.decode(b"abc")
    finally:
        sys.modules["wexo_engine"] = old


SUBINTERPRETER_CODE = """
import wexo_engine
assert wexo_engine.decode(wexo_engine.encode(b"sub")) == b"sub"
try:
    wexo_engine.decode(b"x")
except wexo_engine.TooSmallError as e:
    assert str(e) == "File too small (1 bytes)"
else:
    raise AssertionError("decode(b'x') raised nothing")
print("sub", id(wexo_engine.WexoError), id(wexo_engine.Lz4Error))
"""


# Runs code in a new subinterpreter, legacy (sharing the main interpreter's
# lock) or isolated (with its own), and prints "refused: TYPE MESSAGE" for what
# it raised. 3.13 has _interpreters; 3.12 the same as _xxsubinterpreters, whose
# failures are raised as RunFailedError("<class 'TYPE'>: MESSAGE").
RUN_IN_SUBINTERPRETER = """
import sys
def run_in_subinterpreter(kind, code):
    if sys.version_info >= (3, 13):
        import _interpreters
        interp = _interpreters.create(_interpreters.new_config(kind))
        try:
            failure = _interpreters.run_string(interp, code)
            if failure:
                print("refused:", failure.type.__name__, failure.msg)
        finally:
            _interpreters.destroy(interp)
    else:
        import _xxsubinterpreters
        interp = _xxsubinterpreters.create(isolated=kind == "isolated")
        try:
            _xxsubinterpreters.run_string(interp, code)
        except _xxsubinterpreters.RunFailedError as failure:
            kind, _, msg = str(failure).partition(": ")
            print("refused:", kind.split("'")[1], msg)
        finally:
            _xxsubinterpreters.destroy(interp)
"""


def test_legacy_subinterpreter_shares_exception_types(fresh_python):
    proc = fresh_python(RUN_IN_SUBINTERPRETER + f"""
import wexo_engine
print("main", id(wexo_engine.WexoError), id(wexo_engine.Lz4Error), flush=True)
run_in_subinterpreter("legacy", {SUBINTERPRETER_CODE!r})
""")
    main, sub = proc.stdout.split("\n")[:2]
    assert main.split()[1:] == sub.split()[1:]


# 3.11 has no isolated subinterpreters: each shares the main interpreter's lock.
@pytest.mark.skipif(sys.version_info < (3, 12), reason="CPython 3.11 has no interpreters with a lock of their own")
def test_isolated_subinterpreter_refuses_import(fresh_python):
    proc = fresh_python(RUN_IN_SUBINTERPRETER + """
run_in_subinterpreter("isolated", "import wexo_engine")
""")
    assert proc.stdout == "refused: ImportError module wexo_engine does not support loading in subinterpreters\n"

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


def test_legacy_subinterpreter_shares_exception_types(fresh_python):
    proc = fresh_python(f"""
        import _interpreters, wexo_engine
        print("main", id(wexo_engine.WexoError), id(wexo_engine.Lz4Error), flush=True)
        interp = _interpreters.create(_interpreters.new_config("legacy"))
        try:
            failure = _interpreters.run_string(interp, {SUBINTERPRETER_CODE!r})
            assert failure is None, failure
        finally:
            _interpreters.destroy(interp)
    """)
    main, sub = proc.stdout.split("\n")[:2]
    assert main.split()[1:] == sub.split()[1:]


def test_isolated_subinterpreter_refuses_import(fresh_python):
    proc = fresh_python("""
        import _interpreters
        interp = _interpreters.create(_interpreters.new_config("isolated"))
        try:
            failure = _interpreters.run_string(interp, "import wexo_engine")
            print("refused:", failure.type.__name__, failure.msg) if failure else print("imported")
        finally:
            _interpreters.destroy(interp)
    """)
    assert proc.stdout == "refused: ImportError module wexo_engine does not support loading in subinterpreters\n"

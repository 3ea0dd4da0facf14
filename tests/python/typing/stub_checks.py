"""Checked by `mypy --strict` only (never run): the type stubs describe the module.

Each `type: ignore[code]` states an error that the stubs must report; with
--strict an ignore that is not needed is an error itself, so a stub that became
too loose fails the check as surely as one that became too strict.
"""
from typing import Final, Literal, assert_type

import wexo_engine

assert_type(wexo_engine.decode(b""), bytes)
assert_type(wexo_engine.encode(b""), bytes)
assert_type(wexo_engine.encode(data=b"", comp_type=wexo_engine.COMP_NONE), bytes)
assert_type(wexo_engine.COMP_NONE, Literal[0])
assert_type(wexo_engine.COMP_LZ4, Literal[1])
assert_type(wexo_engine.COMP_LZ4_HC, Literal[2])

wexo_engine.COMP_LZ4 = 3  # type: ignore[misc]
wexo_engine.decode("text")  # type: ignore[arg-type]
wexo_engine.encode(b"", "fast")  # type: ignore[arg-type]
wexo_engine.encode(b"", 2, 3)  # type: ignore[call-arg]
wexo_engine.decode(blob=b"")  # type: ignore[call-arg]
wexo_engine.compress(b"")  # type: ignore[attr-defined]

# The base class is published as WexoError; its runtime name is PyWexoError.
base: type[ValueError] = wexo_engine.WexoError
assert_type(wexo_engine.WexoError(), wexo_engine.WexoError)
ERRORS: Final = (
    wexo_engine.TooSmallError,
    wexo_engine.BadMagicError,
    wexo_engine.SizeMismatchError,
    wexo_engine.CrcMismatchError,
    wexo_engine.DecompressedSizeMismatchError,
    wexo_engine.UnknownCompressionError,
    wexo_engine.Lz4Error,
)
for error_type in ERRORS:
    as_base: type[wexo_engine.WexoError] = error_type
try:
    wexo_engine.decode(b"")
except wexo_engine.WexoError as error:
    assert_type(error, wexo_engine.WexoError)
    as_value_error: ValueError = error

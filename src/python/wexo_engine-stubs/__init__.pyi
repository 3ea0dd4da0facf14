# Type information for the wexo_engine extension module, shipped as a stub-only
# package next to it so that type checkers and editors find it after pip install.
from typing import Final, type_check_only

__all__ = [
    "COMP_NONE",
    "COMP_LZ4",
    "COMP_LZ4_HC",
    "decode",
    "encode",
    "WexoError",
    "TooSmallError",
    "BadMagicError",
    "SizeMismatchError",
    "CrcMismatchError",
    "DecompressedSizeMismatchError",
    "UnknownCompressionError",
    "Lz4Error",
]

COMP_NONE: Final = 0
COMP_LZ4: Final = 1
COMP_LZ4_HC: Final = 2

def decode(data: bytes) -> bytes: ...
def encode(data: bytes, comp_type: int = 2) -> bytes: ...

# The base class is published as WexoError but its own name is PyWexoError, which
# is what tracebacks and repr() show; there is no module attribute of that name.
@type_check_only
class PyWexoError(ValueError): ...

WexoError = PyWexoError

class TooSmallError(PyWexoError): ...
class BadMagicError(PyWexoError): ...
class SizeMismatchError(PyWexoError): ...
class CrcMismatchError(PyWexoError): ...
class DecompressedSizeMismatchError(PyWexoError): ...
class UnknownCompressionError(PyWexoError): ...
class Lz4Error(PyWexoError): ...

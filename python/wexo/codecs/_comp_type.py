"""The compression type that every codec of this package is configured with."""
import wexo_engine

# What each codec writes unless told otherwise: the module's own default.
DEFAULT_COMP_TYPE = wexo_engine.COMP_LZ4_HC

_COMP_TYPES = (wexo_engine.COMP_NONE, wexo_engine.COMP_LZ4, wexo_engine.COMP_LZ4_HC)


def checked_comp_type(value: object) -> int:
    """`value` if it is one of the three types, checked when a codec is made so
    that a bad configuration fails where it is written, not at the first chunk."""
    # bool is an int, but a configuration saying `true` is a mistake, not type 1.
    if type(value) is not int:
        raise TypeError(f"comp_type must be an int (0, 1 or 2), not {type(value).__name__}")
    if value not in _COMP_TYPES:
        raise ValueError(f"comp_type must be 0 (COMP_NONE), 1 (COMP_LZ4) or 2 (COMP_LZ4_HC), not {value}")
    return value

"""WEXO files for people and data stacks: the `wexo` command and codecs.

The package is pure Python and reaches the container codec only through the
public names of `wexo_engine`. It imports nothing but the standard library at
import time, so that the command starts as fast as the module does.
"""

# fsspec has no entry point for compressions: "wexo" is registered when fsspec
# is loaded (at once if it already is). This imports only `sys`.
from wexo.codecs.fsspec_hook import register_with_fsspec as _register_with_fsspec

_register_with_fsspec()

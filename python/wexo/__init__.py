"""WEXO files for people and data stacks: the `wexo` command and codecs.

The package is pure Python and reaches the container codec only through the
public names of `wexo_engine`. It imports nothing but the standard library at
import time, so that the command starts as fast as the module does.
"""

# The distribution's version, written here rather than read from its metadata:
# importlib.metadata costs more than the rest of the command's start-up. A test
# checks that the two agree.
__version__ = "0.1.0"

# fsspec has no entry point for compressions: "wexo" is registered when fsspec
# is loaded (at once if it already is). This imports only `sys`.
from wexo.codecs.fsspec_hook import register_with_fsspec as _register_with_fsspec  # noqa: E402

_register_with_fsspec()

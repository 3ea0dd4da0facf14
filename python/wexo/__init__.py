"""WEXO files for people and data stacks: the `wexo` command and codecs.

The package is pure Python and reaches the container codec only through the
public names of `wexo_engine`. It imports nothing but the standard library at
import time, so that the command starts as fast as the module does.
"""

"""The modules that some tests need and some interpreters lack, imported or the
test skipped. pytest.importorskip does this, but skipping on an ImportError other
than ModuleNotFoundError (a library that is there but does not load) without a
warning needs its exc_type, which Debian 12's pytest 7.2 (for its arm64 CPython
3.11) does not have."""
import importlib

import pytest


def import_or_skip(name, reason):
    try:
        return importlib.import_module(name)
    except ImportError:
        pytest.skip(reason, allow_module_level=True)

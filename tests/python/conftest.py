import os
import subprocess
import sys
import textwrap

import pytest


def run_python(code, *, check=True, timeout=120):
    """Runs `code` in a fresh interpreter that sees the same module path."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True, text=True, env=env, timeout=timeout,
    )
    if check and proc.returncode != 0:
        raise AssertionError(f"exit {proc.returncode}\nstdout:\n{proc.stdout}\nstderr:\n{proc.stderr}")
    return proc


@pytest.fixture
def fresh_python():
    return run_python


@pytest.fixture(scope="session")
def reference():
    """The hand-written container of reference.py. Debian builds python3-lz4 for
    one interpreter only, so the tests that compare with it skip elsewhere while
    the rest of their file runs."""
    pytest.importorskip("lz4.block", reason="python3-lz4 does not import on this interpreter",
                        exc_type=ImportError)
    import reference
    return reference

import shutil
import subprocess

import pytest

import wexo_engine


@pytest.mark.skipif(shutil.which("nm") is None, reason="nm not available")
def test_only_the_init_function_is_exported():
    out = subprocess.run(["nm", "-D", "--defined-only", wexo_engine.__file__],
                         capture_output=True, text=True, check=True).stdout
    symbols = [line.split()[-1] for line in out.splitlines() if line.strip()]
    assert symbols == ["PyInit_wexo_engine"]

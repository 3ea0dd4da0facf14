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


@pytest.mark.skipif(shutil.which("nm") is None, reason="nm not available")
def test_the_packages_native_module_sits_in_the_package_and_exports_only_its_init_function():
    native = pytest.importorskip("wexo._native", reason="the wexo package's native module is not on the path")
    import os

    import wexo

    assert os.path.dirname(native.__file__) == os.path.dirname(wexo.__file__)
    out = subprocess.run(["nm", "-D", "--defined-only", native.__file__],
                         capture_output=True, text=True, check=True).stdout
    symbols = [line.split()[-1] for line in out.splitlines() if line.strip()]
    assert symbols == ["PyInit__native"]

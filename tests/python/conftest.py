import os
import shutil
import subprocess
import sys
import textwrap

import pytest

from optional_imports import import_or_skip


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
    import_or_skip("lz4.block", "python3-lz4 does not import on this interpreter")
    import reference
    return reference


def elf_machine(path):
    with open(path, "rb") as f:
        header = f.read(20)
    return int.from_bytes(header[18:20], "little") if header[:4] == b"\x7fELF" else None


@pytest.fixture(scope="session")
def strace():
    """strace, when it can trace this interpreter. Tests that use it skip where it
    is missing or cannot trace this interpreter (no ptrace; an interpreter run
    under qemu, which strace would see as qemu), unless WEXO_REQUIRE_STRACE=1,
    where that is a failure instead."""
    def unavailable(reason):
        if os.environ.get("WEXO_REQUIRE_STRACE") == "1":
            pytest.fail(f"{reason} (WEXO_REQUIRE_STRACE=1)")
        pytest.skip(reason)

    path = shutil.which("strace")
    if path is None:
        unavailable("strace is not installed")
    # Under qemu-user the interpreter is of another architecture than the strace
    # found on the path, and what strace would trace is qemu.
    if elf_machine(os.path.realpath(path)) != elf_machine(os.path.realpath(sys.executable)):
        unavailable("the interpreter runs under emulation: strace would trace the emulator")
    probe = subprocess.run([path, "-f", "-o", os.devnull, sys.executable, "-c", "pass"],
                           capture_output=True, text=True)
    if probe.returncode != 0:
        unavailable(f"strace cannot trace here: {probe.stderr.strip()}")
    return path

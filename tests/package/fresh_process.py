"""Code run in a new interpreter, one that has imported nothing of ours: what
entry points and import hooks do is only seen there."""
import subprocess
import sys
import textwrap


def run_fresh(code: str, *args: str) -> str:
    """Run `code` with `args` as sys.argv[1:] from /, away from the checkout, and
    return what it printed; a failure shows its traceback."""
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(code), *args],
                            capture_output=True, text=True, cwd="/", timeout=120)
    assert result.returncode == 0, result.stderr
    return result.stdout

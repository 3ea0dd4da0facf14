"""A process that exits while other threads are inside long calls ends cleanly.

CPython 3.11 to 3.13 end a daemon thread that asks for the interpreter back while
the interpreter is finalizing; glibc does it with a forced unwind through the
module's frames. 3.14 and later park such a thread instead. Either way the
process must exit with status 0 and nothing from the C++ runtime on stderr
(before the module let that unwind pass, every such exit on 3.13 aborted with
"terminate called without an active exception")."""
import os
import platform
import subprocess
import sys
import textwrap

import pytest

# Each thread loops on calls that let go of the interpreter, so that at any
# moment one is likely to be inside the module, detached, and to come back
# while the main thread finalizes.
EXITING = textwrap.dedent("""
    import os, sys, threading, time
    import wexo_engine as w

    operation, comp_type, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    content = os.urandom(size // 2) + bytes(size - size // 2)
    blob = w.encode(content, comp_type)
    call = (lambda: w.encode(content, comp_type)) if operation == "encode" else (lambda: w.decode(blob))
    started = threading.Barrier(3)

    def loop():
        started.wait()
        while True:
            call()

    class Linger:
        # Released while the interpreter finalizes (when sys.modules is
        # emptied), after threads have been told to stop: its sleep lets go
        # of the interpreter, so that the threads' calls end and ask for it
        # back in that window, where a bare exit would often end the process
        # before any of them does.
        def __init__(self):
            self.sleep = time.sleep

        def __del__(self):
            self.sleep(0.2)

    sys.modules["linger"] = Linger()
    for _ in range(2):
        threading.Thread(target=loop, daemon=True).start()
    started.wait()
    time.sleep(0.05)
    print("main exits", flush=True)
""")

# Sizes at which each call lets go of the interpreter yet ends within a few
# milliseconds, well inside the time that finalization takes: a call that
# outlasts it is still running when the process ends, and shows nothing.
CASES = [("encode", 0, 4 << 20), ("encode", 1, 1 << 20), ("encode", 2, 64 << 10),
         ("decode", 0, 2 << 20), ("decode", 1, 2 << 20), ("decode", 2, 2 << 20)]
# Enough runs to meet the race: before the fix every run of any case aborted.
RUNS = 4


def emulated():
    # The project's aarch64 interpreters run under qemu, where every run takes
    # seconds: one run of each case there (four suites run them).
    return platform.machine() == "aarch64"


def runtime_messages(stderr):
    # Under qemu with the CRC32 instructions hidden, the wrapper script that
    # starts the interpreter inherits a preload meant for the Arm process, and
    # the host's loader says it ignores it: a line of the test rig, not of the
    # process under test.
    return [line for line in stderr.splitlines() if "from LD_PRELOAD cannot be preloaded" not in line]


@pytest.mark.parametrize("operation,comp_type,size", CASES)
def test_exit_with_threads_inside_calls_ends_with_status_0(operation, comp_type, size):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    for _ in range(1 if emulated() else RUNS):
        proc = subprocess.run([sys.executable, "-c", EXITING, operation, str(comp_type), str(size)],
                              capture_output=True, text=True, env=env, timeout=120)
        assert (proc.returncode, proc.stdout, runtime_messages(proc.stderr)) == (0, "main exits\n", [])

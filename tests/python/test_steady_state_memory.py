"""A steady loop of calls gets no memory from the kernel.

A program that makes the same call over and over, in a process of its own,
should get its storage from memory the allocator already holds: new pages from
the kernel cost a fault each, and on a VM that is more than compressing them.
Each case runs in a fresh interpreter under strace, which counts the system
calls that map, unmap, move or grow memory (mmap, munmap, mremap, brk) or ask
for pages (madvise) over a stretch of calls after a few warm-up calls. Every
type, encode and decode, at 256 KiB (above glibc's least mapping size) and
4 MiB (where results also ask for their pages at once), and at 4 KiB and 64 KiB
(results on the allocator's heap, each call's result taking the memory the last
one gave back) where the result is made at its final size, on compressible and
on random content. No timing is involved: the counts are exact.
"""
import os
import subprocess
import sys
import textwrap

import pytest

WARM_UP_CALLS = 5
COUNTED_CALLS = 20
MEMORY_CALLS = ("mmap", "munmap", "mremap", "brk", "madvise")
# A system call that nothing else in the child makes marks where counting starts and stops.
MARK = "getppid"

LOOP = textwrap.dedent(f"""
    import os, sys
    import wexo_engine as w
    op, comp_type, size, content = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    # Each input is made as one object: freeing a large temporary first would
    # already teach the allocator the sizes that the calls ask for.
    data = os.urandom(size) if content == "random" else os.urandom(4096) * (size // 4096)
    if op == "encode":
        call, argument = (lambda d: w.encode(d, comp_type)), data
    else:
        call, argument = w.decode, w.encode(data, comp_type)
    # Each result replaces the last, as in a user's loop.
    for _ in range({WARM_UP_CALLS}):
        result = call(argument)
    os.getppid()
    for _ in range({COUNTED_CALLS}):
        result = call(argument)
    os.getppid()
""")

# Small results too for the calls whose result has the size it was made with:
# an LZ4 encode below 128 KiB makes room for the worst case on the heap and
# gives the tail back, and an older glibc then moves the heap's top now and
# then (one brk in 20 calls of 64 KiB), which no call of the module decides.
def _sizes(op, comp_type):
    small = () if op == "encode" and comp_type != 0 else (4 * 1024, 64 * 1024)
    return small + (256 * 1024, 4 * 1024 * 1024)


CASES = [(op, comp_type, size, content)
         for op in ("encode", "decode")
         for comp_type in (0, 1, 2)
         for size in _sizes(op, comp_type)
         for content in ("compressible", "random")]


@pytest.fixture(scope="module")
def glibc_malloc():
    """The children use the allocator this process uses: skip under a sanitizer's
    (its runtime, preloaded here, is preloaded there too), which maps memory on
    terms of its own."""
    with open("/proc/self/maps") as maps:
        mapped = maps.read()
    if any(name in mapped for name in ("libasan", "libtsan")):
        pytest.skip("a sanitizer's allocator replaces glibc's here")


def memory_calls_between_marks(log):
    """The memory system calls between the two marks of an strace log."""
    counting, made = False, []
    for line in log.splitlines():
        name = line.split("(", 1)[0].split()[-1] if "(" in line else ""
        if name == MARK:
            if counting:
                return made
            counting = True
        elif counting and name in MEMORY_CALLS:
            made.append(line)
    raise AssertionError(f"the marks were not both found in the log:\n{log[-2000:]}")


@pytest.mark.parametrize("op, comp_type, size, content", CASES,
                         ids=[f"{op}-type{t}-{s // 1024}K-{c}" for op, t, s, c in CASES])
def test_a_steady_loop_makes_no_memory_system_calls(strace, glibc_malloc, tmp_path, op, comp_type, size, content):
    log = tmp_path / "strace.log"
    # The allocator as a plain process has it. Setting any of glibc's malloc
    # variables fixes the size from which it maps blocks, and then every result
    # of 128 KiB or more is a mapping of its own whatever the module does; a
    # Dask cluster started earlier in this process leaves MALLOC_TRIM_THRESHOLD_ set.
    env = {k: v for k, v in os.environ.items() if not (k.startswith("MALLOC_") or k == "GLIBC_TUNABLES")}
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    proc = subprocess.run(
        [strace, "-f", "-qq", "-o", str(log), "-e", f"trace={','.join(MEMORY_CALLS)},{MARK}",
         sys.executable, "-c", LOOP, op, str(comp_type), str(size), content],
        capture_output=True, text=True, env=env, timeout=300)
    assert proc.returncode == 0, proc.stderr
    made = memory_calls_between_marks(log.read_text())
    assert not made, (f"{len(made)} memory system calls in {COUNTED_CALLS} {op} calls after the warm-up:\n"
                      + "\n".join(made[:12]))

"""The command under the limits a system sets: no thread to be had (a process
limit, an address-space limit), standard output that encodes only ASCII or is
closed, and files too large to read whole. Each subcommand ends with its
usual lines and status, never a traceback; a file that is no container is
told so from its footer, without being read."""
import os
import resource
import subprocess
import sys
import tempfile

import pytest
import wexo_engine as w

from helpers import WEXO, assert_no_traceback, error_lines

NOBODY = 65534
CONTENT = os.urandom(1 << 19) * 2  # large enough for the worker threads, at every type


@pytest.fixture
def shared_dir():
    """A directory that another user may use: pytest's own are root's alone."""
    path = tempfile.mkdtemp(prefix="wexo-limits-")
    os.chmod(path, 0o777)
    yield path
    for directory, subdirs, files in os.walk(path, topdown=False):
        for name in files:
            os.unlink(os.path.join(directory, name))
        for name in subdirs:
            os.rmdir(os.path.join(directory, name))
    os.rmdir(path)


def usable_by_others(path):
    """Whether a user other than root may reach `path`: every directory on
    its way searchable, the file itself readable, by anyone."""
    path = os.path.realpath(path)
    if not os.stat(path).st_mode & 0o004:
        return False
    while path != "/":
        path = os.path.dirname(path)
        if not os.stat(path).st_mode & 0o001:
            return False
    return True


def as_nobody_with_one_process():
    # Root is never held to RLIMIT_NPROC: an ordinary user is, and with a
    # limit of one, the process is all it may have: no thread starts.
    os.setgroups([])
    os.setgid(NOBODY)
    os.setuid(NOBODY)
    resource.setrlimit(resource.RLIMIT_NPROC, (1, 1))


# Runs the command with the address space limited to what it has once its
# modules are loaded and a little more: enough for the files' work, less than
# a thread's stack. A fixed limit would depend on the interpreter's size.
WITHIN_ADDRESS_SPACE = """
import resource, sys
import argparse, json, queue, threading
import wexo_engine
from wexo import cli, footer, info, local_storage, plan, report, threads, work
size = next(int(line.split()[1]) for line in open("/proc/self/status") if line.startswith("VmSize:")) << 10
resource.setrlimit(resource.RLIMIT_AS, (size + (7 << 20), resource.RLIM_INFINITY))
sys.exit(cli.main(sys.argv[1:]))
"""

LIMITS = {
    "process limit": dict(preexec_fn=as_nobody_with_one_process),
    "address-space limit": dict(command=[sys.executable, "-c", WITHIN_ADDRESS_SPACE]),
    "ASCII output": dict(env={"PYTHONIOENCODING": "ascii", "LC_ALL": "C"}),
    "closed standard output": dict(preexec_fn=lambda: os.close(1)),
}
# (arguments, exit status where standard output is closed): info writes its
# rows there; the others write files and need it for nothing.
SUBCOMMANDS = [(["info", "été.wexo", "big.wexo"], 2), (["test", "été.wexo", "big.wexo"], 0),
               (["encode", "-f", "--type", "lz4", "été", "big"], 0), (["encode", "-f", "--type", "hc", "big"], 0),
               (["decode", "-f", "-o", "out", "été.wexo", "big.wexo"], 0)]


@pytest.mark.parametrize("limit", LIMITS)
@pytest.mark.parametrize("args, closed_status", SUBCOMMANDS, ids=lambda a: " ".join(a) if isinstance(a, list) else "")
def test_every_subcommand_under_limits_ends_without_a_traceback(shared_dir, limit, args, closed_status):
    for name in ("été", "big"):
        with open(os.path.join(shared_dir, name), "wb") as f:
            f.write(CONTENT)
        with open(os.path.join(shared_dir, name + ".wexo"), "wb") as f:
            f.write(w.encode(CONTENT, w.COMP_LZ4))
    for name in os.listdir(shared_dir):
        os.chmod(os.path.join(shared_dir, name), 0o666)
    if limit == "process limit" and not all(map(usable_by_others, (sys.executable, os.__file__, w.__file__))):
        # pyenv's interpreters live under root's own home, which nobody else may enter.
        pytest.skip("this interpreter cannot be run by another user")
    options = dict(LIMITS[limit])
    command = options.pop("command", WEXO)
    proc = subprocess.run([*command, *args], cwd=shared_dir, capture_output=True, timeout=120,
                          env=dict(os.environ, **options.pop("env", {})), **options)
    assert_no_traceback(proc)
    expected = closed_status if limit == "closed standard output" else 0
    assert proc.returncode == expected, proc.stderr.decode()
    if expected == 2:
        assert error_lines(proc) == ["wexo: standard output is closed"]
        return
    assert error_lines(proc) == []
    if args[0] == "info" and limit == "ASCII output":
        assert proc.stdout.splitlines()[1].endswith(b"  \\xe9t\\xe9.wexo")  # escaped, as in error lines
    if args[0] in ("encode", "decode"):
        for name in ("été", "big"):
            written = os.path.join(shared_dir, "out", name) if args[0] == "decode" else \
                os.path.join(shared_dir, name + ".wexo")
            with open(written, "rb") as f:
                assert (f.read() if args[0] == "decode" else w.decode(f.read())) == CONTENT


GIB = 1 << 30
# Runs the command, then writes how many bytes the process read to the file
# named by WEXO_READ_COUNT: /proc's count of read(2) and pread(2) bytes.
COUNTING_READS = """
import os, sys
from wexo import cli
try:
    status = cli.main(sys.argv[1:])
finally:
    with open("/proc/self/io") as io, open(os.environ["WEXO_READ_COUNT"], "w") as out:
        out.write(next(line.split()[1] for line in io if line.startswith("rchar:")))
sys.exit(status)
"""


def footer(original, stored, crc=0, comp_type=0, magic=b"WEXO"):
    return b"".join(n.to_bytes(4, "little") for n in (original, stored, crc, comp_type)) + magic


@pytest.mark.parametrize("size, tail, expected", [
    (5 * GIB, b"", 'BadMagicError: Bad magic: expected WEXO, got b"\\x00\\x00\\x00\\x00"'),
    (3 * GIB, footer(3, 3), f"SizeMismatchError: Size mismatch: footer says 3, got {3 * GIB - 20}"),
], ids=["5 GiB of zeros", "3 GiB whose footer says 3"])
@pytest.mark.parametrize("args", [["test"], ["decode", "-o", "out"]], ids=lambda a: a[0])
def test_a_large_non_container_is_judged_from_its_footer(tmp_path, size, tail, expected, args):
    # Under a 2 GiB address-space limit the file cannot be read whole: the
    # line is the module's error for the whole file, not MemoryError, and the
    # run reads no more than 1 MiB beyond what a run on a 100-byte file reads.
    big, small = tmp_path / "big.wexo", tmp_path / "small.wexo"
    for path, length in ((big, size), (small, 100)):
        with open(path, "wb") as f:
            f.truncate(length - len(tail))
            f.seek(0, os.SEEK_END)
            f.write(tail)

    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (2 * GIB, 2 * GIB))

    reads = {}
    for path in (big, small):
        count = tmp_path / "count"
        proc = subprocess.run([sys.executable, "-c", COUNTING_READS, *args, path.name], cwd=tmp_path,
                              capture_output=True, preexec_fn=limit, timeout=120,
                              env=dict(os.environ, WEXO_READ_COUNT=str(count)))
        reads[path] = int(count.read_text())
        assert proc.returncode == 1
        assert_no_traceback(proc)
        if path == big:
            assert error_lines(proc) == [f"big.wexo: {expected}"]
    assert reads[big] - reads[small] <= 1 << 20, reads
    assert not (tmp_path / "out").exists()

"""The module on the oldest kernels its manylinux_2_17 tag implies (the Linux 3.10
of glibc 2.17 systems), simulated with strace on whatever kernel runs the tests.

Both tests start a child interpreter (sys.executable, with this process's module
path), so they test the module this interpreter imports: in a venv with the wheel
installed, the installed wheel. They skip where strace is missing or cannot trace
this interpreter (no ptrace; an interpreter run under qemu, which strace would see
as qemu), unless WEXO_REQUIRE_STRACE=1, where that is a failure instead.
"""
import os
import re
import subprocess
import sys
import textwrap

import pytest

import wexo_engine

# Import, each compression type on an input large enough for the byte work to run
# detached from the interpreter and for the results to ask for their pages at
# once (from 4 MiB), and one error path.
USE = textwrap.dedent("""
    import wexo_engine as w
    data = bytes(range(256)) * 4096 * 4
    for comp_type in (w.COMP_NONE, w.COMP_LZ4, w.COMP_LZ4_HC):
        assert w.decode(w.encode(data, comp_type)) == data
    try:
        w.decode(b"short")
    except w.TooSmallError as e:
        assert str(e) == "File too small (5 bytes)", str(e)
    else:
        raise AssertionError("no TooSmallError")
    print(w.__file__)
""")

# Every system call that the survey below finds (those of the module, of loading
# it, and the child's print), and the Linux version that brought it. Each
# exists in Linux 3.10. A new one fails the survey: look up when it came; if after
# 3.10, add it to ADDED_AFTER_3_10 as well, so that the use test below runs with it
# failing, and make the module cope.
MADE_BY_THE_MODULE = {
    "brk": "1.0", "mmap": "1.0", "munmap": "1.0", "mremap": "2.0", "mprotect": "1.0",
    "read": "1.0", "write": "1.0", "close": "1.0", "open": "1.0", "lseek": "1.0",
    "fstat": "1.0", "newfstatat": "2.6.16", "openat": "2.6.16",
    "pread64": "2.1", "madvise": "2.4", "mincore": "2.4",
    "getpid": "1.0", "gettid": "2.4.11", "futex": "2.6.0",
    # CPython 3.15's import of an extension module asks for the working
    # directory; the survey counts what the import makes with the module.
    "getcwd": "2.2",
}

# Every system call added to Linux after 3.10, by the version that added it
# (x86-64 and aarch64 names; strace ignores the ones an architecture lacks).
# Kernels before 3.17 lack getrandom, which the C++ runtime's atomic wait and
# notify reach and which aborted the import of earlier builds of the module.
ADDED_AFTER_3_10 = {
    "3.14": "sched_setattr sched_getattr",
    "3.15": "renameat2",
    "3.17": "getrandom memfd_create seccomp kexec_file_load",
    "3.18": "bpf",
    "3.19": "execveat",
    "4.3": "userfaultfd membarrier",
    "4.4": "mlock2",
    "4.5": "copy_file_range",
    "4.6": "preadv2 pwritev2",
    "4.9": "pkey_mprotect pkey_alloc pkey_free",
    "4.11": "statx",
    "4.18": "io_pgetevents rseq",
    "5.1": "pidfd_send_signal io_uring_setup io_uring_enter io_uring_register",
    "5.2": "open_tree move_mount fsopen fsconfig fsmount fspick",
    "5.3": "pidfd_open clone3",
    "5.6": "openat2 pidfd_getfd",
    "5.8": "faccessat2",
    "5.9": "close_range",
    "5.10": "process_madvise",
    "5.11": "epoll_pwait2",
    "5.12": "mount_setattr",
    "5.13": "landlock_create_ruleset landlock_add_rule landlock_restrict_self",
    "5.14": "memfd_secret quotactl_fd",
    "5.15": "process_mrelease",
    "5.16": "futex_waitv",
    "5.17": "set_mempolicy_home_node",
    "6.5": "cachestat",
    "6.6": "fchmodat2 map_shadow_stack",
    "6.7": "futex_wake futex_wait futex_requeue",
    "6.8": "statmount listmount lsm_get_self_attr lsm_set_self_attr lsm_list_modules",
    "6.10": "mseal",
    "6.11": "uretprobe",
    "6.13": "setxattrat getxattrat listxattrat removexattrat",
    "6.15": "open_tree_attr",
    "6.17": "file_getattr file_setattr",
}
NEWER_CALLS = ",".join("?" + name for names in ADDED_AFTER_3_10.values() for name in names.split())

# Calls that 3.10 has, with arguments it refuses: madvise's MADV_POPULATE_WRITE
# (5.14), with which large results ask for their pages at once, fails with EINVAL
# there. strace cannot select by argument, so every madvise fails, which the
# interpreter survives as well.
REFUSED_CALLS = "madvise"


def run_traced(strace, options, code):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    return subprocess.run([strace, "-f", "-qq", *options, sys.executable, "-c", code],
                          capture_output=True, text=True, env=env, timeout=300)


def syscalls(log):
    """The names of the system calls in an strace -f log, and those of them made
    with the module's code on the stack (strace -k prints each call's stack)."""
    module = os.path.basename(os.path.realpath(wexo_engine.__file__))
    names, by_module, current = set(), set(), None
    for line in log.splitlines():
        if line.startswith(" > "):
            if current and module in line:
                by_module.add(current)
            continue
        match = re.match(r"(?:\d+ +)?(?:<\.\.\. )?([a-z_0-9]+)(?:\(| resumed>)", line)
        current = match.group(1) if match else None
        if current:
            names.add(current)
    return names, by_module


def test_the_module_makes_only_system_calls_of_linux_3_10(strace, tmp_path):
    # What the module adds to the interpreter's own calls: those of the import and
    # the use that `python -c pass` does not make, and those made with the
    # module's code on the stack (allocation, the futex of the interpreter lock).
    logs = {}
    for name, code, options in (("pass", "pass", []), ("use", USE, ["-k"])):
        logs[name] = tmp_path / f"{name}.strace"
        proc = run_traced(strace, ["-o", str(logs[name]), *options], code)
        assert proc.returncode == 0, proc.stderr
    baseline, _ = syscalls(logs["pass"].read_text())
    used, by_module = syscalls(logs["use"].read_text())
    assert by_module, "strace -k found no call from the module: the survey sees nothing"
    made = (used - baseline) | by_module
    unknown = sorted(made - MADE_BY_THE_MODULE.keys())
    assert not unknown, (f"the module now makes {unknown}: check that each exists in Linux 3.10 and "
                         f"add it to MADE_BY_THE_MODULE (and to ADDED_AFTER_3_10 if it came later)")


def test_import_and_use_on_a_kernel_without_newer_system_calls(strace):
    # Every call that Linux 3.10 lacks fails with ENOSYS, as there: getrandom
    # first, which the C++ runtime's random seeding and the interpreter reach;
    # and madvise refuses, as 3.10 refuses the advice it does not know. The
    # round trips in USE check the results are still right.
    old_kernel = ["-o", os.devnull, "-e", f"trace={NEWER_CALLS},{REFUSED_CALLS}",
                  "-e", f"inject={NEWER_CALLS}:error=ENOSYS", "-e", f"inject={REFUSED_CALLS}:error=EINVAL"]
    proc = run_traced(strace, old_kernel, USE)
    if proc.returncode != 0:
        alone = run_traced(strace, old_kernel, "pass")
        who = "the module" if alone.returncode == 0 else "the interpreter itself, without the module,"
        pytest.fail(f"{who} fails when the calls added after Linux 3.10 fail with ENOSYS and madvise "
                    f"with EINVAL: exit {proc.returncode}\n{proc.stderr}")
    # The child imported the module under test, not another copy.
    assert os.path.realpath(proc.stdout.strip()) == os.path.realpath(wexo_engine.__file__), proc.stdout

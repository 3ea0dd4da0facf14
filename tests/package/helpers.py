"""Running the command as a user does, and looking at the trees it leaves."""
import ctypes
import os
import subprocess
import sys

import pytest

WEXO = [sys.executable, "-m", "wexo"]


def wexo(*args, input=None, env=None, cwd=None, timeout=300, **kwargs):
    """Runs `wexo ARGS` in a fresh interpreter; stdout and stderr as bytes."""
    full_env = dict(os.environ, **(env or {}))
    return subprocess.run([*WEXO, *map(str, args)], input=input, capture_output=True, env=full_env, cwd=cwd,
                          timeout=timeout, **kwargs)


def snapshot(root):
    """{relative path: (bytes, permission bits)} of every file under root."""
    tree = {}
    for directory, _, files in os.walk(root):
        for name in files:
            path = os.path.join(directory, name)
            with open(path, "rb") as f:
                tree[os.path.relpath(path, root)] = (f.read(), os.stat(path).st_mode & 0o7777)
    return tree


def write_tree(root, files, mode=None):
    for name, content in files.items():
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content)
        if mode is not None:
            os.chmod(path, mode)


def error_lines(proc):
    return sorted(proc.stderr.decode().splitlines())


def assert_no_traceback(proc):
    assert b"Traceback" not in proc.stderr, proc.stderr.decode()


_LIBC = ctypes.CDLL(None, use_errno=True)


def mount_tmpfs(path, size):
    """A tmpfs of `size` at `path`, mounted by the system call itself (the root
    has no mount command); the tests run as root in a mount namespace of their own."""
    path.mkdir()
    if _LIBC.mount(b"tmpfs", str(path).encode(), b"tmpfs", 0, f"size={size}".encode()) != 0:
        pytest.skip(f"cannot mount a tmpfs here: {os.strerror(ctypes.get_errno())}")
    return path


def unmount(path):
    if _LIBC.umount2(str(path).encode(), 0) != 0:
        raise OSError(ctypes.get_errno(), "umount2", str(path))

"""Running the command as a user does, and looking at the trees it leaves."""
import os
import subprocess
import sys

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

"""The command in a real terminal (a tmux pane): the progress bar draws while
files run, and Ctrl-C typed into the pane stops the run with status 130 and
leaves only complete outputs behind."""
import os
import re
import shlex
import shutil
import subprocess
import sys
import time

import pytest
import wexo_engine as w

from helpers import snapshot, write_tree

pytest.importorskip("tqdm", reason="tqdm, the progress bar, does not import here", exc_type=ImportError)
if shutil.which("tmux") is None:
    pytest.skip("tmux is not installed", allow_module_level=True)


@pytest.fixture
def tmux(tmp_path):
    socket = str(tmp_path / "tmux.sock")

    def run(*args):
        return subprocess.run(["tmux", "-S", socket, "-f", "/dev/null", *args], capture_output=True, text=True,
                              check=True, env=dict(os.environ, TERM="xterm-256color")).stdout

    yield run
    subprocess.run(["tmux", "-S", socket, "kill-server"], capture_output=True)


def wait_for_screen(tmux, predicate, seconds=60):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        screen = tmux("capture-pane", "-p", "-t", "wexo")
        if predicate(screen):
            return screen
        time.sleep(0.05)
    raise AssertionError("the screen never showed it:\n" + screen)


def test_the_bar_draws_and_ctrl_c_leaves_the_tree_clean(tmux, tmp_path):
    pattern = os.urandom(1 << 16)
    sources = {f"f{i:02d}": bytes(b ^ i for b in pattern) * 64 for i in range(40)}
    write_tree(tmp_path / "src", sources)
    path = os.pathsep.join(p for p in sys.path if p)
    command = (f"cd {shlex.quote(str(tmp_path))} && PYTHONPATH={shlex.quote(path)} "
               f"{shlex.quote(sys.executable)} -m wexo encode --type hc -T 1 -r -o out src; echo EXIT=$?")
    tmux("new-session", "-d", "-s", "wexo", "-x", "120", "-y", "20", command)
    tmux("set-option", "-t", "wexo", "remain-on-exit", "on")
    # The bar counts files and bytes: "encode 3/40 files:  7%|..| 12.0M/160M ...";
    # Ctrl-C comes once some files are done.
    wait_for_screen(tmux, lambda s: re.search(r"encode [1-9]\d*/40 files: +\d+%\|.*/160M", s))
    tmux("send-keys", "-t", "wexo", "C-c")
    screen = wait_for_screen(tmux, lambda s: "EXIT=" in s)
    assert "EXIT=130" in screen and "Traceback" not in screen, screen
    assert "wexo: interrupted" in screen
    out = snapshot(tmp_path / "out")
    assert 0 < len(out) < len(sources), sorted(out)
    for name, (data, _) in out.items():
        assert not name.startswith(".") and w.decode(data) == sources[name.removesuffix(".wexo")]
    assert {k: v for k, (v, _) in snapshot(tmp_path / "src").items()} == sources


def test_content_decoded_to_the_screen_is_not_torn_by_the_bar(tmux, tmp_path):
    # decode -c on a terminal: the content shares the screen with standard
    # error, so no bar is drawn there, and the pane shows the lines alone.
    lines = [f"line {i} of the first file" for i in range(5)] + [f"line {i} of the second" for i in range(5)]
    write_tree(tmp_path, {"a.wexo": w.encode("\n".join(lines[:5]).encode() + b"\n"),
                          "b.wexo": w.encode("\n".join(lines[5:]).encode() + b"\n")})
    path = os.pathsep.join(p for p in sys.path if p)
    command = (f"cd {shlex.quote(str(tmp_path))} && PYTHONPATH={shlex.quote(path)} "
               f"{shlex.quote(sys.executable)} -m wexo decode -c a.wexo b.wexo; echo EXIT=$?")
    tmux("new-session", "-d", "-s", "wexo", "-x", "120", "-y", "20", command)
    tmux("set-option", "-t", "wexo", "remain-on-exit", "on")
    wait_for_screen(tmux, lambda s: "EXIT=" in s)
    # With the lines scrolled into the pane's history: tmux may scroll a new pane by one.
    screen = tmux("capture-pane", "-p", "-S", "-50", "-t", "wexo")
    shown = [line.rstrip() for line in screen.splitlines() if line.strip()]
    assert shown[:len(lines)] == lines, screen
    assert shown[len(lines)].startswith("wexo decode: 2 files, ") and shown[len(lines) + 1] == "EXIT=0", screen

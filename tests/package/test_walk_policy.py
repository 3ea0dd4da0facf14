"""What a walk reads, and that it says what it leaves out: a directory it
cannot read is a failure line, a link is named and not followed, the
command's own leftover temporaries are named and not read, and a failed run
leaves no empty directory that it made."""
import os

import pytest
import wexo_engine as w

from helpers import assert_no_traceback, error_lines, snapshot, wexo, write_tree
from test_faults import drop_permission_override

SUBCOMMANDS = [["test", "-r"], ["info", "-r", "-q"], ["encode", "-f", "-r", "-o", "out"], ["decode", "-r", "-o", "out"]]
UNREADABLE = "PermissionError: Permission denied; nothing in this directory was read"


@pytest.mark.parametrize("args", SUBCOMMANDS, ids=lambda a: a[0])
def test_a_directory_that_cannot_be_read_is_a_failure_line(tmp_path, args):
    # As a user bound by file modes: the locked directory, and the top one
    # itself when it is the locked one, each get a line and exit status 1;
    # what can be read is still done.
    write_tree(tmp_path / "tree", {"ok/a.wexo": w.encode(b"a"), "secret/bad.wexo": b"junk"})
    os.chmod(tmp_path / "tree/secret", 0)
    try:
        proc = wexo(*args, "tree", cwd=tmp_path, preexec_fn=drop_permission_override)
        top = wexo(*args, "tree/secret", cwd=tmp_path, preexec_fn=drop_permission_override)
    finally:
        os.chmod(tmp_path / "tree/secret", 0o755)
    for run in (proc, top):
        assert run.returncode == 1, run.stderr
        assert_no_traceback(run)
    assert error_lines(proc) == [f"tree/secret: {UNREADABLE}"]
    assert error_lines(top) == [f"tree/secret: {UNREADABLE}"]
    if args[0] == "encode":
        assert sorted(snapshot(tmp_path / "out")) == ["ok/a.wexo.wexo"]


def test_links_in_a_walk_are_named_and_not_followed(tmp_path):
    # A link that leads out of the tree would copy what lies outside into the
    # output; one that leads nowhere is no failure to open. Both are one line
    # each, and nothing is written for them. A link named on the command line
    # is followed, as the user asked.
    outside = tmp_path / "outside"
    outside.write_bytes(b"not part of the tree " * 100)
    write_tree(tmp_path / "tree", {"a": b"a" * 100, "sub/b": b"b" * 100})
    os.symlink(outside, tmp_path / "tree/to-outside")
    os.symlink("gone", tmp_path / "tree/sub/dangling")
    os.symlink("sub", tmp_path / "tree/to-dir")
    proc = wexo("encode", "-r", "-o", "out", "tree", cwd=tmp_path)
    assert proc.returncode == 1
    assert [line.partition(": ")[0] for line in error_lines(proc)] == ["tree/sub/dangling", "tree/to-dir",
                                                                         "tree/to-outside"]
    assert all(": skipped: a symbolic link" in line for line in error_lines(proc))
    assert sorted(snapshot(tmp_path / "out")) == ["a.wexo", "sub/b.wexo"]

    proc = wexo("encode", "-o", "named", "tree/to-outside", cwd=tmp_path)
    assert (proc.returncode, proc.stderr) == (0, b"")
    assert w.decode((tmp_path / "named/to-outside.wexo").read_bytes()) == outside.read_bytes()


def test_temporaries_that_an_interrupted_run_left_are_named_and_not_read(tmp_path):
    # kill -9 leaves `.NAME.RANDOM.wexo-tmp` behind: no source of the next
    # run, and no failure of it either. A name that only looks a little like
    # one is an ordinary file.
    write_tree(tmp_path / "tree", {"a.wexo": w.encode(b"a"), ".a.0123abcd.wexo-tmp": b"half a container",
                                   ".b.wexo-tmp": w.encode(b"b")})
    for args in (["decode", "-r", "-o", "out"], ["test", "-r"], ["encode", "-f", "-r", "-o", "enc"]):
        proc = wexo(*args, "tree", cwd=tmp_path)
        assert proc.returncode == 0, (args, proc.stderr)
        assert error_lines(proc) == ["tree/.a.0123abcd.wexo-tmp: skipped: a temporary output that an "
                                     "interrupted run left behind; it may be removed"]
    assert sorted(snapshot(tmp_path / "out")) == [".b.wexo-tmp", "a"]  # decoded under its own name, as -o does
    assert sorted(snapshot(tmp_path / "enc")) == [".b.wexo-tmp.wexo", "a.wexo.wexo"]


def test_a_failed_run_leaves_no_empty_directory_it_made(tmp_path):
    # Outputs that cannot be written (none is a container here) leave no
    # mirror directory behind; one that already existed stays.
    write_tree(tmp_path / "tree", {"x/y/a.wexo": b"junk", "x/b.wexo": b"junk", "z/c.wexo": w.encode(b"c")})
    (tmp_path / "out/x").mkdir(parents=True)
    proc = wexo("decode", "-r", "-o", "out", "tree", cwd=tmp_path)
    assert proc.returncode == 1
    found = sorted(os.path.relpath(os.path.join(d, n), tmp_path / "out")
                   for d, subdirs, files in os.walk(tmp_path / "out") for n in subdirs + files)
    assert found == ["x", "z", "z/c"]

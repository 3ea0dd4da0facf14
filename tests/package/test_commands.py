"""The four subcommands on local files, as a user runs them: naming of outputs,
the mirrored tree of -o, standard input and output, -f, --rm, what info and test
report, exit statuses, and the messages of usage errors and missing extras."""
import json
import os
import signal
import stat
import subprocess
import sys

import pytest
import wexo_engine as w

from helpers import WEXO, assert_no_traceback, error_lines, snapshot, wexo, write_tree

TEXT = b"a tree of files, a tree of files. " * 3000
FILES = {
    "empty": b"",
    "a/b.txt": TEXT,
    "a/noise.bin": os.urandom(50_000),
    "a/deeper/zeros": bytes(200_000),
}


@pytest.mark.parametrize("type_name, comp_type", [("none", 0), ("lz4", 1), ("hc", 2), (None, None)])
def test_encode_mirrors_the_tree_and_decode_restores_it(tmp_path, type_name, comp_type):
    src, out, back = tmp_path / "src", tmp_path / "out", tmp_path / "back"
    write_tree(src, FILES, mode=0o640)
    os.chmod(src / "a/noise.bin", 0o600)
    extra = ["--type", type_name] if type_name else []
    proc = wexo("encode", "-r", "-o", out, src, *extra)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, b"", b"")
    encoded = snapshot(out)
    assert sorted(encoded) == sorted(name + ".wexo" for name in FILES)
    for name, content in FILES.items():
        data, mode = encoded[name + ".wexo"]
        # Without --type the module's own default applies.
        assert data == (w.encode(content) if comp_type is None else w.encode(content, comp_type)), name
        assert mode == (0o600 if name == "a/noise.bin" else 0o640), name

    proc = wexo("decode", "-r", "-o", back, out)
    assert proc.returncode == 0, proc.stderr
    assert snapshot(back) == snapshot(src)


@pytest.mark.parametrize("remove_source", [False, True])
def test_outputs_keep_their_sources_mode_time_and_owner(tmp_path, remove_source):
    # As with gzip, lz4 and zstd: an encode and a decode give back the file's
    # mode, its modification time (make and rsync go by it) and, as root, its
    # owner; the container in between carries them too. With --rm the output
    # is written to disk before its source goes, which must not lose them.
    source = tmp_path / "f"
    source.write_bytes(TEXT)
    os.chmod(source, 0o604)
    os.utime(source, ns=(1_000_000_000_000_000_000, 1_234_567_890_123_456_789))
    if os.geteuid() == 0:
        os.chown(source, 4321, 8765)
    before = os.stat(source)
    rm = ["--rm"] if remove_source else ["-k"]  # -k: the default, said out loud
    for args, output in ((["encode", *rm, "f"], "f.wexo"), (["decode", "-f", *rm, "f.wexo"], "f")):
        assert wexo(*args, cwd=tmp_path).returncode == 0
        after = os.stat(tmp_path / output)
        assert (after.st_mode, after.st_mtime_ns, after.st_uid, after.st_gid) == \
            (before.st_mode, before.st_mtime_ns, before.st_uid, before.st_gid), output
    assert source.read_bytes() == TEXT


def test_outputs_beside_their_sources_and_the_naming_rules(tmp_path):
    write_tree(tmp_path, {"x.txt": TEXT, "plain": b"no suffix", "y.wexo": w.encode(b"y")})
    proc = wexo("encode", "x.txt", "y.wexo", cwd=tmp_path)
    assert proc.returncode == 1
    assert error_lines(proc) == ["y.wexo: skipped: already has the .wexo suffix; -f encodes it again"]
    assert (tmp_path / "x.txt.wexo").read_bytes() == w.encode(TEXT)
    assert not (tmp_path / "y.wexo.wexo").exists()

    # An existing output is a failure of that file without -f, and replaced with it.
    (tmp_path / "x.txt").write_bytes(b"changed")
    proc = wexo("decode", "x.txt.wexo", cwd=tmp_path)
    assert proc.returncode == 1
    assert error_lines(proc) == ["x.txt.wexo: FileExistsError: x.txt exists; -f overwrites it"]
    assert (tmp_path / "x.txt").read_bytes() == b"changed"
    assert wexo("decode", "-f", "x.txt.wexo", cwd=tmp_path).returncode == 0
    assert (tmp_path / "x.txt").read_bytes() == TEXT
    # A source that is not there is said so, even where its output exists.
    (tmp_path / "x.txt.gone").write_bytes(b"kept")
    proc = wexo("decode", "x.txt.gone.wexo", cwd=tmp_path)
    assert error_lines(proc) == ["x.txt.gone.wexo: FileNotFoundError: No such file or directory: x.txt.gone.wexo"]
    assert (tmp_path / "x.txt.gone").read_bytes() == b"kept"

    # A name without the suffix decodes only to a place named by -o or -c.
    (tmp_path / "container").write_bytes(w.encode(b"content"))
    proc = wexo("decode", "container", cwd=tmp_path)
    assert error_lines(proc) == ["container: skipped: the name does not end in .wexo; give -o DIR or -c"]
    proc = wexo("decode", "-o", ".", "container", cwd=tmp_path)
    assert error_lines(proc) == ["container: skipped: the output would replace the input"]
    assert wexo("decode", "-o", "out", "container", cwd=tmp_path).returncode == 0
    assert (tmp_path / "out/container").read_bytes() == b"content"
    assert wexo("decode", "-c", "container", cwd=tmp_path).stdout == b"content"

    # Two sources with one output: the first named writes it, each later one
    # fails on its own line, on any number of threads.
    write_tree(tmp_path, {"d1/same.wexo": w.encode(b"first"), "d2/same.wexo": w.encode(b"second")})
    for jobs in ("1", "2"):
        proc = wexo("decode", "-T", jobs, "-r", "-o", "both", "d1", "d2", "d1/same.wexo", cwd=tmp_path)
        assert proc.returncode == 1
        assert error_lines(proc) == [f"{source}: skipped: both/same is also the output of d1/same.wexo"
                                     for source in ("d1/same.wexo", "d2/same.wexo")]
        assert (tmp_path / "both/same").read_bytes() == b"first"
        (tmp_path / "both/same").unlink()

    # An output that is another source of the same run: written first, it
    # would replace that source unread (and with --rm lose both). That file
    # fails; the other source is done.
    write_tree(tmp_path, {"s/a": b"aaa", "s/a.wexo": w.encode(b"the other source")})
    proc = wexo("encode", "-f", "--rm", "s/a", "s/a.wexo", cwd=tmp_path)
    assert (proc.returncode, error_lines(proc)) == (1, ["s/a: skipped: its output s/a.wexo is a source of this run"])
    assert sorted(os.listdir(tmp_path / "s")) == ["a", "a.wexo.wexo"]
    assert w.decode(w.decode((tmp_path / "s/a.wexo.wexo").read_bytes())) == b"the other source"


def test_an_output_that_appears_while_its_source_is_read_is_not_replaced(tmp_path):
    # Whether the output exists is checked before the source is read; a file
    # another program puts there meanwhile must survive without -f. The source
    # is a FIFO, so the output can be made while the command waits to read it.
    os.mkfifo(tmp_path / "src")
    proc = subprocess.Popen([*WEXO, "encode", "src"], cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    with open(tmp_path / "src", "wb") as fifo:  # opens once the command opens it to read
        (tmp_path / "src.wexo").write_bytes(b"theirs")
        fifo.write(b"ours")
    _, stderr = proc.communicate(timeout=60)
    assert (proc.returncode, stderr) == (1, b"src: FileExistsError: src.wexo exists; -f overwrites it\n")
    assert sorted(os.listdir(tmp_path)) == ["src", "src.wexo"]
    assert (tmp_path / "src.wexo").read_bytes() == b"theirs"


def test_names_as_long_as_the_file_system_takes(tmp_path):
    # The temporary file is named after the output, with a prefix and a random
    # suffix: for an output name near the 255-byte limit it must still fit.
    # A name that cannot fit at all is that file's failure, and leaves nothing.
    longest = "n" * (255 - len(".wexo"))
    write_tree(tmp_path, {longest: TEXT})
    proc = wexo("encode", longest, cwd=tmp_path)
    assert (proc.returncode, proc.stderr) == (0, b"")
    os.remove(tmp_path / longest)
    assert wexo("decode", longest + ".wexo", cwd=tmp_path).returncode == 0
    assert (tmp_path / longest).read_bytes() == TEXT

    too_long = "m" * 252
    write_tree(tmp_path, {too_long: TEXT})
    proc = wexo("encode", too_long, cwd=tmp_path)
    assert (proc.returncode, error_lines(proc)) == (1, [f"{too_long}: OSError: File name too long: {too_long}.wexo"])
    assert sorted(os.listdir(tmp_path)) == sorted([longest, longest + ".wexo", too_long])


def test_standard_input_and_output(tmp_path):
    encoded = wexo("encode", "--type", "lz4", "-", input=TEXT)
    assert (encoded.returncode, encoded.stdout) == (0, w.encode(TEXT, 1))
    assert wexo("decode", "-", input=encoded.stdout).stdout == TEXT
    assert wexo("test", "-", input=encoded.stdout).returncode == 0
    info = wexo("info", "--json", "-", input=encoded.stdout)
    assert json.loads(info.stdout)["original"] == len(TEXT)
    # -c leaves no file behind and writes the outputs in the order named.
    write_tree(tmp_path, {"one": b"1" * 100, "two": b"2" * 100})
    proc = wexo("encode", "-c", "-T", "2", "one", "two", cwd=tmp_path)
    assert proc.stdout == w.encode(b"1" * 100) + w.encode(b"2" * 100)
    assert sorted(os.listdir(tmp_path)) == ["one", "two"]
    proc = wexo("decode", "-o", "-", "-", input=w.encode(b"via -o -"))
    assert proc.stdout == b"via -o -"


def test_containers_are_not_written_to_or_read_from_a_terminal(tmp_path):
    # Binary on a terminal garbles it, and nobody types a container: with a
    # terminal there, the command refuses before reading anything, unless -f.
    # Plain content may still go to the terminal (decode -c).
    write_tree(tmp_path, {"f": TEXT[:100], "f.wexo": w.encode(TEXT[:100])})
    leader, follower = os.openpty()
    try:
        refused = {
            ("encode", "-c", "f"): "wexo: containers are not written to a terminal; redirect standard output, or give -f",
            ("encode", "-"): "wexo: containers are not written to a terminal; redirect standard output, or give -f",
            ("decode", "-"): "wexo: containers are not read from a terminal; redirect standard input",
            ("test", "-"): "wexo: containers are not read from a terminal; redirect standard input",
            ("info", "-"): "wexo: containers are not read from a terminal; redirect standard input",
        }
        for args, message in refused.items():
            proc = subprocess.run([*WEXO, *args], cwd=tmp_path, stdin=follower, stdout=follower,
                                  stderr=subprocess.PIPE, timeout=60)
            assert (proc.returncode, proc.stderr.decode()) == (2, message + "\n"), args
        for args in (("encode", "-c", "-f", "f"), ("decode", "-c", "f.wexo")):
            proc = subprocess.run([*WEXO, *args], cwd=tmp_path, stdin=subprocess.DEVNULL, stdout=follower,
                                  stderr=subprocess.PIPE, timeout=60)
            assert (proc.returncode, proc.stderr) == (0, b""), args
        assert sorted(os.listdir(tmp_path)) == ["f", "f.wexo"]
    finally:
        os.close(follower)
        os.close(leader)


@pytest.mark.parametrize("args", [["decode", "-c", "big.wexo", "big.wexo"], ["encode", "-c", "big", "big"],
                                  ["info", "-r", "many"]])
def test_a_reader_that_goes_away_stops_the_run_quietly(tmp_path, args):
    # `wexo decode -c f | head`: once the reader has gone, nothing more can be
    # delivered. The command stops at once, as cat does, with 128 + SIGPIPE,
    # and prints no error line or summary for the reader's choice.
    big = os.urandom(1 << 16) * 32
    write_tree(tmp_path, {"big": big, "big.wexo": w.encode(big, 1),
                          **{f"many/{i:04d}.wexo": w.encode(b"x") for i in range(3000)}})
    proc = subprocess.Popen([*WEXO, *args], cwd=tmp_path,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert len(proc.stdout.read(100)) == 100
    proc.stdout.close()
    stderr = proc.stderr.read()
    assert (proc.wait(timeout=60), stderr) == (128 + signal.SIGPIPE, b"")
    assert sorted(os.listdir(tmp_path)) == ["big", "big.wexo", "many"]


@pytest.mark.parametrize("args, closed, message, status", [
    (["decode", "-"], 0, "wexo: standard input is closed", 2),
    (["info", "f.wexo"], 1, "wexo: standard output is closed", 2),
    (["decode", "-c", "f.wexo"], 1, "wexo: standard output is closed", 2),
    (["info", "f.wexo"], None, "wexo: standard output: No space left on device", 1),  # > /dev/full
])
def test_a_closed_or_full_standard_stream_is_one_line(tmp_path, args, closed, message, status):
    # `<&-`, `>&-` and `> /dev/full` from a shell: one line, never a traceback
    # (nor a second complaint from the interpreter's last flush).
    write_tree(tmp_path, {"f.wexo": w.encode(TEXT)})
    with open("/dev/full", "wb") as full:
        proc = subprocess.run([*WEXO, *args], cwd=tmp_path, stdin=subprocess.DEVNULL,
                              stdout=full if closed is None else subprocess.DEVNULL, stderr=subprocess.PIPE,
                              preexec_fn=None if closed is None else lambda: os.close(closed), timeout=60)
    assert (proc.returncode, proc.stderr.decode()) == (status, message + "\n")


def test_with_standard_error_closed_errors_stay_out_of_the_output(tmp_path):
    # `2>&-`: the run still works and its status still tells, and no error line
    # lands in standard output (where `-c` writes the data).
    write_tree(tmp_path, {"f.wexo": w.encode(TEXT), "g": TEXT})
    closed = {"stderr": subprocess.DEVNULL, "preexec_fn": lambda: os.close(2), "cwd": tmp_path, "timeout": 60}
    proc = subprocess.run([*WEXO, "decode", "-c", "missing.wexo", "f.wexo"], stdout=subprocess.PIPE, **closed)
    assert (proc.returncode, proc.stdout) == (1, TEXT)
    proc = subprocess.run([*WEXO, "info", "-q", "missing.wexo", "f.wexo"], stdout=subprocess.PIPE, **closed)
    (row,) = proc.stdout.decode().splitlines()  # f.wexo's row alone
    assert proc.returncode == 1 and row.split()[0] == "hc" and row.endswith(" f.wexo")
    assert subprocess.run([*WEXO, "encode", "g"], **closed).returncode == 0
    assert w.decode((tmp_path / "g.wexo").read_bytes()) == TEXT


def test_rm_removes_only_sources_whose_output_completed(tmp_path):
    write_tree(tmp_path / "src", {"good.wexo": w.encode(TEXT), "bad.wexo": w.encode(TEXT)[:-30] + b"x" * 30})
    proc = wexo("decode", "--rm", "-r", tmp_path / "src")
    assert proc.returncode == 1
    assert sorted(os.listdir(tmp_path / "src")) == ["bad.wexo", "good"]
    assert (tmp_path / "src/good").read_bytes() == TEXT

    proc = wexo("encode", "--rm", tmp_path / "src/good")
    assert proc.returncode == 0
    assert sorted(os.listdir(tmp_path / "src")) == ["bad.wexo", "good.wexo"]


def make_info_cases(root):
    good = {"hc.wexo": w.encode(TEXT, 2), "none.wexo": w.encode(b"abc", 0), "empty.wexo": w.encode(b"", 1)}
    bad = {
        "short": b"0123456789",                        # TooSmallError
        "foreign": TEXT,                               # BadMagicError
        "prefixed.wexo": b"!" + w.encode(TEXT, 1),     # SizeMismatchError
        "truncated.wexo": w.encode(TEXT, 1)[5:],       # SizeMismatchError
    }
    write_tree(root, {**good, **bad})
    return good, bad


def module_error(data):
    try:
        w.decode(data)
    except w.WexoError as e:
        return type(e).__name__, str(e)
    raise AssertionError("decoded")


def test_info_rows_and_errors_match_what_the_module_says(tmp_path):
    good, bad = make_info_cases(tmp_path)
    names = sorted(good) + sorted(bad)
    proc = wexo("info", "--json", *names, cwd=tmp_path)
    assert proc.returncode == 1
    rows = {row["path"]: row for row in map(json.loads, proc.stdout.splitlines())}
    assert list(rows) == names
    hc = rows["hc.wexo"]
    container = good["hc.wexo"]
    assert hc == {"path": "hc.wexo", "type": "hc", "comp_type": 2, "stored": len(container),
                  "original": len(TEXT), "ratio": len(TEXT) / len(container),
                  "crc32": int.from_bytes(container[-12:-8], "little")}
    assert (rows["none.wexo"]["type"], rows["empty.wexo"]["original"]) == ("none", 0)
    for name, content in bad.items():
        assert (rows[name]["error"], rows[name]["message"]) == module_error(content), name

    text = wexo("info", *names, cwd=tmp_path)
    assert text.returncode == 1
    lines = text.stdout.decode().splitlines()
    assert lines[0].split() == ["type", "stored", "original", "ratio", "crc32", "path"]
    hc_line = next(line for line in lines if line.endswith(" hc.wexo"))
    assert hc_line.split() == ["hc", str(len(container)), str(len(TEXT)), f"{len(TEXT) / len(container):.2f}",
                                f"0x{hc['crc32']:08x}", "hc.wexo"]
    assert error_lines(text) == sorted(f"{name}: {': '.join(module_error(content))}" for name, content in bad.items())


def listed_by_os_walk(top):
    """The entries os.walk finds under top that are not directories it walks,
    in the order the commands promise: sorted, a directory's own before those
    of its subdirectories. Links to directories are among them: a walk names
    every link, to a file, to a directory or to nothing, and follows none."""
    # Before 3.12 os.walk recurses once a level: the reference alone may go deeper.
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(max(limit, 10_000))
    try:
        return _listed_by_os_walk(top)
    finally:
        sys.setrecursionlimit(limit)


def _listed_by_os_walk(top):
    found = []
    for directory, subdirs, files in os.walk(top):
        links = [name for name in subdirs if os.path.islink(os.path.join(directory, name))]
        subdirs[:] = sorted(set(subdirs) - set(links))
        found += [os.path.join(directory, name) for name in sorted(files + links)]
    return found


def test_info_walks_the_tree_that_the_other_commands_walk(tmp_path):
    # The commands walk by directory descriptors. They must find what os.walk
    # finds, in the promised order, with every link named and none followed,
    # and a chain of directories deeper than Python's recursion limit walked;
    # info and the other commands alike.
    from wexo.failures import SKIPPED
    from wexo.plan import _walk_local
    from wexo.walk import walk_local_at

    top = tmp_path / "top"
    write_tree(top, {"b.wexo": w.encode(b"b"), "a/x.wexo": w.encode(b"x"), "a/c/y": b"y", "z/q.wexo": w.encode(b"q")})
    os.symlink("b.wexo", top / "to-file")
    os.symlink("a", top / "to-dir")
    os.symlink("gone", top / "a/broken")
    deep_path = str(top / "d")
    os.mkdir(deep_path)
    for _ in range(1100):  # os.makedirs would recurse as deep
        deep_path = os.path.join(deep_path, "n")
        os.mkdir(deep_path)
    open(os.path.join(deep_path, "leaf.wexo"), "wb").write(w.encode(b"leaf"))
    links = {"to-file", "to-dir", "broken"}

    for given in (str(top), str(top) + "/"):
        expected = listed_by_os_walk(given)
        walked = list(walk_local_at(given))
        assert [path for path, _, _, _ in walked] == expected
        assert {name for _, _, name, problem in walked if problem is not None} == links
        assert all(problem.startswith(SKIPPED + "a symbolic link") for _, _, name, problem in walked if name in links)
        assert [path for path, _, _ in _walk_local(given, None, True)] == expected
        assert len(expected) == 8 and expected[-2].endswith("/n/leaf.wexo")

    proc = wexo("info", "-r", "--json", "top", cwd=tmp_path)
    rows = [json.loads(line) for line in proc.stdout.splitlines()]
    assert [row["path"] for row in rows] == [os.path.relpath(p, tmp_path) for p in expected]
    assert {row["path"].rpartition("/")[2] for row in rows if row.get("error") == "skipped"} == links
    assert (proc.returncode, sum("error" in row for row in rows)) == (1, 4)  # the three links and a/c/y
    # Before 3.13, shutil.rmtree, which pytest removes old temporary
    # directories with, recurses once a level: the chain goes here.
    os.remove(os.path.join(deep_path, "leaf.wexo"))
    while deep_path != str(top):
        os.rmdir(deep_path)
        deep_path = os.path.dirname(deep_path)


def test_a_walk_reports_fifos_sockets_and_devices_and_reads_none_of_them(tmp_path):
    # Opening a FIFO waits for a writer and a device reads without end: a walk
    # that opened them would hang. Each is one failure line; the regular files
    # beside them are done; a FIFO named on the command line is read.
    import socket
    import threading

    top = tmp_path / "top"
    write_tree(top, {"a.txt": TEXT, "sub/b.txt": TEXT})
    os.mkfifo(top / "fifo")
    os.mknod(top / "sub/zeros", 0o600 | stat.S_IFCHR, os.makedev(1, 5))  # a character device, as /dev/zero
    listener = socket.socket(socket.AF_UNIX)
    listener.bind(str(top / "sock"))
    try:
        reasons = {"top/fifo": "a FIFO", "top/sock": "a socket", "top/sub/zeros": "a character device"}
        expected = [f"{path}: skipped: {kind}, not a regular file; -r reads regular files only"
                    for path, kind in reasons.items()]
        for args in (["encode", "-r", "-o", "out"], ["encode", "-r"], ["test", "-r"], ["info", "-r", "-q"]):
            proc = wexo(*args, "top", cwd=tmp_path, timeout=60)
            assert proc.returncode == 1, args
            assert_no_traceback(proc)
            assert [line for line in error_lines(proc) if "regular" in line] == sorted(expected), args
        assert sorted(snapshot(tmp_path / "out")) == ["a.txt.wexo", "sub/b.txt.wexo"]
        assert w.decode((top / "sub/b.txt.wexo").read_bytes()) == TEXT  # beside its source, without -o
        assert not any(os.path.exists(top / f"{name}.wexo") for name in ("fifo", "sock", "sub/zeros"))

        # info needs a length, which a FIFO has not; named, it fails at once rather than wait for a writer.
        proc = wexo("info", "top/fifo", cwd=tmp_path, timeout=60)
        assert (proc.returncode, error_lines(proc)) == (1, ["top/fifo: OSError: Illegal seek: top/fifo"])

        # (A daemon: should the command never open the FIFO, the writer must not hold up the run.)
        writer = threading.Thread(target=lambda: (top / "fifo").write_bytes(TEXT), daemon=True)
        writer.start()
        proc = wexo("encode", "-c", "top/fifo", cwd=tmp_path, timeout=60)
        writer.join(timeout=10)
        assert (proc.returncode, w.decode(proc.stdout)) == (0, TEXT)
    finally:
        listener.close()


@pytest.mark.skipif(not os.path.exists("/usr/bin/strace"), reason="strace is not installed")
def test_info_reads_only_the_footer(tmp_path):
    # Of a 1 MiB container, info makes one seek from the end and one read of 20
    # bytes, and nothing else touches the file's contents.
    path = tmp_path / "big.wexo"
    path.write_bytes(w.encode(os.urandom(1 << 20), 0))
    trace = tmp_path / "trace"
    subprocess.run(["strace", "-f", "-y", "-o", str(trace), "-e", "trace=read,pread64,readv,lseek,mmap",
                    *WEXO, "info", str(path)], check=True, capture_output=True)
    calls = [line.split(None, 1)[1] for line in trace.read_text().splitlines() if "big.wexo>" in line]
    assert len(calls) == 2, calls
    assert calls[0].startswith("lseek(") and ", -20, SEEK_END)" in calls[0], calls
    assert calls[1].startswith("read(") and calls[1].rstrip().endswith("= 20"), calls


@pytest.mark.parametrize("command", ["info", "test", "decode"])
def test_names_with_control_characters_or_undecodable_bytes_stay_on_one_line(tmp_path, command):
    # A newline in a name split a row or an error line in two, and a byte that
    # is not UTF-8 stopped info with a traceback where standard output encodes
    # strictly (a UTF-8 locale; PYTHONIOENCODING forces it here). Such names are
    # shown in the shell's $'...' quoting, which bash turns back into the name.
    good = {"new\nline.wexo": r"$'t/new\nline.wexo'", os.fsdecode(b"bad\xff.wexo"): r"$'t/bad\xff.wexo'",
            "plain.wexo": "t/plain.wexo"}
    write_tree(tmp_path / "t", {**{name: w.encode(TEXT) for name in good}, "junk\nname.wexo": b"junk"})
    proc = wexo(command, "-v", "-r", "t", cwd=tmp_path, env={"PYTHONIOENCODING": "utf-8:strict"})
    assert_no_traceback(proc)
    assert proc.returncode == 1
    lines = error_lines(proc)
    assert r"$'t/junk\nname.wexo': TooSmallError: File too small (4 bytes)" in lines
    if command == "info":
        rows = proc.stdout.decode().splitlines()[1:]
        assert sorted(row.split("  ")[-1] for row in rows) == sorted(good.values())
    else:
        # -v: one line per file done, the source and, for decode, its output
        assert len(lines) == len(good) + 2  # and the summary
        for source in good.values():
            done = [line for line in lines if line.startswith(source + ":") or line.startswith(source + " -> ")]
            assert len(done) == 1, lines
    for source in good.values():
        assert subprocess.run(["bash", "-c", f"test -f {source}"], cwd=tmp_path).returncode == 0, source


def test_test_decodes_fully_and_reports_each_failure(tmp_path):
    damaged = bytearray(w.encode(TEXT, 1))
    damaged[100] ^= 1                                    # the footer is intact: only decoding finds this
    write_tree(tmp_path, {"ok.wexo": w.encode(TEXT), "damaged.wexo": bytes(damaged), "sub/short": b"xy"})
    proc = wexo("test", "-r", ".", cwd=tmp_path)
    assert proc.returncode == 1 and proc.stdout == b""
    assert error_lines(proc) == sorted([
        f"./damaged.wexo: {': '.join(module_error(bytes(damaged)))}",
        "./sub/short: TooSmallError: File too small (2 bytes)",
    ])
    assert wexo("info", "damaged.wexo", cwd=tmp_path).returncode == 0   # which info cannot see
    assert (wexo("test", "ok.wexo", cwd=tmp_path).returncode, wexo("test", "ok.wexo", cwd=tmp_path).stderr) == (0, b"")
    assert snapshot(tmp_path)["ok.wexo"][0] == w.encode(TEXT)            # test writes nothing
    assert sorted(snapshot(tmp_path)) == ["damaged.wexo", "ok.wexo", "sub/short"]


def test_quiet_verbose_and_the_summary(tmp_path):
    write_tree(tmp_path, {"f": TEXT})
    proc = wexo("encode", "-v", "f", cwd=tmp_path)
    lines = proc.stderr.decode().splitlines()
    assert lines[0] == f"f -> f.wexo: {len(TEXT)} -> {len(w.encode(TEXT))} bytes"
    assert lines[1].startswith("wexo encode: 1 file, ") and lines[1].endswith(", 0 failed")
    proc = wexo("decode", "-q", "-o", "out", "f.wexo", "missing.wexo", cwd=tmp_path)
    assert proc.returncode == 1
    assert error_lines(proc) == ["missing.wexo: FileNotFoundError: No such file or directory: missing.wexo"]


@pytest.mark.parametrize("args, message", [
    (["encode"], "the following arguments are required: PATH"),
    (["encode", "--type", "zip", "f"], "argument --type: invalid choice"),
    # -t is test in the tools whose flags these follow, never the type.
    (["encode", "-t", "lz4", "f"], "unrecognized arguments: -t"),
    (["encode", "-T", "0", "f"], "not a positive whole number: '0'"),
    (["info", "--processes", "0", "f"], "not a positive whole number: '0'"),
    (["decode", "-k", "--rm", "f"], "argument --rm: not allowed with argument -k/--keep"),
    (["encode", "--memory", "lots", "f"], "not a size: 'lots'"),
    (["test", "--memory", "inf", "f"], "not a size: 'inf'"),
    (["test", "--memory", "1e400", "f"], "not a size: '1e400'"),
    (["encode", "--cluster", "remote", "f"], "--cluster 'remote': expected local or local:N"),
    (["encode", "--rm", "-c", "f"], "--rm cannot be used with -c"),
    (["decode", "-c", "--cluster", "local", "f"], "- and -c cannot be used with --scheduler or --cluster"),
    (["encode", "-T", "2", "--cluster", "local", "f"], "-T and --memory set this machine's threads"),
    (["test", "--memory", "1G", "--scheduler", "tcp://127.0.0.1:1", "f"], "cannot be used with --scheduler or --cluster"),
    (["test", "--scheduler", "tcp://127.0.0.1:1", "-"], "- and -c cannot be used with --scheduler or --cluster"),
    (["info", "-o", "x", "f"], "unrecognized arguments: -o"),
    (["compress", "f"], "invalid choice: 'compress'"),
])
def test_usage_errors_exit_2_with_one_line(tmp_path, args, message):
    proc = wexo(*args, cwd=tmp_path)
    assert proc.returncode == 2
    assert_no_traceback(proc)
    assert message in proc.stderr.decode().splitlines()[-1]


@pytest.mark.parametrize("module, extra, args", [
    ("distributed", "cluster", ["encode", "--cluster", "local", "f"]),
    ("distributed", "cluster", ["test", "--scheduler", "tcp://127.0.0.1:9", "f"]),
    ("fsspec", "remote", ["info", "memory://f"]),
    ("fsspec", "remote", ["encode", "-o", "memory://out", "f"]),
])
def test_a_missing_extra_is_one_line_naming_it_and_exit_2(tmp_path, module, extra, args):
    (tmp_path / "f").write_bytes(b"data")
    # The extra is made unimportable in the command's own process.
    code = f"import sys; sys.modules[{module!r}] = None; from wexo.cli import main; sys.exit(main({args!r}))"
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, cwd=tmp_path)
    assert proc.returncode == 2
    assert_no_traceback(proc)
    (line,) = proc.stderr.decode().splitlines()
    assert f"install the {extra!r} extra: pip install 'wexo-engine[{extra}]'" in line and module in line
    assert not (tmp_path / "f.wexo").exists()


def test_the_console_script_and_version():
    import importlib.metadata
    script = os.path.join(os.path.dirname(sys.executable), "wexo")
    proc = subprocess.run([script, "--version"], capture_output=True, text=True, check=True)
    assert proc.stdout == f"wexo {importlib.metadata.version('wexo-engine')}\n"
    assert wexo("-V").stdout.decode() == proc.stdout
    for command in ("info", "test", "encode", "decode"):
        assert "usage: wexo " + command in wexo(command, "--help").stdout.decode()

"""Local files of MAPPED_FROM bytes or more go through the package's native
module, which maps them: the same outputs as the module's own calls, the same
guarantees as every other output (kept permissions and times, no partial file
after a fault, --rm keeping a source that changed), and a clean line when the
source is cut short under the mapping."""
import os
import threading
import time

import pytest
import wexo_engine as w

from helpers import assert_no_traceback, error_lines, mount_tmpfs, snapshot, unmount, wexo

MIB = 1 << 20


def content_of(size):
    """An eighth text, the rest random: LZ4 shrinks the one and stores the
    other, so the container of a large file is large enough to be mapped too."""
    text = b"".join(b"line %d of a log that repeats itself a little\n" % i for i in range(size // 320 + 1))
    return text[:size // 8] + os.urandom(size - size // 8)


@pytest.mark.parametrize("comp_type, flag", [(w.COMP_NONE, "none"), (w.COMP_LZ4, "lz4"), (w.COMP_LZ4_HC, "hc")])
def test_mapped_files_give_the_modules_own_outputs(tmp_path, comp_type, flag):
    # Sizes on both sides of the mapping threshold and well past it: every
    # output is byte for byte the module's, and keeps the source's mode and
    # modification time.
    from wexo import work
    # Below the threshold, at it (its LZ4 container below it), and past it
    # with its container too.
    sizes = [work.MAPPED_FROM - 1, work.MAPPED_FROM, work.MAPPED_FROM + 8 * MIB + 7]
    src = tmp_path / "src"
    src.mkdir()
    contents = {}
    for size in sizes:
        contents[f"f{size}"] = content_of(size)
        (src / f"f{size}").write_bytes(contents[f"f{size}"])
        os.chmod(src / f"f{size}", 0o640)
        os.utime(src / f"f{size}", ns=(1_000_000_000, 1_234_567_891_000))
    enc = wexo("encode", "--type", flag, "-r", "-o", tmp_path / "enc", src)
    assert enc.returncode == 0, enc.stderr
    for name, content in contents.items():
        container = tmp_path / "enc" / f"{name}.wexo"
        assert container.read_bytes() == w.encode(content, comp_type)
        assert (os.stat(container).st_mode & 0o777, os.stat(container).st_mtime_ns) == (0o640, 1_234_567_891_000)
    test = wexo("test", "-r", tmp_path / "enc")
    assert test.returncode == 0, test.stderr
    dec = wexo("decode", "-r", "-o", tmp_path / "dec", tmp_path / "enc")
    assert dec.returncode == 0, dec.stderr
    assert {name: data for name, (data, _) in snapshot(tmp_path / "dec").items()} == contents
    for name in contents:
        decoded = os.stat(tmp_path / "dec" / name)
        assert (decoded.st_mode & 0o777, decoded.st_mtime_ns) == (0o640, 1_234_567_891_000)


def test_damaged_mapped_containers_get_the_modules_errors_and_leave_nothing(tmp_path):
    # The same errors as the module raises for the whole file, one line
    # each, exit 1, and no output or temporary file for any of them.
    content = content_of(40 * MIB)
    good = w.encode(content, w.COMP_LZ4)
    damaged = {
        "crc.wexo": good[:100] + bytes([good[100] ^ 1]) + good[101:],
        "type.wexo": good[:-8] + (7).to_bytes(4, "little") + good[-4:],
        "size.wexo": good[:-20] + (len(content) + 1).to_bytes(4, "little") + good[-16:],
    }
    src = tmp_path / "src"
    src.mkdir()
    for name, data in damaged.items():
        (src / name).write_bytes(data)
    expected = {}
    for name, data in damaged.items():
        with pytest.raises(w.WexoError) as caught:
            w.decode(data)
        expected[name] = f"{type(caught.value).__name__}: {caught.value}"
    for command in (["test"], ["decode", "-o", tmp_path / "out"]):
        proc = wexo(*command, "-r", src)
        assert proc.returncode == 1
        assert_no_traceback(proc)
        assert error_lines(proc) == sorted(f"{src / name}: {line}" for name, line in expected.items())
    assert not (tmp_path / "out").exists() or os.listdir(tmp_path / "out") == []


def test_a_mapped_decode_into_a_full_file_system_is_told_before_any_work(tmp_path):
    # The output is sized before it is written: a file system without room
    # for it refuses it at once, the line names the output, and neither it
    # nor its temporary file stays.
    content = content_of(40 * MIB)
    container = tmp_path / "c.wexo"
    container.write_bytes(w.encode(content, w.COMP_LZ4))
    out = mount_tmpfs(tmp_path / "out", "2m")
    try:
        proc = wexo("decode", "--rm", "-o", out, container)
        assert proc.returncode == 1
        assert_no_traceback(proc)
        assert error_lines(proc) == [f"{container}: OSError: No space left on device: {out / 'c'}"]
        assert os.listdir(out) == []
        assert container.exists()
    finally:
        unmount(out)


def test_a_mapped_encode_fits_where_only_its_container_fits(tmp_path):
    # The output's mapping is sized first for the largest container the
    # source could make. Where the file system has no room for that but has
    # for the container itself, the encode still succeeds; where it has room
    # for neither, the line names the output and nothing stays.
    content = content_of(40 * MIB)  # its container is about 35.3 MiB, the largest 40.2 MiB
    source = tmp_path / "src"
    source.write_bytes(content)
    container = w.encode(content, w.COMP_LZ4)
    for size, fits in (("38m", True), ("1m", False)):
        out = mount_tmpfs(tmp_path / f"out{size}", size)
        try:
            proc = wexo("encode", "--type", "lz4", "--rm", "-o", out, source)
            assert_no_traceback(proc)
            if fits:
                assert proc.returncode == 0, proc.stderr
                assert (out / "src.wexo").read_bytes() == container
                source.write_bytes(content)  # --rm took it
            else:
                assert proc.returncode == 1
                assert error_lines(proc) == [f"{source}: OSError: No space left on device: {out / 'src.wexo'}"]
                assert os.listdir(out) == [] and source.exists()
        finally:
            unmount(out)


@pytest.mark.parametrize("operation", ["encode", "decode", "test"])
def test_a_source_cut_short_under_the_mapping_fails_cleanly(tmp_path, monkeypatch, operation):
    # The source is truncated while the native module works on it, from
    # another thread, at moments spread over the call: whatever the moment,
    # the file fails with one line (the source's change, or what the module
    # finds wrong with what is left of it), and nothing is written or lost.
    from wexo import _native, work
    from wexo.plan import Job

    content = content_of(64 * MIB)
    call_name = {"encode": "encode_file", "decode": "decode_file", "test": "test_file"}[operation]
    real = getattr(_native, call_name)
    for attempt in range(6):
        source = tmp_path / (f"s{attempt}" if operation == "encode" else f"s{attempt}.wexo")
        target = None if operation == "test" else tmp_path / (f"s{attempt}.wexo" if operation == "encode" else f"s{attempt}")
        source.write_bytes(content if operation == "encode" else w.encode(content, w.COMP_LZ4))

        def cutting(*args, delay=attempt * 0.004, path=source):
            cutter = threading.Timer(delay, os.truncate, (path, os.path.getsize(path) // 3))
            cutter.start()
            try:
                return real(*args)
            finally:
                cutter.join()

        monkeypatch.setattr(_native, call_name, cutting)
        outcome = work.run(Job(str(source), None if target is None else str(target), source.stat().st_size),
                           work.Settings(operation, None, remove_source=True))
        assert source.exists()
        leftovers = sorted(p.name for p in tmp_path.iterdir() if p.name.endswith(".wexo-tmp"))
        assert leftovers == []
        if target is not None and target.exists():
            # The call read what the file held when it looked (all of it,
            # or what the cut left): the output is whole and of that, and
            # --rm kept the source that changed.
            made = w.decode(target.read_bytes()) if operation == "encode" else target.read_bytes()
            assert content.startswith(made) and (operation == "encode" or made == content)
            assert outcome.error.startswith("SourceChanged: changed during the run"), outcome.error
            continue
        if outcome.error is None:
            assert operation == "test"  # a test that read everything before the cut
            continue
        assert "\n" not in outcome.error
        assert outcome.error.split(":")[0] in {"SourceChanged", "CrcMismatchError", "SizeMismatchError",
                                                "BadMagicError", "TooSmallError"}, outcome.error


@pytest.mark.parametrize("when", ["before the mapping", "while it compresses"])
def test_a_mapped_source_appended_to_during_the_call_is_kept(tmp_path, monkeypatch, when):
    # The output is whole and holds what the call read (the file as opened,
    # or with the appended bytes if the mapping came after them), and --rm
    # keeps the source that grew. An append after the mapping was made is
    # the common case of a log still being written: the check of the
    # container against its source must compare what the mapping held.
    from wexo import _native, work
    from wexo.plan import Job

    # Not a whole number of the check's reads, so that its last read stops
    # where the content does, before the appended bytes.
    content = content_of(40 * MIB + 4321)
    source = tmp_path / "a"
    source.write_bytes(content)
    real = _native.encode_file

    def append():
        with open(source, "ab") as f:
            f.write(b"IMPORTANT")

    def appending(*args):
        if when == "before the mapping":
            append()
            time.sleep(0.01)
            return real(*args)
        made = real(*args)
        append()
        return made

    monkeypatch.setattr(_native, "encode_file", appending)
    outcome = work.run(Job(str(source), str(tmp_path / "a.wexo"), len(content)),
                       work.Settings("encode", None, remove_source=True))
    assert outcome.error.startswith("SourceChanged: changed during the run"), outcome.error
    assert w.decode((tmp_path / "a.wexo").read_bytes()) in (content, content + b"IMPORTANT")
    assert source.read_bytes() == content + b"IMPORTANT"


def test_a_mapped_source_rewritten_while_it_compresses_is_kept_and_nothing_written(tmp_path, monkeypatch):
    # The container holds the file as it was, which it no longer is: the
    # line says the source changed (not that the encoder failed), the source
    # stays, and no output is left.
    from wexo import _native, work
    from wexo.plan import Job

    content = content_of(40 * MIB)
    source = tmp_path / "a"
    source.write_bytes(content)
    real = _native.encode_file

    def rewriting(*args):
        made = real(*args)
        with open(source, "r+b") as f:
            f.write(b"REWRITTEN")
        return made

    monkeypatch.setattr(_native, "encode_file", rewriting)
    outcome = work.run(Job(str(source), str(tmp_path / "a.wexo"), len(content)),
                       work.Settings("encode", None, remove_source=True))
    assert outcome.error.startswith("SourceChanged: changed during the run ("), outcome.error
    assert outcome.error.endswith("); nothing was written from it"), outcome.error
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a"]
    assert source.read_bytes() == b"REWRITTEN" + content[9:]

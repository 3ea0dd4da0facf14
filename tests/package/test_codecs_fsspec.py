"""The fsspec compression "wexo": registered by importing wexo, files read and
written through fsspec on the local filesystem, in memory and on real servers
on loopback."""
import io
import uuid

import fsspec
import fsspec.utils
import pytest
import wexo_engine
from fresh_process import run_fresh

import wexo  # noqa: F401  # registers the compression
from wexo.codecs.fsspec import open_wexo

CONTENT = b"".join(b"line %d of a log that repeats itself\n" % i for i in range(5000))


@pytest.mark.parametrize("imports", ["import wexo, fsspec", "import fsspec, wexo", "import fsspec.compression, wexo"])
def test_importing_wexo_registers_the_compression_whichever_is_imported_first(imports):
    out = run_fresh(f"""
        import sys
        {imports}
        import fsspec.utils
        # Whichever way it was registered, nothing of ours is left watching imports.
        watching = [type(f).__name__ for f in sys.meta_path if type(f).__module__.startswith("wexo")]
        print("wexo" in fsspec.available_compressions(), fsspec.utils.infer_compression("a/b.bin.wexo"), watching)
    """)
    assert out.split() == ["True", "wexo", "[]"]


def test_without_an_import_of_wexo_fsspec_does_not_know_the_compression():
    # fsspec has no entry point for compressions: this is the documented limit.
    out = run_fresh("""
        import fsspec
        print("wexo" in fsspec.available_compressions())
    """)
    assert out.split() == ["False"]


@pytest.fixture
def url_and_options(request, tmp_path):
    """A function making a fresh URL on the filesystem under test, and the
    storage options that reach it."""
    kind = request.param
    if kind == "local":
        yield (lambda name: str(tmp_path / name)), {}
    elif kind == "memory":
        prefix = f"memory://wexo-tests/{uuid.uuid4().hex}"
        yield (lambda name: f"{prefix}/{name}"), {}
        fsspec.filesystem("memory").rm(prefix, recursive=True)
    else:
        server = request.getfixturevalue(f"{kind}_server")
        yield server.url, server.storage_options


FILESYSTEMS = ["local", "memory", "sftp", "s3"]


@pytest.mark.parametrize("url_and_options", FILESYSTEMS, indirect=True)
def test_a_file_written_through_fsspec_is_one_container_and_reads_back(url_and_options):
    url, options = url_and_options
    path = url("logs/run.log.wexo")
    with fsspec.open(path, "wb", compression="wexo", **options) as f:
        for start in range(0, len(CONTENT), 70_000):
            f.write(CONTENT[start:start + 70_000])
    with fsspec.open(path, "rb", **options) as raw:
        assert wexo_engine.decode(raw.read()) == CONTENT
    with fsspec.open(path, "rb", compression="wexo", **options) as f:
        assert f.read(5) == CONTENT[:5]
        f.seek(-10, io.SEEK_END)
        assert f.read() == CONTENT[-10:]
    # The name's extension is enough, and text mode works over it.
    with fsspec.open(path, "rt", compression="infer", encoding="ascii", **options) as f:
        assert f.readline() == "line 0 of a log that repeats itself\n"


@pytest.mark.parametrize("url_and_options", ["local", "memory"], indirect=True)
def test_text_written_through_fsspec_reads_back(url_and_options):
    url, options = url_and_options
    with fsspec.open(url("notes.txt.wexo"), "wt", compression="infer", encoding="utf-8", **options) as f:
        f.write("naïve café\n" * 100)
    with fsspec.open(url("notes.txt.wexo"), "rb", compression="wexo", **options) as f:
        assert f.read() == "naïve café\n".encode() * 100


@pytest.mark.parametrize("url_and_options", ["local", "memory"], indirect=True)
def test_a_damaged_file_raises_the_modules_error_when_opened(url_and_options):
    url, options = url_and_options
    path = url("damaged.wexo")
    with fsspec.open(path, "wb", compression="wexo", **options) as f:
        f.write(CONTENT)
    with fsspec.open(path, "rb", **options) as raw:
        stored = bytearray(raw.read())
    stored[100] ^= 0x01
    with fsspec.open(path, "wb", **options) as raw:
        raw.write(stored)
    with pytest.raises(wexo_engine.CrcMismatchError):
        with fsspec.open(path, "rb", compression="wexo", **options):
            pass


def test_the_wrappers_refuse_what_a_container_cannot_do():
    reader = open_wexo(io.BytesIO(wexo_engine.encode(b"abc")), "rb")
    assert reader.read() == b"abc" and not reader.writable()
    with pytest.raises(io.UnsupportedOperation):
        reader.write(b"more")
    with pytest.raises(ValueError, match="mode 'ab' is not supported"):
        open_wexo(io.BytesIO(), "ab")
    target = io.BytesIO()
    writer = open_wexo(target, "wb", comp_type=wexo_engine.COMP_NONE)
    writer.write(b"abc")
    assert target.getvalue() == b""  # nothing before close
    writer.close()
    writer.close()  # a second close writes nothing more
    assert target.getvalue() == wexo_engine.encode(b"abc", wexo_engine.COMP_NONE) and not target.closed
    with pytest.raises(ValueError, match="closed"):
        writer.write(b"x")


def listing(path, options):
    """Every file under the directory of `path` (the temporary names included)."""
    fs, root = fsspec.core.url_to_fs(path, **options)
    fs.invalidate_cache()
    parent = root.rpartition("/")[0]
    return sorted(fs.find(parent)) if fs.exists(parent) else []


@pytest.mark.parametrize("url_and_options", FILESYSTEMS, indirect=True)
def test_a_write_cut_short_leaves_nothing_under_the_final_name(url_and_options):
    # A container of the part written would pass every check of a whole one:
    # an exception in the block, or a file dropped unclosed, must leave no
    # file at all (nor a temporary beside it), and a clean close the whole one.
    import gc
    url, options = url_and_options
    path = url("cut/short.bin.wexo")
    kind = path.partition("://")[0] if "://" in path else "local"
    fs = fsspec.core.url_to_fs(path, **options)[0]
    fs.makedirs(fs._parent(fsspec.core.url_to_fs(path, **options)[1]), exist_ok=True)
    with pytest.raises(KeyError):
        with fsspec.open(path, "wb", compression="wexo", **options) as f:
            f.write(CONTENT[:1000])
            raise KeyError
    assert listing(path, options) == []
    with pytest.raises(KeyError):
        with fsspec.open(path, "wt", compression="wexo", encoding="ascii", **options) as f:
            f.write("some text")
            raise KeyError
    assert listing(path, options) == []
    f = fsspec.open(path, "wb", compression="wexo", **options).open()
    f.write(CONTENT)
    del f
    gc.collect()
    assert listing(path, options) == []
    if kind != "sftp":  # paramiko's files do not know their path
        # Through the file system's own open, whose file is this codec's.
        with pytest.raises(KeyError):
            with fs.open(fsspec.core.url_to_fs(path, **options)[1], "wb", compression="wexo") as f:
                f.write(CONTENT)
                raise KeyError
        assert listing(path, options) == []
        with fs.open(fsspec.core.url_to_fs(path, **options)[1], "wb", compression="wexo") as f:
            f.write(CONTENT[:100])
        with fsspec.open(path, "rb", compression="wexo", **options) as f:
            assert f.read() == CONTENT[:100]
    with fsspec.open(path, "wb", compression="wexo", **options) as f:
        f.write(CONTENT)
    assert [p.rpartition("/")[2] for p in listing(path, options)] == ["short.bin.wexo"]
    with fsspec.open(path, "rb", compression="wexo", **options) as f:
        assert f.read() == CONTENT

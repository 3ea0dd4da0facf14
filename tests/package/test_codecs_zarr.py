"""The Zarr format 3 codec "wexo.wexo" and the numcodecs codec as a Zarr format 2
compressor: arrays written, read back, reopened by a process that knows only the
store, and damaged on disk."""
import json
import math
import warnings

import numcodecs
import numpy as np
import pytest
import wexo_engine
import zarr
from fresh_process import run_fresh

from wexo.codecs.numcodecs import Wexo
from wexo.codecs.zarr import WexoCodec

COMP_TYPES = [wexo_engine.COMP_NONE, wexo_engine.COMP_LZ4, wexo_engine.COMP_LZ4_HC]
DTYPES = ["bool", "uint8", "int16", "int64", "float32", "float64", "complex128", "datetime64[ms]"]
# Neither dimension is a multiple of its chunk's: the edge chunks are ragged.
SHAPE, CHUNKS = (37, 23), (8, 10)


def sample(dtype, shape=SHAPE):
    """Values with some repetition, as measured data has, so that LZ4 finds matches."""
    rng = np.random.default_rng(7)
    values = np.cumsum(rng.integers(-3, 4, size=math.prod(shape)), dtype=np.int64).reshape(shape)
    if dtype == "bool":
        return values % 3 == 0
    if dtype.startswith("complex"):
        return (values + 1j * values[::-1]).astype(dtype)
    return values.astype(dtype)


def stored_chunks(path):
    """The stored chunk objects of the array at `path`, metadata left out."""
    return sorted(p for p in path.rglob("*") if p.is_file() and not p.name.startswith((".z", "zarr.json")))


def codec_metadata(path):
    return json.loads((path / "zarr.json").read_text())["codecs"]


@pytest.mark.parametrize("comp_type", COMP_TYPES)
@pytest.mark.parametrize("dtype", DTYPES)
def test_zarr3_arrays_round_trip_and_every_chunk_is_a_container(tmp_path, dtype, comp_type):
    path = tmp_path / "a.zarr"
    data = sample(dtype)
    array = zarr.create_array(path, shape=SHAPE, chunks=CHUNKS, dtype=dtype,
                              compressors=WexoCodec(comp_type=comp_type))
    array[...] = data
    np.testing.assert_array_equal(zarr.open_array(path, mode="r")[...], data)
    assert codec_metadata(path)[-1] == {"name": "wexo.wexo", "configuration": {"comp_type": comp_type}}
    # Every chunk, ragged ones included, went through the codec: each is a
    # container the module reads, of the chunk's full size.
    chunks = stored_chunks(path)
    assert len(chunks) == 5 * 3
    itemsize = np.dtype(dtype).itemsize
    assert all(len(wexo_engine.decode(c.read_bytes())) == math.prod(CHUNKS) * itemsize for c in chunks)


def test_the_codec_is_resolved_from_its_name_and_runs_inside_shards(tmp_path):
    # The dict form is what Zarr reads from metadata; inside a shard, Zarr calls
    # the codec's synchronous methods instead of the threaded ones.
    data = sample("float64", (64, 40))
    array = zarr.create_array(tmp_path / "s.zarr", shape=data.shape, chunks=(8, 10), shards=(32, 20),
                              dtype=data.dtype, compressors=[{"name": "wexo.wexo", "configuration": {"comp_type": 1}}])
    assert array.compressors == (WexoCodec(comp_type=1),)
    array[...] = data
    np.testing.assert_array_equal(zarr.open_array(tmp_path / "s.zarr", mode="r")[...], data)
    assert len(stored_chunks(tmp_path / "s.zarr")) == 2 * 2


def test_the_configuration_may_be_left_out_and_is_checked():
    assert WexoCodec.from_dict({"name": "wexo.wexo"}) == WexoCodec(comp_type=2)
    with pytest.raises(ValueError, match="comp_type must be 0 .*, not 9"):
        WexoCodec.from_dict({"name": "wexo.wexo", "configuration": {"comp_type": 9}})
    with pytest.raises(TypeError, match="level"):
        WexoCodec.from_dict({"name": "wexo.wexo", "configuration": {"level": 9}})


@pytest.mark.parametrize("write_empty_chunks", [True, False])
def test_chunks_of_the_fill_value_and_arrays_without_chunks(tmp_path, write_empty_chunks):
    data = np.arange(20, dtype=np.int32)
    data[5:10] = 0  # the second chunk holds only the fill value
    array = zarr.create_array(tmp_path / "e.zarr", shape=(20,), chunks=(5,), dtype="int32", fill_value=0,
                              compressors=WexoCodec(), config={"write_empty_chunks": write_empty_chunks})
    array[...] = data
    np.testing.assert_array_equal(zarr.open_array(tmp_path / "e.zarr", mode="r")[...], data)
    assert len(stored_chunks(tmp_path / "e.zarr")) == (4 if write_empty_chunks else 3)

    empty = zarr.create_array(tmp_path / "z.zarr", shape=(0, 4), chunks=(2, 2), dtype="float32",
                              compressors=WexoCodec())
    empty[...] = np.zeros((0, 4), dtype=np.float32)
    assert zarr.open_array(tmp_path / "z.zarr", mode="r")[...].shape == (0, 4)


@pytest.mark.parametrize("comp_type", COMP_TYPES)
@pytest.mark.parametrize("order", ["C", "F"])
def test_zarr2_arrays_with_the_numcodecs_codec_round_trip(tmp_path, comp_type, order):
    path = tmp_path / "v2.zarr"
    data = sample("float32")
    array = zarr.create_array(path, shape=SHAPE, chunks=CHUNKS, dtype=data.dtype, zarr_format=2,
                              compressors=Wexo(comp_type), order=order)
    array[...] = data
    np.testing.assert_array_equal(zarr.open_array(path, mode="r")[...], data)
    assert json.loads((path / ".zarray").read_text())["compressor"] == {"id": "wexo", "comp_type": comp_type}
    chunks = stored_chunks(path)
    assert len(chunks) == 15
    # A Fortran-ordered chunk is stored in that order, as numcodecs' codecs do.
    first = np.frombuffer(wexo_engine.decode(chunks[0].read_bytes()), dtype=data.dtype)
    np.testing.assert_array_equal(first.reshape(CHUNKS, order=order), data[:8, :10])


READ_IN_A_FRESH_PROCESS = """
    import sys
    import numpy as np
    import zarr
    path, expected = sys.argv[1:]
    assert "wexo" not in sys.modules, "importing zarr imported wexo"
    array = zarr.open_array(path, mode="r")
    np.testing.assert_array_equal(array[...], np.load(expected))
    codec = array.compressors[0]
    print(type(codec).__module__, type(codec).__name__)
"""


@pytest.mark.parametrize("zarr_format, codec, found", [
    (3, WexoCodec(comp_type=1), "wexo.codecs.zarr WexoCodec"),
    (2, Wexo(1), "wexo.codecs.numcodecs Wexo"),
])
def test_a_fresh_process_reads_the_array_knowing_only_the_store(tmp_path, zarr_format, codec, found):
    data = sample("int64")
    np.save(tmp_path / "expected.npy", data)
    array = zarr.create_array(tmp_path / "a.zarr", shape=SHAPE, chunks=CHUNKS, dtype=data.dtype,
                              zarr_format=zarr_format, compressors=codec)
    array[...] = data
    # The codec is found from the metadata, through the installed entry points,
    # when the array is opened.
    printed = run_fresh(READ_IN_A_FRESH_PROCESS, str(tmp_path / "a.zarr"), str(tmp_path / "expected.npy"))
    assert printed.split() == found.split()


# The first chunk's content starts with eight distinct bytes, then zeros: LZ4
# stores "abcdefgh" and one zero as literals at the start of its block, then
# one match that repeats the zero.
HEAD = np.frombuffer(b"abcdefgh", dtype=np.uint8)


def write_one_chunk(path, zarr_format, compressor):
    data = np.zeros(4096, dtype=np.uint8)
    data[:8] = HEAD
    array = zarr.create_array(path, shape=data.shape, chunks=data.shape, dtype=data.dtype,
                              zarr_format=zarr_format, compressors=compressor)
    array[...] = data
    (chunk,) = stored_chunks(path)
    return data, chunk


def flip(chunk, index):
    stored = bytearray(chunk.read_bytes())
    stored[index] ^= 0x01
    chunk.write_bytes(stored)


@pytest.mark.parametrize("zarr_format, codec", [(3, WexoCodec(comp_type=1)), (3, WexoCodec(comp_type=0)),
                                                (2, Wexo(2))], ids=["v3 lz4", "v3 none", "v2 lz4-hc"])
@pytest.mark.parametrize("where", ["first payload byte", "literal 'a'", "last payload byte"])
def test_a_flipped_byte_in_a_stored_chunk_raises_crc_mismatch(tmp_path, zarr_format, codec, where):
    _, chunk = write_one_chunk(tmp_path / "a.zarr", zarr_format, codec)
    payload = len(chunk.read_bytes()) - 20
    flip(chunk, {"first payload byte": 0, "literal 'a'": chunk.read_bytes().index(b"abcdefgh"),
                 "last payload byte": payload - 1}[where])
    with pytest.raises(wexo_engine.CrcMismatchError, match="CRC32 mismatch: expected 0x"):
        zarr.open_array(tmp_path / "a.zarr", mode="r")[...]


def test_numcodecs_lz4_reads_the_same_flip_as_wrong_data_without_an_error(tmp_path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # Zarr 3 warns that numcodecs' codecs are not among its own
        data, chunk = write_one_chunk(tmp_path / "lz4.zarr", 2, numcodecs.LZ4())
    stored = chunk.read_bytes()
    # numcodecs' LZ4: the content's size (4 bytes), then the block: a token,
    # then the literals. Nothing checks them.
    assert int.from_bytes(stored[:4], "little") == data.size and stored[5:13] == b"abcdefgh"
    flip(chunk, 5)
    read = zarr.open_array(tmp_path / "lz4.zarr", mode="r")[...]
    assert read[0] == ord("a") ^ 0x01
    np.testing.assert_array_equal(read[1:], data[1:])

"""The numcodecs codec "wexo": found by id, round trips of every kind of buffer,
`out`, and the module's own errors."""
import json

import numcodecs
import numpy as np
import pytest
import wexo_engine
from fresh_process import run_fresh

from wexo.codecs import _buffers
from wexo.codecs.numcodecs import Wexo

COMP_TYPES = [wexo_engine.COMP_NONE, wexo_engine.COMP_LZ4, wexo_engine.COMP_LZ4_HC]


def test_get_codec_finds_it_by_id_in_a_fresh_interpreter():
    # Nothing of ours is imported before get_codec: only the wheel's entry point
    # can lead numcodecs to the class.
    out = run_fresh("""
        import json, sys
        import numcodecs
        assert not any(name == "wexo" or name.startswith("wexo.") for name in sys.modules)
        default = numcodecs.get_codec({"id": "wexo"})
        fast = numcodecs.get_codec({"id": "wexo", "comp_type": 1})
        data = bytes(range(256)) * 64
        assert default.decode(default.encode(data)) == data
        print(json.dumps([type(default).__module__, default.get_config(), fast.get_config()]))
    """)
    assert json.loads(out) == ["wexo.codecs.numcodecs", {"id": "wexo", "comp_type": 2},
                               {"id": "wexo", "comp_type": 1}]


def _arrays():
    ramp = np.arange(2 * 3 * 50, dtype=np.float64).reshape(2, 3, 50)
    yield "uint8", np.frombuffer(b"All work and no play " * 40, dtype=np.uint8)
    yield "int16 2-D", np.arange(-600, 600, dtype=np.int16).reshape(30, 40)
    yield "float64 3-D", np.sin(ramp)
    yield "big-endian float32", np.linspace(0, 1, 333, dtype=">f4")
    yield "complex128", (ramp + 1j * ramp).ravel()
    yield "bool", np.arange(100) % 3 == 0
    # datetime64 exports no buffer, so it cannot go through memoryview.
    yield "datetime64", np.arange(64).astype("datetime64[s]")
    yield "structured", np.array([(i, i / 2) for i in range(40)], dtype=[("a", "<i4"), ("b", "<f8")])
    yield "Fortran order", np.asfortranarray(ramp[0])
    yield "0-d", np.array(3.5)
    yield "empty", np.zeros((0, 7), dtype=np.int32)


ARRAYS = dict(_arrays())


@pytest.mark.parametrize("comp_type", COMP_TYPES)
@pytest.mark.parametrize("name", ARRAYS)
def test_arrays_round_trip_with_and_without_out(name, comp_type):
    array = ARRAYS[name]
    codec = Wexo(comp_type)
    container = codec.encode(array)
    # The bytes in memory order, with no framing of ours: the module reads it
    # as it is, and the command and numcodecs agree on the files.
    memory = array.tobytes(order="A")
    assert container == wexo_engine.encode(memory, comp_type)
    assert codec.decode(container) == memory
    out = np.full_like(array, 1)
    assert codec.decode(container, out=out) is out
    np.testing.assert_array_equal(out, array)
    assert out.flags.f_contiguous == array.flags.f_contiguous


@pytest.mark.parametrize("make", [bytes, bytearray, memoryview, lambda data: memoryview(data).cast("I")],
                         ids=["bytes", "bytearray", "memoryview", "memoryview of int32"])
def test_byte_buffers_round_trip_from_and_into_any_buffer_type(make):
    data = bytes(range(256)) * 9
    codec = Wexo()
    container = codec.encode(make(data))
    for buf in (container, bytearray(container), memoryview(container)):
        assert codec.decode(buf) == data
    for out in (bytearray(len(data)), np.empty(len(data) // 4, dtype=np.uint32), memoryview(bytearray(len(data)))):
        codec.decode(container, out=out)
        assert bytes(out) == data


@pytest.mark.parametrize("buf", [
    np.arange(20)[::2],
    np.arange(60).reshape(6, 10)[:, :5],
    memoryview(bytes(range(20)))[::3],
], ids=["strided", "column slice", "strided memoryview"])
def test_non_contiguous_buffers_are_refused_not_copied(buf):
    with pytest.raises(ValueError, match=r"not contiguous \(shape .*, strides .*\)"):
        Wexo().encode(buf)
    with pytest.raises(ValueError, match="not contiguous"):
        Wexo().decode(Wexo().encode(b"x" * 10), out=buf)


def test_object_arrays_are_refused():
    with pytest.raises(TypeError, match="references to Python objects"):
        Wexo().encode(np.array(["a", 1], dtype=object))


@pytest.mark.parametrize("size", [0, 4095, 4097, 8192])
def test_an_out_of_the_wrong_size_names_both_sizes_and_is_left_untouched(size):
    container = Wexo().encode(bytes(range(256)) * 16)
    out = bytearray(b"\x5a" * size)
    with pytest.raises(ValueError, match=rf"^out holds {size} bytes, but the content is 4096 bytes$"):
        Wexo().decode(container, out=out)
    assert out == b"\x5a" * size


def test_a_read_only_out_is_refused_before_anything_is_decoded():
    with pytest.raises(TypeError, match=r"out is read-only \(bytes\)"):
        Wexo().decode(b"not even a container", out=bytes(3))


def _flipped(container, index):
    damaged = bytearray(container)
    damaged[index] ^= 0x01
    return bytes(damaged)


@pytest.mark.parametrize("damage, error", [
    (lambda c: _flipped(c, 0), wexo_engine.CrcMismatchError),
    (lambda c: _flipped(c, len(c) - 21), wexo_engine.CrcMismatchError),
    (lambda c: _flipped(c, len(c) - 1), wexo_engine.BadMagicError),
    (lambda c: c[:10], wexo_engine.TooSmallError),
    (lambda c: c[:1] + c, wexo_engine.SizeMismatchError),
], ids=["first payload byte", "last payload byte", "magic", "truncated", "one byte too long"])
def test_damaged_containers_raise_the_modules_own_exceptions(damage, error):
    container = Wexo().encode(bytes(range(256)) * 16)
    out = np.full(4096, 7, dtype=np.uint8)
    for kwargs in ({}, {"out": out}):
        with pytest.raises(error) as raised:
            Wexo().decode(np.frombuffer(damage(container), dtype=np.uint8), **kwargs)
        # Not wrapped, not chained: what the module raised, as it raised it.
        assert type(raised.value) is error
        assert raised.value.__cause__ is None and raised.value.__context__ is None
    assert (out == 7).all()


def test_whole_bytes_objects_are_passed_on_uncopied():
    # Stores and files hand chunks over as bytes, wrapped by numpy or a
    # memoryview; only a view of part of the object, or other memory, is copied.
    data = bytes(range(200))
    assert _buffers.as_bytes(data) is data
    assert _buffers.as_bytes(np.frombuffer(data, dtype=np.uint8)) is data
    assert _buffers.as_bytes(memoryview(data)) is data
    assert _buffers.as_bytes(np.frombuffer(memoryview(data), dtype=np.uint8)) is data
    assert _buffers.as_bytes(np.frombuffer(data, dtype=np.uint16).reshape(10, 10)) is data
    for part in (memoryview(data)[1:], np.frombuffer(data, dtype=np.uint8)[:-1],
                 np.frombuffer(memoryview(data)[2:], dtype=np.uint8), bytearray(data)):
        copy = _buffers.as_bytes(part)
        assert copy is not data and copy == bytes(part)


@pytest.mark.parametrize("comp_type, error", [(7, ValueError), (-1, ValueError), (True, TypeError), ("2", TypeError)])
def test_a_bad_comp_type_fails_when_the_codec_is_made(comp_type, error):
    with pytest.raises(error, match="comp_type must be"):
        Wexo(comp_type)
    with pytest.raises(error, match="comp_type must be"):
        numcodecs.get_codec({"id": "wexo", "comp_type": comp_type})


def test_config_round_trips_through_json():
    codec = Wexo(wexo_engine.COMP_LZ4)
    config = json.loads(json.dumps(codec.get_config()))
    assert config == {"id": "wexo", "comp_type": 1}
    assert numcodecs.get_codec(config) == codec
    assert repr(codec) == "Wexo(comp_type=1)"


def test_numcodecs_own_compressor_checks_pass(monkeypatch):
    # numcodecs' own checks for a compressor, as its LZ4 tests run them:
    # round trips, the configuration, object arrays refused, the repr, and
    # max_buffer_size refusing larger buffers with ValueError.
    common = pytest.importorskip("numcodecs.tests.common", reason="this numcodecs ships without its tests")
    for comp_type in COMP_TYPES:
        codec = Wexo(comp_type)
        for name in ("uint8", "int16 2-D", "float64 3-D", "Fortran order"):
            common.check_encode_decode(ARRAYS[name], codec)
        common.check_config(codec)
        common.check_err_decode_object_buffer(codec)
        common.check_err_encode_object_buffer(codec)
        common.check_max_buffer_size(codec)
    monkeypatch.setattr(common, "Wexo", Wexo, raising=False)  # check_repr evaluates the text there
    common.check_repr("Wexo(comp_type=1)")


@pytest.mark.parametrize("comp_type, largest", [(wexo_engine.COMP_NONE, 0xFFFFFFFF),
                                                (wexo_engine.COMP_LZ4, 0x7E000000),
                                                (wexo_engine.COMP_LZ4_HC, 0x7E000000)])
def test_max_buffer_size_is_the_types_own_limit_and_what_it_writes_it_reads(comp_type, largest):
    # The default is the most content one container of the type holds; a
    # smaller limit refuses larger input with ValueError, and every
    # container that an encode within the limit makes still decodes.
    codec = Wexo(comp_type)
    assert codec.max_buffer_size == largest
    codec.max_buffer_size = 1000
    random = np.frombuffer(np.random.default_rng(1).bytes(1000), dtype=np.uint8)
    container = codec.encode(random)  # incompressible: the container is larger than its content
    assert bytes(codec.decode(container)) == random.tobytes()
    with pytest.raises(ValueError, match="larger than this codec's max_buffer_size allows"):
        codec.encode(bytes(1001))
    with pytest.raises(ValueError, match="larger than this codec's max_buffer_size allows"):
        codec.decode(bytes(len(container) + 2000))

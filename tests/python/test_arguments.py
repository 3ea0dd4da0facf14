import pytest

import wexo_engine as w
from public_paths import BytesSub, Index, IndexRaises

ABC_NONE = w.encode(b"abc", 0)


class SubTypeError(TypeError):
    pass


@pytest.mark.parametrize("call, message", [
    (lambda: w.decode(), "decode() missing 1 required positional argument: 'data'"),
    (lambda: w.encode(comp_type=1), "encode() missing 1 required positional argument: 'data'"),
    (lambda: w.decode(b"", b""), "decode() takes 1 positional arguments but 2 were given"),
    (lambda: w.encode(b"", 1, 2), "encode() takes from 1 to 2 positional arguments but 3 were given"),
    (lambda: w.decode(b"", b"", data=b""), "decode() takes 1 positional arguments but 2 were given"),
    (lambda: w.decode(b"", data=b""), "decode() got multiple values for argument 'data'"),
    (lambda: w.encode(b"", 1, comp_type=1), "encode() got multiple values for argument 'comp_type'"),
    (lambda: w.decode(data=b"", comp_type=1), "decode() got an unexpected keyword argument 'comp_type'"),
    (lambda: w.decode(Data=b""), "decode() got an unexpected keyword argument 'Data'"),
    (lambda: w.decode(**{"\ud800": 1}), "decode() got an unexpected keyword argument '\ufffd\ufffd\ufffd'"),
    (lambda: w.decode(bytearray(b"x")), "argument 'data': 'bytearray' object is not an instance of 'bytes'"),
    (lambda: w.decode(memoryview(b"x")), "argument 'data': 'memoryview' object is not an instance of 'bytes'"),
    (lambda: w.decode(None), "argument 'data': 'None' is not an instance of 'bytes'"),
    (lambda: w.encode("text", "x"), "argument 'data': 'str' object is not an instance of 'bytes'"),
    (lambda: w.encode(b"", "x"), "argument 'comp_type': 'str' object cannot be interpreted as an integer"),
    (lambda: w.encode(b"", 1.5), "argument 'comp_type': 'float' object cannot be interpreted as an integer"),
    (lambda: w.encode(b"", None), "argument 'comp_type': 'NoneType' object cannot be interpreted as an integer"),
    (lambda: w.encode(b"", IndexRaises(TypeError("nope"))), "argument 'comp_type': nope"),
])
def test_type_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert type(info.value) is TypeError
    assert str(info.value) == message


def test_labelled_error_hides_the_original():
    with pytest.raises(TypeError) as info:
        w.decode(None)
    assert info.value.__cause__ is None
    assert info.value.__suppress_context__ is True


@pytest.mark.parametrize("comp_type, error_type, message", [
    (-1, OverflowError, "out of range integral type conversion attempted"),
    (4294967296, OverflowError, "out of range integral type conversion attempted"),
    (2**64, OverflowError, None),  # the interpreter's own text, unlabelled
    (IndexRaises(SubTypeError("sub")), SubTypeError, "sub"),
    (IndexRaises(KeyError("k")), KeyError, "'k'"),
])
def test_comp_type_errors_pass_unlabelled(comp_type, error_type, message):
    with pytest.raises(error_type) as info:
        w.encode(b"", comp_type)
    assert type(info.value) is error_type
    assert not str(info.value).startswith("argument")
    if message is not None:
        assert str(info.value) == message


def test_index_error_object_passes_through_unchanged():
    error = KeyError("same object")
    with pytest.raises(KeyError) as info:
        w.encode(b"", IndexRaises(error))
    assert info.value is error


@pytest.mark.parametrize("comp_type, stored", [(True, 1), (False, 0), (Index(0), 0), (Index(2), 2)])
def test_comp_type_via_index_and_bool(comp_type, stored):
    blob = w.encode(b"abc", comp_type)
    assert int.from_bytes(blob[-8:-4], "little") == stored
    assert w.decode(blob) == b"abc"


def test_keywords_and_defaults():
    assert w.encode(data=b"abc", comp_type=0) == ABC_NONE
    assert w.decode(data=ABC_NONE) == b"abc"
    assert int.from_bytes(w.encode(b"abc")[-8:-4], "little") == 2


def test_bytes_subclass_accepted_and_result_is_exact_bytes():
    for result in (w.decode(BytesSub(ABC_NONE)), w.encode(BytesSub(b"abc"), 0)):
        assert type(result) is bytes
    assert w.encode(BytesSub(b"abc"), 0) == ABC_NONE

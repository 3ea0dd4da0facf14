import os

import pytest

import wexo_engine as w
from test_hostile import decode_outcome

from optional_imports import import_or_skip  # noqa: E402

import_or_skip("hypothesis", "hypothesis does not import on this interpreter")
from hypothesis import given, settings, strategies as st  # noqa: E402

EMPTY_NONE = b"\0" * 16 + b"WEXO"
ABC_NONE = b"abc" + bytes.fromhex("03000000 03000000 c2412435 00000000") + b"WEXO"

# liblz4's one-shot fast compressor, which containers use, hashes inputs below
# this size with a smaller table than the streaming compressor of python-lz4, so
# only from here on are the two blocks the same bytes. Both decode alike always.
LZ4_SAME_BYTES_FROM = 65547

CONTENTS = {
    "empty": b"",
    "one byte": b"x",
    "text": b"The quick brown fox jumps over the lazy dog. " * 200,
    "zeros": bytes(1 << 20),
    "random": os.urandom(100_000),
    "text 40K": (b"%d fox jumps over the lazy dog %d. " % (7, 13)) * 1000 + bytes(range(256)) * 20,
}


def assert_matches_reference(reference, content, comp_type, blob):
    expected = reference.encode(content, comp_type)
    if comp_type == 1 and len(content) < LZ4_SAME_BYTES_FROM:
        assert blob[-20:-16] == expected[-20:-16]  # original size
        assert blob[-8:] == expected[-8:]  # type and magic
        assert reference.decode(blob) == content
        assert w.decode(expected) == content
    else:
        # Same liblz4 on both sides, so even the compressed payloads are identical.
        assert blob == expected


def test_container_bytes():
    assert w.encode(b"", 0) == EMPTY_NONE
    assert w.encode(b"abc", 0) == ABC_NONE
    assert w.decode(EMPTY_NONE) == b""
    assert w.decode(ABC_NONE) == b"abc"


@pytest.mark.parametrize("comp_type", [0, 1, 2])
@pytest.mark.parametrize("name", CONTENTS)
def test_round_trip_matches_reference(reference, name, comp_type):
    content = CONTENTS[name]
    blob = w.encode(content, comp_type)
    assert_matches_reference(reference, content, comp_type, blob)
    assert w.decode(blob) == content
    assert reference.decode(blob) == content


def test_lz4_types_decode_alike():
    blob = w.encode(CONTENTS["text"], 1)
    as_hc = blob[:-8] + (2).to_bytes(4, "little") + blob[-4:]
    assert w.decode(as_hc) == w.decode(blob)


@settings(max_examples=200, deadline=None)
@given(st.binary(max_size=5000), st.sampled_from([0, 1, 2]))
def test_round_trip_property(reference, content, comp_type):
    blob = w.encode(content, comp_type)
    assert_matches_reference(reference, content, comp_type, blob)
    assert w.decode(blob) == content


@settings(max_examples=300, deadline=None)
@given(st.binary(min_size=1, max_size=300), st.sampled_from([0, 1, 2]), st.data())
def test_damaged_containers_raise_only_wexo_errors(content, comp_type, data):
    # Each damaged container raises a codec error, or decodes to the content
    # itself where the damage left it valid: never to other bytes.
    blob = bytearray(w.encode(content, comp_type))
    position = data.draw(st.integers(0, len(blob) - 1))
    blob[position] ^= data.draw(st.integers(1, 255))
    cut = data.draw(st.integers(0, len(blob)))
    for damaged in (bytes(blob), bytes(blob[:cut])):
        decode_outcome(damaged, content)

"""Small results that their callers have let go of are made again in place.

For a call of a few KiB, getting a new result from the allocator and freeing
the last one costs a third of the work, so the module keeps its last two small
results and reuses one when nobody else holds it any more. These tests check
both sides of that in fresh interpreters, where nothing else has called the
module: a steady loop needs no new memory at all, and nothing a caller can
still reach is ever written to.
"""
import pytest

pytest.importorskip("_testcapi")

# The paths whose result has the size it was made with. An LZ4 encode makes
# room for the worst case and shortens it, so its results come new each time.
CASES = [("encode", 0), ("decode", 0), ("decode", 1), ("decode", 2)]
SIZES = [4096, 64 * 1024]


@pytest.mark.parametrize("size", SIZES, ids=[f"{s // 1024}K" for s in SIZES])
@pytest.mark.parametrize("op, comp_type", CASES, ids=[f"{op}-type{t}" for op, t in CASES])
def test_a_steady_loop_needs_no_new_memory(fresh_python, op, comp_type, size):
    # Once the loop has run a few calls, every allocation is made to fail: the
    # calls still succeed, with the right bytes, because each reuses a result
    # the loop dropped. Without the reuse the first of them raises MemoryError.
    call = "w.encode(argument, 0)" if op == "encode" else "w.decode(argument)"
    fresh_python(f"""
        import os, _testcapi
        import wexo_engine as w
        content = os.urandom({size} // 2) * 2
        argument = content if {op!r} == "encode" else w.encode(content, {comp_type})
        expected = w.encode(content, 0) if {op!r} == "encode" else content
        for _ in range(3):
            result = {call}
        _testcapi.set_nomemory(0)  # every allocation from here on fails
        try:
            result = {call}
            result = {call}
            result = {call}
        finally:
            _testcapi.remove_mem_hooks()
        assert result == expected
    """)


def test_a_result_anyone_holds_is_never_reused(fresh_python):
    # A stored container begins with its content, and decoding it checks the
    # CRC in its footer: both must still hold for the results kept by the
    # caller after many more calls of the same size.
    fresh_python("""
        import os
        import wexo_engine as w
        contents = [os.urandom(4096) for _ in range(4)]
        held = w.encode(contents[0], 0)
        viewed = memoryview(w.encode(contents[1], 0))  # the view's reference alone keeps it
        hashed = w.encode(contents[2], 0)
        hash(hashed)  # a bytes object keeps its hash once asked
        hashed_id = id(hashed)
        del hashed

        # The dropped result is the one made again, and it forgot its hash.
        again = w.encode(contents[3], 0)
        assert id(again) == hashed_id, "the dropped result was not reused"
        assert hash(again) == hash(bytes(bytearray(again))), "the reused result kept its old hash"
        for _ in range(10):
            w.decode(w.encode(os.urandom(4096), 0))
        for result, content in ((held, contents[0]), (viewed.tobytes(), contents[1]), (again, contents[3])):
            assert result[:4096] == content and w.decode(result) == content
    """)

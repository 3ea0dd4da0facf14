import pytest

from containers import footer
import wexo_engine as w

DOCS = {
    "WexoError": "Base error for all WEXO operations",
    "TooSmallError": "Input shorter than 20 bytes (footer size)",
    "BadMagicError": 'Footer magic does not match b"WEXO"',
    "SizeMismatchError": "Payload length disagrees with footer",
    "CrcMismatchError": "CRC32 of payload does not match footer checksum",
    "DecompressedSizeMismatchError": "Decompressed output length disagrees with footer",
    "UnknownCompressionError": "Unrecognized compression type value",
    "Lz4Error": "Upstream lz4 error during compress/decompress",
}


def test_hierarchy_names_and_docs():
    base = w.WexoError
    assert base.__name__ == base.__qualname__ == "PyWexoError"
    assert base.__module__ == "wexo_engine"
    assert base.__bases__ == (ValueError,)
    for name, doc in DOCS.items():
        t = getattr(w, name)
        assert t.__doc__ == doc
        if name != "WexoError":
            assert t.__name__ == t.__qualname__ == name
            assert t.__module__ == "wexo_engine"
            assert t.__mro__ == (t, base, ValueError, Exception, BaseException, object)


ABC = b"abc" + footer(3, 3, 0x352441C2, 0)
CODEC_ERRORS = [
    (b"abc", w.TooSmallError, "File too small (3 bytes)"),
    (b"", w.TooSmallError, "File too small (0 bytes)"),
    (b"\0" * 16 + b"ABCD", w.BadMagicError, 'Bad magic: expected WEXO, got b"ABCD"'),
    (b"\0" * 16 + b'"\\ ~', w.BadMagicError, 'Bad magic: expected WEXO, got b""\\ ~"'),
    (b"\0" * 16 + b"\x00\x0a\x7f\xff", w.BadMagicError, 'Bad magic: expected WEXO, got b"\\x00\\x0a\\x7f\\xff"'),
    (b"x" + ABC, w.SizeMismatchError, "Size mismatch: footer says 3, got 4"),
    (b"abd" + ABC[3:], w.CrcMismatchError, "CRC32 mismatch: expected 0x352441c2, got 0xab40d461"),
    (b"abc" + footer(4, 3, 0x352441C2, 0), w.DecompressedSizeMismatchError,
     "Decompressed size mismatch: expected 4, got 3"),
    (b"abc" + footer(3, 3, 0x352441C2, 7), w.UnknownCompressionError, "Unknown compression type: 7"),
    (b"abc" + footer(3, 3, 0x352441C2, 0xFFFFFFFF), w.UnknownCompressionError,
     "Unknown compression type: 4294967295"),
    (b"abc" + footer(3, 3, 0x352441C2, 1), w.Lz4Error, "lz4 error: Decompression failed. Input invalid or too long?"),
    (b"abc" + footer(0x80000000, 3, 0x352441C2, 1), w.Lz4Error, "lz4 error: Size parameter must not be negative."),
    (b"abc" + footer(0x7E000001, 3, 0x352441C2, 2), w.Lz4Error, "lz4 error: Given size parameter is too big"),
    # Two faults at once: the check that comes first in the container's order
    # (length, magic, payload size, CRC, type, result size) is the one raised.
    (b"x" + b"abd" + footer(3, 3, 0x352441C2, 7), w.SizeMismatchError, "Size mismatch: footer says 3, got 4"),
    (b"abd" + footer(3, 3, 0x352441C2, 7), w.CrcMismatchError, "CRC32 mismatch: expected 0x352441c2, got 0xab40d461"),
    (b"abd" + footer(0x80000000, 3, 0x352441C2, 1), w.CrcMismatchError,
     "CRC32 mismatch: expected 0x352441c2, got 0xab40d461"),
    (b"abc" + footer(0x80000000, 3, 0x352441C2, 9), w.UnknownCompressionError, "Unknown compression type: 9"),
]


@pytest.mark.parametrize("blob, error_type, message", CODEC_ERRORS)
def test_decode_errors(blob, error_type, message):
    with pytest.raises(error_type) as info:
        w.decode(blob)
    assert type(info.value) is error_type
    assert info.value.args == (message,)
    assert str(info.value) == message
    assert isinstance(info.value, w.WexoError) and isinstance(info.value, ValueError)


def test_encode_unknown_type():
    for comp_type in (3, 7, 4294967295):
        with pytest.raises(w.UnknownCompressionError) as info:
            w.encode(b"abc", comp_type)
        assert info.value.args == (f"Unknown compression type: {comp_type}",)


def test_error_raised_while_handling_another_keeps_context():
    with pytest.raises(w.TooSmallError) as info:
        try:
            raise KeyError("first")
        except KeyError:
            w.decode(b"")
    assert type(info.value.__context__) is KeyError
    assert info.value.__context__.args == ("first",)


def test_uncaught_error_prints_type_and_message(fresh_python):
    proc = fresh_python("import wexo_engine; wexo_engine.decode(b'abc')", check=False)
    assert proc.returncode == 1
    assert proc.stderr.rstrip().endswith("wexo_engine.TooSmallError: File too small (3 bytes)")


def test_import_from_many_threads_gives_one_set_of_types(fresh_python):
    # Eight threads make the process's first import of the module together. The
    # import system runs the module's initialisation, which makes the exception
    # types, in one of them while the others wait for it; every thread must get
    # the same module, and the error it takes must be of that module's type.
    for _ in range(3):
        fresh_python("""
            import threading
            barrier = threading.Barrier(8)
            results = []
            def worker():
                barrier.wait()
                import wexo_engine
                try:
                    wexo_engine.decode(b"short")
                except wexo_engine.TooSmallError as e:
                    results.append((wexo_engine, type(e)))
            threads = [threading.Thread(target=worker) for _ in range(8)]
            for t in threads: t.start()
            for t in threads: t.join()
            assert len(results) == 8
            module = results[0][0]
            assert all(m is module and t is module.TooSmallError for m, t in results), results
        """)


def test_internal_fault_from_index_comes_back_as_new_fault(fresh_python):
    proc = fresh_python("""
        import wexo_engine
        # Taking its first exception from the interpreter (this TypeError) makes
        # the module's fault type, which is reachable only as a subclass.
        try:
            wexo_engine.encode(b"", "0")
        except TypeError:
            pass
        [fault] = [t for t in BaseException.__subclasses__() if t.__module__ == "wexo_engine"]
        class Index:
            def __index__(self):
                raise fault("raised in __index__")
        try:
            wexo_engine.encode(b"", Index())
        except Exception:
            raise SystemExit("caught as an ordinary exception")
        except BaseException as e:
            assert type(e) is fault and e.args == ("raised in __index__",), e
            print("ok")
    """)
    assert "ok" in proc.stdout
    assert "raised in __index__" in proc.stderr

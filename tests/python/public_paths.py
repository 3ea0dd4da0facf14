"""Every public path of wexo_engine, in one table: each way a call can succeed or
fail, with the outcome it must have. The leak check runs each many thousands of
times, the allocation-failure sweep fails each of its allocations in turn, and
the memory tests pick the paths that used to abort when memory ran out.

The inputs are made when the table is, before any call runs, so that what a
sweep counts are the call's own allocations."""
import os
import random

from containers import container


class Index:
    """An __index__ that returns `value`."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class IndexRaises:
    """An __index__ that raises `error`. An exception type is raised as a new
    error(argument) on every call (one instance raised again keeps growing its
    traceback, a leak of our own); an exception object is raised itself."""

    def __init__(self, error, argument="nope"):
        self.error, self.argument = error, argument

    def __index__(self):
        if isinstance(self.error, BaseException):
            raise self.error
        raise self.error(self.argument)


class BytesSub(bytes):
    pass


class Unprintable:
    def __str__(self):
        raise RuntimeError("no text")


class UnprintableTypeError(TypeError):
    def __str__(self):
        raise RuntimeError("no text")


class PublicPath:
    """`call` runs the path; `outcome` is the exception type it must raise, or
    the value it must return."""

    def __init__(self, name, call, outcome):
        self.name, self.call, self.outcome = name, call, outcome

    def raises(self):
        return isinstance(self.outcome, type) and issubclass(self.outcome, BaseException)

    def check(self):
        """Runs the path once; raises AssertionError unless it has its outcome."""
        if self.raises():
            try:
                self.call()
            except self.outcome:
                return
            raise AssertionError(f"{self.name}: {self.outcome.__name__} not raised")
        if self.call() != self.outcome:
            raise AssertionError(f"{self.name}: wrong result")


def internal_fault_type(w):
    """The internal-fault type, made when the module first takes an exception
    from the interpreter (this TypeError); it is reachable only as a subclass."""
    try:
        w.encode(b"", "0")
    except TypeError:
        pass
    [fault] = [t for t in BaseException.__subclasses__() if t.__module__ == w.__name__]
    return fault


def public_paths(w):
    """The table, as a dict by name, for the module `w`."""
    # 3.4 KiB: a leaked buffer shows in the resident size.
    content = bytes(range(256)) * 12 + b"tail" * 100
    blobs = {t: w.encode(content, t) for t in (0, 1, 2)}
    raw, lz4_payload = blobs[0], blobs[1][:-20]
    fault = internal_fault_type(w)
    # The inputs, made here (see the module's text).
    empty = w.encode(b"", 0)
    sub = BytesSub(blobs[1])
    bad_magic = raw[:-4] + b"WEXA"
    longer = b"x" + raw
    bad_crc = container(b"abc", 3, 0, crc=1)
    bad_crc_large = b"\xff" + raw[1:]
    none_size = container(b"abc", 4, 0)
    wrong_size = container(lz4_payload, len(content) + 1, 1)
    huge_claim = container(lz4_payload, 0x7E000000, 1)
    unknown_type = container(b"abc", 3, 9)
    bad_block = container(b"abc", 3, 1)
    negative_size = container(b"abc", 0x80000000, 1)
    size_too_big = container(b"abc", 0x7E000001, 2)
    array = bytearray(raw)
    surrogate_keyword = {"\ud800x": 1}
    huge = 2**64
    index_0, index_str = Index(0), Index("x")
    raises_type_error = IndexRaises(TypeError)
    raises_value_error = IndexRaises(ValueError)
    raises_unprintable = IndexRaises(TypeError, Unprintable())
    raises_textless = IndexRaises(UnprintableTypeError)
    raises_fault = IndexRaises(fault, "from __index__")
    # Large enough for a call to let the interpreter go while it works (24 KiB
    # to compress, 150 KiB to decompress, 1 MiB for a stored copy or any
    # decode), so these paths run the codec detached and take the interpreter
    # back for the result's shrinking (the LZ4 types: the block is far smaller
    # than the room made for it) and the errors.
    large = bytes(range(256)) * 96
    decompressed = bytes(range(256)) * 600
    decompressed_blob = w.encode(decompressed, 1)
    large_blobs = {t: w.encode(large, t) for t in (1, 2)}
    copied = bytes(range(256)) * 4100
    copied_blobs = {t: w.encode(copied, t) for t in (0, 1, 2)}
    # Incompressible, so that its LZ4 block, compressed into scratch space, is
    # about as large as the content when it is copied out into the result; the
    # block is its literals alone, which a decode copies as it checksums them.
    incompressible = random.Random(0x5745).randbytes(200_000)
    incompressible_blob = w.encode(incompressible, 1)
    # Mostly incompressible: the high-compression block is long literal runs with
    # a match between them, which a decode copies in the CRC's pass; cut short
    # (with its CRC made right), liblz4 refuses the block after that pass.
    mostly_random = bytearray(random.Random(0x5746).randbytes(60_000))
    for at in range(3001, len(mostly_random) - 12, 3001):
        mostly_random[at:at + 12] = mostly_random[at - 2000:at - 1988]
    mostly_random = bytes(mostly_random)
    runs_blob = w.encode(mostly_random, 2)
    runs_bad_crc = runs_blob[:100] + bytes([runs_blob[100] ^ 1]) + runs_blob[101:]
    runs_cut = container(runs_blob[:-20 - 1], len(mostly_random), 2)
    large_bad_crc = b"\xff" + copied_blobs[0][1:]
    large_bad_block = container(copied_blobs[1][:-20 - 1], len(copied), 1)

    paths = [
        # Every type both ways, the defaults and the ways of passing comp_type.
        *(PublicPath(f"encode type {t}", lambda t=t: w.encode(content, t), blobs[t]) for t in blobs),
        *(PublicPath(f"decode type {t}", lambda blob=blob: w.decode(blob), content) for t, blob in blobs.items()),
        *(PublicPath(f"encode type {t}, detached", lambda t=t: w.encode(large, t), large_blobs[t])
          for t in large_blobs),
        PublicPath("encode type 0, detached", lambda: w.encode(copied, 0), copied_blobs[0]),
        PublicPath("encode type 1, a large block copied out of scratch space", lambda: w.encode(incompressible, 1),
                   incompressible_blob),
        PublicPath("decode type 1, a block of literals only", lambda: w.decode(incompressible_blob), incompressible),
        PublicPath("decode type 1, decompressed detached", lambda: w.decode(decompressed_blob), decompressed),
        PublicPath("decode type 2, long literal runs", lambda: w.decode(runs_blob), mostly_random),
        *(PublicPath(f"decode type {t}, detached", lambda blob=blob: w.decode(blob), copied)
          for t, blob in copied_blobs.items()),
        PublicPath("decode empty", lambda: w.decode(empty), b""),
        PublicPath("decode of a bytes subclass", lambda: w.decode(sub), content),
        PublicPath("decode(data=)", lambda: w.decode(data=blobs[2]), content),
        PublicPath("encode default type", lambda: w.encode(content), blobs[2]),
        PublicPath("encode(data=, comp_type=)", lambda: w.encode(data=content, comp_type=1), blobs[1]),
        PublicPath("encode comp_type True", lambda: w.encode(content, True), blobs[1]),
        PublicPath("__index__ giving a type", lambda: w.encode(content, index_0), blobs[0]),
        # Each codec error.
        PublicPath("too small", lambda: w.decode(b"abc"), w.TooSmallError),
        PublicPath("bad magic", lambda: w.decode(bad_magic), w.BadMagicError),
        PublicPath("size mismatch", lambda: w.decode(longer), w.SizeMismatchError),
        PublicPath("crc mismatch", lambda: w.decode(bad_crc), w.CrcMismatchError),
        PublicPath("crc mismatch large", lambda: w.decode(bad_crc_large), w.CrcMismatchError),
        PublicPath("crc mismatch, detached", lambda: w.decode(large_bad_crc), w.CrcMismatchError),
        PublicPath("crc mismatch, long literal runs", lambda: w.decode(runs_bad_crc), w.CrcMismatchError),
        PublicPath("decompressed size mismatch none", lambda: w.decode(none_size), w.DecompressedSizeMismatchError),
        PublicPath("decompressed size mismatch lz4", lambda: w.decode(wrong_size), w.DecompressedSizeMismatchError),
        PublicPath("huge claim", lambda: w.decode(huge_claim), w.DecompressedSizeMismatchError),
        PublicPath("unknown type in decode", lambda: w.decode(unknown_type), w.UnknownCompressionError),
        PublicPath("unknown type in encode", lambda: w.encode(content, 4294967295), w.UnknownCompressionError),
        PublicPath("lz4 invalid block", lambda: w.decode(bad_block), w.Lz4Error),
        PublicPath("lz4 invalid block, detached", lambda: w.decode(large_bad_block), w.Lz4Error),
        PublicPath("lz4 invalid block, long literal runs", lambda: w.decode(runs_cut), w.Lz4Error),
        PublicPath("lz4 negative size", lambda: w.decode(negative_size), w.Lz4Error),
        PublicPath("lz4 size too big", lambda: w.decode(size_too_big), w.Lz4Error),
        # Argument errors.
        PublicPath("missing argument", lambda: w.decode(), TypeError),
        PublicPath("missing argument with keyword", lambda: w.encode(comp_type=1), TypeError),
        PublicPath("too many arguments to encode", lambda: w.encode(content, 1, 2), TypeError),
        PublicPath("too many arguments to decode", lambda: w.decode(b"", b""), TypeError),
        PublicPath("multiple values in decode", lambda: w.decode(raw, data=raw), TypeError),
        PublicPath("multiple values in encode", lambda: w.encode(b"", 0, comp_type=0), TypeError),
        PublicPath("unexpected keyword", lambda: w.decode(data=raw, comp_type=1), TypeError),
        PublicPath("unexpected keyword with lone surrogates", lambda: w.decode(**surrogate_keyword), TypeError),
        # Conversion errors.
        PublicPath("data of the wrong type", lambda: w.decode(array), TypeError),
        PublicPath("data None", lambda: w.encode(None), TypeError),
        PublicPath("data str with comp_type of the wrong type", lambda: w.encode("abc", "x"), TypeError),
        PublicPath("comp_type of the wrong type", lambda: w.encode(content, "x"), TypeError),
        PublicPath("comp_type float", lambda: w.encode(b"", 1.0), TypeError),
        PublicPath("comp_type negative", lambda: w.encode(content, -1), OverflowError),
        PublicPath("comp_type 2**32", lambda: w.encode(b"", 2**32), OverflowError),
        PublicPath("comp_type beyond 64 bits", lambda: w.encode(content, huge), OverflowError),
        # What an __index__ can do.
        PublicPath("__index__ returning a str", lambda: w.encode(content, index_str), TypeError),
        PublicPath("__index__ raising TypeError", lambda: w.encode(content, raises_type_error), TypeError),
        PublicPath("__index__ raising ValueError", lambda: w.encode(content, raises_value_error), ValueError),
        PublicPath("__index__ raising an unprintable TypeError", lambda: w.encode(content, raises_unprintable),
                   TypeError),
        PublicPath("__index__ raising a TypeError that has no text", lambda: w.encode(b"", raises_textless),
                   TypeError),
        PublicPath("__index__ raising the internal fault", lambda: w.encode(b"", raises_fault), fault),
    ]
    return {path.name: path for path in paths}


def native_paths(n, w, directory):
    """The table for the wexo package's native module `n`, as a dict by name:
    its buffer calls over several kinds of buffer, its file calls on files in
    `directory`, and each of their errors. The files are made and opened here."""
    content = bytes(range(256)) * 12 + b"tail" * 100
    blobs = {t: w.encode(content, t) for t in (0, 1, 2)}
    # The native module makes its own internal-fault type when it first takes
    # an exception from the interpreter, as wexo_engine does (internal_fault_type).
    try:
        n.encode(b"", "0")
    except TypeError:
        pass
    # Large enough for the calls to let the interpreter go while they work.
    large = bytes(range(256)) * 4100
    large_blob = w.encode(large, 1)
    out = bytearray(len(content))
    large_out = bytearray(len(large))
    shared = bytearray(blobs[0] + bytes(len(content)))
    view = memoryview(shared)
    wrong_size = container(blobs[1][:-20], len(content) + 1, 1)
    bad_crc = container(b"abc", 3, 0, crc=1)

    def into(data, target):
        n.decode_into(data, target)
        return bytes(target)

    def path(name, data):
        full = os.path.join(directory, name)
        with open(full, "wb") as f:
            f.write(data)
        return full

    # Open for the table's whole life, so that no failed allocation of the
    # calls that open and close files falls on the paths themselves.
    sources = {name: os.open(path(name, data), os.O_RDONLY) for name, data in
               (("lz4", blobs[1]), ("large", large_blob), ("damaged", bad_crc), ("raw", content))}
    # A target for each source, which each call refills at the same size
    # (emptying it would be one more call, whose audit event allocates).
    targets = {name: os.open(os.path.join(directory, name + ".out"), os.O_RDWR | os.O_CREAT | os.O_TRUNC)
               for name in sources}
    directory_fd = os.open(directory, os.O_RDONLY)

    def on_source(name, function, *args):
        return function(sources[name], *args)

    paths = [
        *(PublicPath(f"native decode_into type {t}", lambda blob=blob: into(blob, out), content)
          for t, blob in blobs.items()),
        PublicPath("native decode_into from a memoryview into a memoryview",
                   lambda: into(memoryview(blobs[2]), memoryview(out)), content),
        PublicPath("native decode_into, detached", lambda: into(large_blob, large_out), large),
        PublicPath("native decode_into, crc mismatch", lambda: n.decode_into(bad_crc, out), w.CrcMismatchError),
        PublicPath("native decode_into, block shorter than its claim", lambda: n.decode_into(wrong_size, bytearray(len(content) + 1)),
                   w.DecompressedSizeMismatchError),
        PublicPath("native decode_into, out of the wrong size", lambda: n.decode_into(blobs[1], bytearray(3)),
                   ValueError),
        PublicPath("native decode_into, out overlapping the input",
                   lambda: n.decode_into(view[:len(blobs[0])], view[1:1 + len(content)]), ValueError),
        PublicPath("native decode_into, read-only out", lambda: n.decode_into(blobs[1], blobs[0]), BufferError),
        PublicPath("native decode_into, keyword", lambda: n.decode_into(blobs[1], out=out), TypeError),
        *(PublicPath(f"native encode type {t}", lambda t=t: n.encode(bytearray(content), t), blobs[t])
          for t in blobs),
        PublicPath("native encode, comp_type of the wrong type", lambda: n.encode(content, "x"), TypeError),
        PublicPath("native encode, unknown type", lambda: n.encode(content, 9), w.UnknownCompressionError),
        *(PublicPath(name, lambda source=source: on_source(source, n.decode_file, targets[source]), outcome)
          for name, source, outcome in (("native decode_file", "lz4", len(content)),
                                        ("native decode_file, detached", "large", len(large)),
                                        ("native decode_file, crc mismatch", "damaged", w.CrcMismatchError))),
        PublicPath("native test_file", lambda: on_source("large", n.test_file), len(large)),
        PublicPath("native test_file, crc mismatch", lambda: on_source("damaged", n.test_file), w.CrcMismatchError),
        PublicPath("native test_file, a directory", lambda: n.test_file(directory_fd), OSError),
        PublicPath("native test_file, negative fd", lambda: n.test_file(-1), ValueError),
        PublicPath("native encode_file", lambda: on_source("raw", n.encode_file, targets["raw"], 1), len(blobs[1])),
        PublicPath("native encode_file, unknown type", lambda: on_source("raw", n.encode_file, targets["raw"], 9),
                   w.UnknownCompressionError),
    ]
    return {path.name: path for path in paths}

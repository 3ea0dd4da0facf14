"""What stands between the buffers that data stacks pass around (numpy arrays,
memoryviews, bytearrays) and the calls that take them: views of their memory
for the package's native module, which reads any contiguous buffer and decodes
into one it is given, and `bytes` for the module's `decode`, which returns a
new `bytes` of the content.

The one copy made here is into a `bytes` object for a decode without `out` of
a buffer that is not the whole of a `bytes` object: the content's size is not
trusted before the container is checked, so its storage is left to the
module, which makes it only for a sound container. Stores and files hand
chunks over as `bytes`, which numpy and Zarr wrap without copying.
"""
import sys
if sys.version_info >= (3, 12):
    from collections.abc import Buffer
else:  # CPython 3.11 has no Buffer protocol to annotate with
    from typing import Any as Buffer

import numpy as np
import numpy.typing as npt


def flat_bytes(buf: Buffer) -> npt.NDArray[np.uint8]:
    """`buf`'s memory as a one-dimensional array of bytes, in memory order; a
    view, never a copy.

    C- and Fortran-contiguous buffers are taken as they lie in memory, as every
    numcodecs codec takes them (a Zarr format 2 array in Fortran order hands its
    chunks over that way); any other layout is refused, since flattening it would
    be a silent copy in an order the caller did not choose.
    """
    # numpy arrays are taken as they are: datetime64 and timedelta64 arrays
    # export no buffer, so memoryview() would refuse them.
    array = buf if isinstance(buf, np.ndarray) else np.asarray(memoryview(buf))
    if array.dtype.hasobject:
        raise TypeError(f"an array of dtype {array.dtype} holds references to Python objects, "
                        "not their content: encode the objects to bytes first")
    if not (array.flags.c_contiguous or array.flags.f_contiguous):
        raise ValueError(f"the buffer is not contiguous (shape {array.shape}, strides {array.strides}): "
                         "pass a contiguous copy, e.g. numpy.ascontiguousarray(...)")
    return array.reshape(-1, order="A").view(np.uint8)


def _whole_bytes_behind(buf: Buffer) -> bytes | None:
    """The `bytes` object of which `buf` is a contiguous view of every byte, if
    any. A contiguous run as long as the object can only start at its first byte,
    so comparing lengths is enough."""
    if isinstance(buf, np.ndarray):
        contiguous, nbytes = buf.flags.c_contiguous or buf.flags.f_contiguous, buf.nbytes
    elif isinstance(buf, memoryview):
        contiguous, nbytes = buf.contiguous, buf.nbytes
    else:
        return None
    if not contiguous:
        return None
    # np.frombuffer(b) keeps b as its base and a memoryview keeps it as obj;
    # views of those keep them in turn: a few steps at most.
    owner: object = buf
    for _ in range(4):
        if isinstance(owner, np.ndarray):
            owner = owner.base
        elif isinstance(owner, memoryview):
            owner = owner.obj
        else:
            break
    if isinstance(owner, bytes) and len(owner) == nbytes:
        return owner
    return None


def as_bytes(buf: Buffer) -> bytes:
    """The bytes of `buf`, in memory order, as a `bytes` object: `buf` itself or
    the `bytes` object it views when it covers all of it, otherwise one copy."""
    if isinstance(buf, bytes):
        return buf
    whole = _whole_bytes_behind(buf)
    if whole is not None:
        return whole
    return flat_bytes(buf).tobytes()


def writable_flat_bytes(out: Buffer) -> npt.NDArray[np.uint8]:
    """`out`'s memory as a writable one-dimensional array of bytes (a view), or
    the reason it cannot be filled in place."""
    target = flat_bytes(out)
    if not target.flags.writeable:
        raise TypeError(f"out is read-only ({type(out).__name__}): pass a writable buffer")
    return target

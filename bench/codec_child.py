"""One contender of the codecs section (sections/codecs.py), in a fresh process:
every call on every chunk size, printed as JSON (nanoseconds per chunk).

    python codec_child.py CONTENDER TARGET_MS [zarr-only | processes]

`processes` times the Zarr-level calls instead in one forked process against
two at once, each with an event loop and one worker thread of its own: what two
cores give the same work without sharing a process, against which the
2-thread figures are judged.

It imports nothing of the harness, so that the process holds only what the
contender needs.
"""
import asyncio
import json
import statistics
import sys
import time
import warnings
from concurrent.futures import ThreadPoolExecutor

import numcodecs
import numpy as np
import zarr.codecs
from zarr.core.array_spec import ArrayConfig, ArraySpec
from zarr.core.buffer import default_buffer_prototype
from zarr.dtype import parse_dtype

from forked import forked_seconds

MiB = 1 << 20
CHUNK_SIZES = (256 * 1024, MiB, 4 * MiB)
BATCH = 8


def field(chunk_bytes):
    """A float32 field: a cycle, a trend and sensor noise, rounded to tenths."""
    n = chunk_bytes // 4
    t = np.arange(n)
    rng = np.random.default_rng(1)
    values = 15 + 10 * np.sin(2 * np.pi * t / 86400 * 600) + t * 1e-5 + rng.normal(0, 0.5, n)
    return np.round(values, 1).astype(np.float32)


def calibrated(function, target_ns):
    """How many calls of `function` take about `target_ns`."""
    function()  # warm caches and the allocator
    calls = 1
    while True:
        start = time.perf_counter_ns()
        for _ in range(calls):
            function()
        elapsed = time.perf_counter_ns() - start
        if elapsed >= target_ns / 4:
            return max(1, int(target_ns * calls / elapsed))
        calls *= 4


def per_call_ns(timed, target_ns):
    """Nanoseconds per call of each function of `timed`: the median of three
    loops of calls, the loops of all functions taking turns, so that no
    function always runs first on a fresh allocator or a quiet moment."""
    calls = {key: calibrated(function, target_ns) for key, function in timed.items()}
    loops = {key: [] for key in timed}
    for _ in range(3):
        for key, function in timed.items():
            start = time.perf_counter_ns()
            for _ in range(calls[key]):
                function()
            loops[key].append((time.perf_counter_ns() - start) / calls[key])
    return {key: statistics.median(values) for key, values in loops.items()}


def codecs_of(contender):
    """(numcodecs codec, Zarr format 3 codec) of a contender."""
    if contender == "wexo":
        from wexo.codecs.numcodecs import Wexo
        from wexo.codecs.zarr import WexoCodec
        return Wexo(comp_type=1), WexoCodec(comp_type=1)
    if contender == "lz4":
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # Zarr 3 warns that numcodecs' codecs are not among its own
            from zarr.codecs.numcodecs import LZ4
            return numcodecs.LZ4(), LZ4()
    # Zarr's default compressor for numeric arrays, and the numcodecs codec it calls.
    return numcodecs.Zstd(level=0), zarr.codecs.ZstdCodec(level=0, checksum=False)


def zarr_batches(method, argument, chunk_spec, batches):
    """Runs `batches` batches of the Zarr-level call on an event loop of its own
    with one worker thread (made here: a forked process has no threads)."""
    loop = asyncio.new_event_loop()
    loop.set_default_executor(ThreadPoolExecutor(max_workers=1))

    async def batch():
        return await asyncio.gather(*(method(argument, chunk_spec) for _ in range(BATCH)))

    for _ in range(batches):
        loop.run_until_complete(batch())
    loop.close()


def process_speedups(zarr_codec, chunk_for, target_ns):
    """{f"{chunk} zarr {call} processes": one process's time for 2n batches over
    two processes' time for n batches each}. The parent starts no thread, so
    that forking it is safe; the batch count comes from a child's timing."""
    results = {}
    for chunk in CHUNK_SIZES:
        _, _, chunk_spec, raw, stored = chunk_for(chunk)
        for call, method, argument in (("encode", zarr_codec._encode_single, raw),
                                       ("decode", zarr_codec._decode_single, stored)):
            once = forked_seconds(lambda: zarr_batches(method, argument, chunk_spec, 2), 1) / 2
            batches = max(2, int(target_ns / 1e9 / once))
            one = forked_seconds(lambda: zarr_batches(method, argument, chunk_spec, 2 * batches), 1)
            two = forked_seconds(lambda: zarr_batches(method, argument, chunk_spec, batches), 2)
            results[f"{chunk} zarr {call} processes"] = one / two
    return results


def chunk_of(chunk, numcodec, prototype):
    """(array, its container, the chunk's ArraySpec, the chunk's bytes as Zarr hands
    them to a bytes-to-bytes codec to encode (a view of the array, as the
    array-to-bytes codec made them), and as it hands a stored chunk to decode
    (bytes, as the store read them))."""
    array = field(chunk)
    container = bytes(numcodec.encode(array))
    chunk_spec = ArraySpec(shape=array.shape, dtype=parse_dtype(array.dtype, zarr_format=3), fill_value=0,
                     config=ArrayConfig(order="C", write_empty_chunks=True), prototype=prototype)
    raw = prototype.buffer.from_array_like(array.view(np.uint8))
    stored = prototype.buffer.from_bytes(container)
    return array, container, chunk_spec, raw, stored


def main(contender, target_ms, zarr_only=False, processes=False):
    target_ns = target_ms * 1e6
    numcodec, zarr_codec = codecs_of(contender)
    prototype = default_buffer_prototype()
    if processes:
        print(json.dumps(process_speedups(zarr_codec, lambda chunk: chunk_of(chunk, numcodec, prototype), target_ns)))
        return
    results = {}
    loops = {threads: asyncio.new_event_loop() for threads in (1, 2)}
    for threads, loop in loops.items():
        loop.set_default_executor(ThreadPoolExecutor(max_workers=threads))
    for chunk in CHUNK_SIZES:
        array, container, chunk_spec, raw, stored = chunk_of(chunk, numcodec, prototype)
        out = np.empty_like(array)
        assert np.array_equal(numcodec.decode(container, out=out), array)
        results[f"{chunk} stored bytes"] = len(container)
        timed = {} if zarr_only else {
            "numcodecs encode 1": lambda: numcodec.encode(array),
            "numcodecs decode 1": lambda: numcodec.decode(container),
            "numcodecs decode into out 1": lambda: numcodec.decode(container, out=out),
        }
        for threads, loop in loops.items():
            for call, method, argument in (("encode", zarr_codec._encode_single, raw),
                                           ("decode", zarr_codec._decode_single, stored)):
                async def batch(method=method, argument=argument):
                    return await asyncio.gather(*(method(argument, chunk_spec) for _ in range(BATCH)))
                timed[f"zarr {call} {threads}"] = lambda batch=batch, loop=loop: loop.run_until_complete(batch())
        if contender == "wexo" and not zarr_only:
            from wexo import _native
            target = out.reshape(-1).view(np.uint8)
            timed["part native decode into out"] = lambda: _native.decode_into(container, target)
        for key, ns in per_call_ns(timed, target_ns).items():
            results[f"{chunk} {key}"] = ns / BATCH if key.startswith("zarr") else ns
    for loop in loops.values():
        loop.close()
    print(json.dumps(results))


if __name__ == "__main__":
    main(sys.argv[1], float(sys.argv[2]), sys.argv[3:] == ["zarr-only"], sys.argv[3:] == ["processes"])

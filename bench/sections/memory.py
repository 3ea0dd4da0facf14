"""The decoder's peak memory: a 256 MiB LZ4 container decoded in a fresh
interpreter (bench.py --memory-child), so that no buffer of the timing runs
hides the peak; the glue's in another, for comparison."""
import gc
import json
import os
import resource
import subprocess
import sys
import tempfile

from goals import Goal
from harness import BUILD_DIR, MiB, Cell, child_env

CONTENT_SIZE = 256 * MiB

GOALS = [
    Goal("decode 256 MiB LZ4: peak memory above baseline / output size",
         {"section": "memory"}, "ours", "output", "<= 1.2", detail=True),
]


class MemoryCell(Cell):
    labels = {"section": "memory", "op": "decode", "type": "LZ4", "size": CONTENT_SIZE}

    def __init__(self, results):
        self.results = results  # by "ours" and "glue": what child() printed

    def ratio(self, ours, against):
        """Peak memory above the baseline per byte of output."""
        if against != "output" or ours not in self.results:
            return None
        r = self.results[ours]
        return (r["peak"] - r["before"]) / r["output"]

    def detail(self, ours, against):
        r = self.results[ours]
        return (f"+{(r['peak'] - r['before']) / MiB:.0f} MiB for {r['output'] / MiB:.0f} MiB "
                f"({r['method']}; glue: {self.ratio('glue', 'output'):.2f})")


def vm_field(name):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1]) * 1024
    return None


def child(path, which):
    """Prints the decode's peak resident memory above the resident memory before it, as JSON."""
    if which == "glue":
        from glue import glue_decode as decode
    else:
        import wexo_engine
        decode = wexo_engine.decode
    with open(path, "rb") as f:
        blob = f.read()
    gc.collect()
    method = "VmHWM"
    try:
        # Writing 5 resets the peak to the current resident size.
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        before = vm_field("VmRSS")
    except OSError:
        method = "ru_maxrss"
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    content = decode(blob)
    if method == "VmHWM":
        peak = vm_field("VmHWM")
    else:
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    print(json.dumps({"before": before, "peak": peak, "output": len(content), "method": method}))


def run(context):
    if context.options.no_memory:
        return []
    print("memory: decoding 256 MiB in fresh processes ...", file=sys.stderr, flush=True)
    text = dict(context.inputs)["text"]
    content = (text * (CONTENT_SIZE // len(text) + 1))[:CONTENT_SIZE]
    blob = context.wexo.encode(content, 1)
    del content
    os.makedirs(BUILD_DIR, exist_ok=True)
    results = {}
    with tempfile.TemporaryDirectory(dir=BUILD_DIR) as tmp:
        path = os.path.join(tmp, "256MiB.lz4.wexo")
        with open(path, "wb") as f:
            f.write(blob)
        del blob
        bench_py = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "bench.py")
        for which in ("ours", "glue"):
            out = subprocess.run([sys.executable, bench_py, "--memory-child", path, which],
                                 env=child_env(), capture_output=True, text=True, check=True).stdout
            results[which] = json.loads(out.strip().splitlines()[-1])
    return [MemoryCell(results)]

"""The local-cluster layouts of `wexo encode --cluster` timed against each other:
two worker processes of one thread (local:2) against one process of two threads
(local:1), encoding (LZ4 HC) a directory of 24 files of 4 MiB cut from the
interpreter's shared library, alternating, whole runs of the command (cluster
start included).

    python bench/dask_layout.py [ROUNDS]     (from the project directory)
"""
import os, subprocess, sys, time, tempfile, statistics, shutil
sys.path.insert(0, "examples")
import roundtrip
binary = open(roundtrip.default_file(), "rb").read()
src = tempfile.mkdtemp()
for i in range(24):
    size = 4 << 20
    data = (binary[i * 4096:] + binary) * (size // len(binary) + 1)
    open(os.path.join(src, f"f{i:02d}"), "wb").write(data[:size])
times = {}
for rnd in range(int(sys.argv[1]) if len(sys.argv) > 1 else 3):
    for layout in ("local:2", "local:1"):
        out = tempfile.mkdtemp()
        t = time.perf_counter()
        subprocess.run([sys.executable, "-m", "wexo", "encode", "--type", "hc", "-q", "-r", "-o", out, src,
                        "--cluster", layout], check=True, capture_output=True)
        times.setdefault(layout, []).append(time.perf_counter() - t)
        shutil.rmtree(out)
shutil.rmtree(src)
for layout, ts in times.items():
    print(f"--cluster {layout}: median {statistics.median(ts):.2f} s  {['%.2f' % x for x in ts]}")

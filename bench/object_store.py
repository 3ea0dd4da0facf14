"""The command on S3, against s3fs itself, on moto's S3 server on loopback.

    python bench/object_store.py [--rounds N] [--small N] [--large N] [--memory SIZE]
                                 [--threads N] [--latency MS] [--no-mv]

Needs s3fs and moto's server (dev/test-requirements.txt, group object-stores)
and the wexo package. Each contender runs in a fresh process of its own, the
contenders of a round one after the other, the rounds interleaved; the figure
of each is the median of its rounds. Each child counts the requests it makes,
by operation, where s3fs sends them, and the bytes they carry: bodies uploaded,
and bytes the server copies (a server-side copy moves the object again).

- encode -r of a tree to S3: `wexo encode --type lz4 -r -o s3://...` (the writes of
  object_storage.py: the final key, one PUT or one multipart upload), the same
  command with the writes of a generic fsspec store (a temporary key, then
  `mv`: a copy on the server and a delete), and `s3fs.put` of the outputs
  themselves, encoded beforehand into a local tree (the same bytes, as they
  are);
- info -r over the objects: `wexo info -r s3://...` against s3fs's own
  batched ranged reads of the same 20-byte tails after its listing
  (`find`, then `cat_ranges`), and against `s3fs.find` of the prefix (the
  listing alone).

moto serves a request in about 4 ms of its own CPU, nearly one at a time,
where S3 takes tens of milliseconds of round trip but serves many requests
side by side. `--latency MS` puts a proxy in front of moto that holds each
answer back by MS milliseconds, as a distant store would: there the requests a
contender keeps in flight, not moto's CPU, decide its time.
"""
import argparse
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

CHILD = r"""
import json, os, sys, time
import s3fs
counts, sizes = {}, {"sent": 0, "copied": 0}
uploaded = {}
original = s3fs.S3FileSystem._call_s3

def count(method, params):
    counts[method] = counts.get(method, 0) + 1
    body = params.get("Body")
    if body is not None:
        sizes["sent"] += len(body)
        if method == "put_object":
            uploaded[params["Key"]] = len(body)
    if method == "copy_object":
        source = params["CopySource"]
        key = source["Key"] if isinstance(source, dict) else source.partition("/")[2]
        sizes["copied"] += uploaded.get(key, 0)

async def counted(self, method, *args, **kwargs):
    count(method, kwargs)
    return await original(self, method, *args, **kwargs)

s3fs.S3FileSystem._call_s3 = counted
file_call = s3fs.core.S3File._call_s3

def file_counted(self, method, *kwarglist, **kwargs):
    # An S3File's own requests (its upload on close) go by the sync wrapper
    # that the file system made of its original method.
    merged = {k: v for d in kwarglist for k, v in d.items()}
    merged.update(kwargs)
    count(method, merged)
    return file_call(self, method, *kwarglist, **kwargs)

s3fs.core.S3File._call_s3 = file_counted
what, args = sys.argv[1], sys.argv[2:]
start = time.perf_counter()
if what == "put":
    fs = s3fs.S3FileSystem()
    fs.put(args[0].rstrip("/") + "/", args[1], recursive=True)
elif what == "find":
    fs = s3fs.S3FileSystem()
    found = fs.find(args[0])
    assert found
elif what == "tails":
    # What info -r must do at the least, by s3fs's own batched reads: the
    # listing, then the last 20 bytes of every object.
    fs = s3fs.S3FileSystem()
    found = fs.find(args[0], detail=True)
    paths = sorted(found)
    lengths = [found[p]["size"] for p in paths]
    tails = fs.cat_ranges(paths, [max(0, n - 20) for n in lengths], lengths)
    assert len(tails) == len(paths) and all(len(t) == 20 for t in tails)
else:
    from wexo import cli, storage
    if what == "wexo-mv":
        # The generic fsspec store's writes, for S3 as before object stores had their own.
        from wexo.remote_storage import RemoteStorage
        storage._objects = RemoteStorage()
    sys.stdout = open(os.devnull, "w")
    status = cli.main(args)
    sys.stdout = sys.__stdout__
    assert status == 0, status
seconds = time.perf_counter() - start
print(json.dumps({"seconds": seconds, "requests": counts, **sizes}))
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class DelayingProxy:
    """A TCP proxy on loopback that holds back the first bytes of each answer
    by `delay` seconds: the round trip to a distant store. Each connection has
    threads of its own, so requests in flight side by side wait side by side."""

    def __init__(self, target_port, delay):
        self.target_port, self.delay = target_port, delay
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(client,), daemon=True).start()

    def serve(self, client):
        upstream = socket.create_connection(("127.0.0.1", self.target_port))
        for s in (client, upstream):
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        asked = threading.Event()  # a request went up since the last answer began
        threading.Thread(target=self.pipe, args=(client, upstream, asked, False), daemon=True).start()
        self.pipe(upstream, client, asked, True)

    def pipe(self, source, sink, asked, answers):
        try:
            while data := source.recv(1 << 20):
                if not answers:
                    asked.set()
                elif asked.is_set():
                    asked.clear()
                    time.sleep(self.delay)
                sink.sendall(data)
        except OSError:
            pass
        for s in (source, sink):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()

    def close(self):
        self.listener.close()


def child(env, *args):
    proc = subprocess.run([sys.executable, "-c", CHILD, *args], env=env, capture_output=True, text=True,
                          cwd="/", timeout=1800)
    if proc.returncode:
        raise RuntimeError(proc.stderr)
    return json.loads(proc.stdout.splitlines()[-1])


def make_tree(root, count, size):
    """Files of mixed log-like text and noise: LZ4 finds matches, not too many."""
    os.makedirs(root)
    line = b"2027-01-04T02:00:00 worker-%03d request served in %d ms from cache\n"
    for i in range(count):
        text = b"".join(line % (i % 100, n % 997) for n in range(size // 64 + 1))[: size // 2]
        with open(os.path.join(root, f"f{i:04d}.log"), "wb") as f:
            f.write(text + os.urandom(size - len(text)))


def tree_bytes(root):
    return sum(os.path.getsize(os.path.join(d, n)) for d, _, names in os.walk(root) for n in names)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--small", type=int, default=1000, help="files of 64 KiB (default 1000)")
    parser.add_argument("--large", type=int, default=4, help="files of 64 MiB (default 4)")
    parser.add_argument("--memory", help="the command's --memory (default: its own default)")
    parser.add_argument("--latency", type=float, default=0, metavar="MS",
                        help="hold each answer back by MS milliseconds (a proxy in front of moto)")
    parser.add_argument("--threads", type=int, metavar="N",
                        help="also the command with -T N, beside its default threads")
    parser.add_argument("--no-mv", action="store_true",
                        help="leave out the writes of a generic fsspec store (a copy and a delete), the slowest")
    options = parser.parse_args()

    work = tempfile.mkdtemp(prefix="wexo-s3-bench-")
    port = free_port()
    endpoint = f"http://127.0.0.1:{port}"
    server = subprocess.Popen([sys.executable, "-m", "moto.server", "-H", "127.0.0.1", "-p", str(port)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    proxy = None
    try:
        for _ in range(600):
            try:
                urllib.request.urlopen(endpoint + "/", timeout=1)
                break
            except OSError:
                time.sleep(0.05)
        if options.latency:
            proxy = DelayingProxy(port, options.latency / 1e3)
            endpoint = f"http://127.0.0.1:{proxy.port}"
        s3 = {"endpoint_url": endpoint, "key": "bench", "secret": "bench", "client_kwargs": {"region_name": "us-east-1"}}
        env = dict(os.environ, FSSPEC_S3=json.dumps(s3), AWS_ACCESS_KEY_ID="bench", AWS_SECRET_ACCESS_KEY="bench",
                   AWS_ENDPOINT_URL=endpoint, AWS_DEFAULT_REGION="us-east-1")
        import s3fs
        fs = s3fs.S3FileSystem(**s3)
        fs.call_s3("create_bucket", Bucket="bench")
        through = f", answers held back {options.latency:g} ms by a proxy" if proxy else ""
        print(f"moto {moto_version()} on {endpoint}{through}; {os.cpu_count()} CPUs; {options.rounds} rounds, medians")
        print(latency(fs))
        for label, count, size in (("small", options.small, 64 << 10), ("large", options.large, 64 << 20)):
            if not count:
                continue
            source = os.path.join(work, label)
            make_tree(source, count, size)
            outputs = os.path.join(work, label + ".out")
            subprocess.run([sys.executable, "-m", "wexo", "encode", "--type", "lz4", "-r", "-o", outputs, source],
                           check=True, env=env)
            out_bytes = tree_bytes(outputs)
            runs = {"wexo": []}
            if options.threads:
                runs[f"wexo -T {options.threads}"] = []
            if not options.no_mv:
                runs["wexo-mv"] = []
            runs["put"] = []
            for r in range(options.rounds):
                for name in runs:
                    target = f"s3://bench/{label}/{name.replace(' ', '')}/{r}"
                    if name == "put":
                        runs[name].append(child(env, "put", outputs, target))
                    else:
                        what, _, threads = name.partition(" ")
                        flags = (["--memory", options.memory] if options.memory else []) + threads.split()
                        runs[name].append(child(env, what, "encode", *flags, "--type", "lz4", "-r", "-o", target, source))
            print(f"\nencode -r of {count} files of {size >> 10} KiB ({out_bytes / 2**20:.1f} MiB of outputs):")
            report(runs, out_bytes)
            if label == "small":
                info_runs = {"wexo info -r": [], "s3fs.cat_ranges": [], "s3fs.find": []}
                for r in range(options.rounds):
                    info_runs["wexo info -r"].append(child(env, "wexo", "info", "-r", f"s3://bench/small/wexo/0"))
                    info_runs["s3fs.cat_ranges"].append(child(env, "tails", "bench/small/wexo/0"))
                    info_runs["s3fs.find"].append(child(env, "find", "bench/small/wexo/0"))
                print(f"\ninfo -r over {count} objects:")
                report(info_runs, None)
    finally:
        if proxy is not None:
            proxy.close()
        server.terminate()
        server.wait()
        shutil.rmtree(work, ignore_errors=True)


def moto_version():
    import moto
    return moto.__version__


def latency(fs):
    """A small request's round trip and one PUT's bandwidth on this server."""
    fs.pipe_file("bench/probe", b"x")
    times = []
    for _ in range(50):
        start = time.perf_counter()
        fs.call_s3("head_object", Bucket="bench", Key="probe")
        times.append(time.perf_counter() - start)
    body = os.urandom(64 << 20)
    puts = []
    for _ in range(3):
        start = time.perf_counter()
        fs.call_s3("put_object", Bucket="bench", Key="probe-large", Body=body)
        puts.append(time.perf_counter() - start)
    return (f"one HEAD: {statistics.median(times) * 1e3:.2f} ms; one PUT of 64 MiB: "
            f"{(64 << 20) / statistics.median(puts) / 1e6:.0f} MB/s")


def report(runs, out_bytes):
    """Each contender's median time, and its ratio to the last one (s3fs's)."""
    base = statistics.median(r["seconds"] for r in list(runs.values())[-1])
    for name, results in runs.items():
        seconds = statistics.median(r["seconds"] for r in results)
        requests = results[0]["requests"]
        moved = ""
        if out_bytes:
            moved = f"  bytes moved per output byte {(results[0]['sent'] + results[0]['copied']) / out_bytes:.2f}"
        print(f"  {name:14} {seconds:8.3f} s  {seconds / base:5.2f}x  requests "
              f"{sum(requests.values()):6d} {dict(sorted(requests.items()))}{moved}")


if __name__ == "__main__":
    main()

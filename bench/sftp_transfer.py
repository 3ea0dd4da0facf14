"""SFTP transfers of the command's remote store against paramiko's own putfo
and getfo, for the same bytes, on OpenSSH's sshd on loopback (the tests'
server, tests/package/servers.py).

Each contender runs in a fresh interpreter of its own, connects, makes one
transfer to warm up and then a loop of transfers, and prints the median of
the loop's calls; a round runs every contender once, in an order that rotates
from round to round. Run alone it prints the figures:

    python bench/sftp_transfer.py [ROUNDS] [MiB]

The command section (sections/command.py) takes its cells from `cells`.
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
LOOPS = 5


def child(contender, op, host, port, user, key, path, size):
    data = os.urandom(size)
    if contender == "wexo":
        import fsspec.config
        from wexo.remote_storage import RemoteStorage
        fsspec.config.conf["sftp"] = {"key_filename": key, "look_for_keys": False, "allow_agent": False}
        store = RemoteStorage()
        url = f"sftp://{user}@{host}:{port}{path}"
        store.write(url, data, None, False, True)
        call = (lambda: store.write(url, data, None, False, True)) if op == "upload" else (lambda: store.read(url))
    else:
        import io
        import paramiko
        client = paramiko.SSHClient()
        client.set_missing_host_key_policy(paramiko.AutoAddPolicy())
        client.connect(host, port=port, username=user, key_filename=key, look_for_keys=False, allow_agent=False)
        ftp = client.open_sftp()
        ftp.putfo(io.BytesIO(data), path)

        def download():
            buffer = io.BytesIO()
            ftp.getfo(path, buffer)
            return buffer.getvalue()
        call = (lambda: ftp.putfo(io.BytesIO(data), path)) if op == "upload" else download
    call()
    times = []
    for _ in range(LOOPS):
        start = time.perf_counter_ns()
        call()
        times.append(time.perf_counter_ns() - start)
    print(json.dumps({"median_ns": statistics.median(times)}))


def rounds(count, size, env=None):
    """{op: {contender: [seconds per transfer, one per round]}}."""
    sys.path.insert(0, os.path.join(REPO, "tests", "package"))
    import servers

    work = tempfile.mkdtemp(prefix="sftp-bench-")
    server = servers.SftpServer(work)
    names = ["wexo", "paramiko"]
    found = {op: {name: [] for name in names} for op in ("upload", "download")}
    try:
        for r in range(count):
            for op in found:
                order = names[r % 2:] + names[:r % 2]
                for name in order:
                    path = os.path.join(server.root, f"{name}-{op}")
                    out = subprocess.run([sys.executable, __file__, "--child", name, op, server.host, str(server.port),
                                          server.username, server.key_filename, path, str(size)],
                                         capture_output=True, text=True, check=True, env=env)
                    found[op][name].append(json.loads(out.stdout)["median_ns"] / 1e9)
    finally:
        server.close()
        subprocess.run(["rm", "-rf", work], check=False)
    return found


def cells(count, size, cell_type, env=None):
    return [cell_type({"section": "command", "op": f"sftp {op}"}, times,
                      unit_note=f" for {size >> 20} MiB ({size / statistics.median(times['wexo']) / 1e6:.0f} MB/s, "
                                f"paramiko {size / statistics.median(times['paramiko']) / 1e6:.0f} MB/s)")
            for op, times in rounds(count, size, env).items()]


if __name__ == "__main__":
    if sys.argv[1:2] == ["--child"]:
        contender, op, host, port, user, key, path, size = sys.argv[2:]
        child(contender, op, host, int(port), user, key, path, int(size))
        sys.exit(0)
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    size = (int(sys.argv[2]) if len(sys.argv) > 2 else 20) << 20
    for op, times in rounds(count, size).items():
        ratios = [o / p for o, p in zip(times["wexo"], times["paramiko"])]
        print(f"sftp {op} of {size >> 20} MiB: wexo {statistics.median(times['wexo']) * 1e3:.0f} ms, "
              f"paramiko {statistics.median(times['paramiko']) * 1e3:.0f} ms; time ratio (median of rounds) "
              f"{statistics.median(ratios):.3f}, speed {1 / statistics.median(ratios):.3f}x paramiko")

"""Encodes or decodes every file of a directory across a dask.distributed
cluster, one task per file, and reports each file that failed with its
exception type and message.

    python dask_directory.py encode SOURCE OUT [--comp-type N] [--scheduler ADDRESS] [--workers N] [--threads N]
    python dask_directory.py decode SOURCE OUT [--scheduler ADDRESS] [--workers N] [--threads N]

encode writes OUT/<path>.wexo for every file under SOURCE; decode writes
OUT/<path> without its .wexo suffix (or with .decoded added when it has none).
Without --scheduler it starts a cluster on this machine, listening on loopback
only: by default one worker process with a thread per CPU. With --scheduler (tcp://HOST:8786) it uses a running
cluster, whose workers read and write the files themselves: SOURCE and OUT must
then be reachable under the same paths on every worker, and every worker needs
wexo_engine installed. The exit status is 1 when any file failed.
"""
import argparse
import contextlib
import os
import sys
import time
import uuid

from distributed import Client, LocalCluster, as_completed
from tqdm import tqdm

import wexo_engine


def source_files(source_dir, out_dir):
    """Every file under `source_dir`, in a stable order, leaving out `out_dir`
    when it lies inside (the outputs of an earlier run are no input)."""
    for directory, subdirs, files in os.walk(source_dir):
        subdirs[:] = sorted(d for d in subdirs if os.path.join(directory, d) != out_dir)
        for name in sorted(files):
            yield os.path.join(directory, name)


def target_path(operation, source_dir, out_dir, path):
    relative = os.path.relpath(path, source_dir)
    if operation == "encode":
        relative += ".wexo"
    elif relative.endswith(".wexo"):
        relative = relative[: -len(".wexo")]
    else:
        relative += ".decoded"
    return os.path.join(out_dir, relative)


def convert_file(operation, source, target, comp_type):
    """Runs on a worker: reads `source`, writes the result to `target` and
    returns both sizes. The result goes to a temporary name that is renamed
    when complete, so neither a failed task nor one that the scheduler runs
    again after losing a worker leaves a partial file behind."""
    with open(source, "rb") as f:
        data = f.read()
    result = wexo_engine.encode(data, comp_type) if operation == "encode" else wexo_engine.decode(data)
    os.makedirs(os.path.dirname(target), exist_ok=True)
    partial = f"{target}.{uuid.uuid4().hex}.part"
    try:
        with open(partial, "wb") as f:
            f.write(result)
        os.replace(partial, target)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(partial)
        raise
    return len(data), len(result)


def convert_directory(client, operation, source_dir, out_dir, comp_type=wexo_engine.COMP_LZ4_HC):
    """Submits one task per file and returns {source path: (input size, output
    size), or the exception that the task raised}, with a progress bar on
    stderr that counts finished files, failed or not."""
    source_dir, out_dir = os.path.abspath(source_dir), os.path.abspath(out_dir)
    futures = {
        client.submit(convert_file, operation, path, target_path(operation, source_dir, out_dir, path),
                      comp_type, pure=False): path
        for path in source_files(source_dir, out_dir)
    }
    outcomes = {}
    with tqdm(total=len(futures), unit="file", desc=operation) as bar:
        for future in as_completed(futures):
            # A task's exception comes back as the same type with the same
            # message: wexo_engine's errors pickle by their module and name.
            error = future.exception()
            outcomes[futures[future]] = error if error is not None else future.result()
            future.release()
            bar.update()
    return outcomes


def report(operation, source_dir, outcomes, seconds):
    failed = {path: e for path, e in outcomes.items() if isinstance(e, BaseException)}
    for path, error in sorted(failed.items()):
        print(f"FAILED {os.path.relpath(path, source_dir)}: {type(error).__name__}: {error}")
    sizes = [s for s in outcomes.values() if not isinstance(s, BaseException)]
    read, written = sum(s[0] for s in sizes), sum(s[1] for s in sizes)
    print(f"{operation}d {len(sizes)} of {len(outcomes)} files ({read:,} bytes read, {written:,} written) "
          f"in {seconds:.1f} s; {len(failed)} failed")
    return not failed


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("operation", choices=("encode", "decode"))
    parser.add_argument("source", help="directory whose files are read (recursively)")
    parser.add_argument("out", help="directory for the results, made if missing")
    parser.add_argument("--comp-type", type=int, default=wexo_engine.COMP_LZ4_HC,
                        help="compression type for encode: 0 none, 1 LZ4, 2 LZ4 HC (default)")
    parser.add_argument("--scheduler", help="address of a running scheduler, e.g. tcp://10.0.0.5:8786")
    parser.add_argument("--workers", type=int, default=1,
                        help="worker processes of the local cluster (default: 1)")
    parser.add_argument("--threads", type=int, default=os.cpu_count(),
                        help="threads of each local worker process (default: one per CPU)")
    args = parser.parse_args()
    if not os.path.isdir(args.source):
        sys.exit(f"{args.source}: not a directory")

    with contextlib.ExitStack() as stack:
        if args.scheduler:
            client = stack.enter_context(Client(args.scheduler, timeout="30s"))
        else:
            # Calls let the interpreter go while they work, so one process's
            # threads spread them over the CPUs, without a second copy of the
            # worker or results passed between processes.
            cluster = stack.enter_context(LocalCluster(n_workers=args.workers, threads_per_worker=args.threads,
                                                       host="127.0.0.1", dashboard_address=None))
            client = stack.enter_context(Client(cluster))
        started = time.perf_counter()
        outcomes = convert_directory(client, args.operation, args.source, args.out, args.comp_type)
        ok = report(args.operation, os.path.abspath(args.source), outcomes, time.perf_counter() - started)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()

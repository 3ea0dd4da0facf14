"""Wall time of work done in forked processes at once: what two cores give the
same work without sharing a process. Standard library only, so that a bench
child can use it without loading the harness."""
import os
import time


def forked_seconds(work, processes):
    """Wall time of `processes` forked children each running `work()`, released
    together once all of them exist. A child that fails fails the figure."""
    go_read, go_write = os.pipe()
    ready_read, ready_write = os.pipe()
    children = []
    for _ in range(processes):
        pid = os.fork()
        if pid == 0:
            os.close(go_write)
            os.write(ready_write, b"r")
            os.read(go_read, 1)
            work()
            os._exit(0)
        children.append(pid)
    for _ in range(processes):
        os.read(ready_read, 1)
    start = time.perf_counter()
    os.write(go_write, b"g" * processes)
    for pid in children:
        _, status = os.waitpid(pid, 0)
        if status != 0:
            raise SystemExit(f"a timed child process failed ({status})")
    elapsed = time.perf_counter() - start
    for fd in (go_read, go_write, ready_read, ready_write):
        os.close(fd)
    return elapsed

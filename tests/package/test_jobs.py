"""Files on threads: the bytes in flight stay under --memory, a file larger than
the bound runs alone, and results and exit status do not depend on --jobs."""
import os
import threading
import time

import pytest
import wexo_engine as w

from helpers import error_lines, snapshot, wexo, write_tree


def test_results_and_status_do_not_depend_on_the_thread_count(tmp_path):
    files = {f"d{i % 3}/f{i:02d}": os.urandom(1000 * i) + b"text " * (500 * i) for i in range(24)}
    files["d1/bad.wexo"] = b"not a container at all"
    write_tree(tmp_path / "src", files)
    runs = {}
    for jobs in (1, 2, 5):
        out = tmp_path / f"out{jobs}"
        enc = wexo("encode", "--type", "lz4", "-T", jobs, "-r", "-o", out, tmp_path / "src", "-f")
        test = wexo("test", "-T", jobs, "-r", out)
        dec = wexo("decode", "-T", jobs, "-r", "-o", tmp_path / f"back{jobs}", out)
        runs[jobs] = (enc.returncode, test.returncode, dec.returncode, error_lines(test), snapshot(out),
                      snapshot(tmp_path / f"back{jobs}"))
    assert runs[1] == runs[2] == runs[5]
    assert runs[1][:3] == (0, 0, 0)
    assert runs[1][5] == snapshot(tmp_path / "src")


@pytest.fixture
def recorded(monkeypatch):
    """Replaces the work of one file by a short sleep that records the bytes the
    scheduler had granted to the files running at that moment."""
    from wexo import threads, work
    state = {"running": {}, "peaks": [], "lock": threading.Lock()}

    def fake_run(job, settings, reserve):
        reserve(work.encode_cost(job.size, settings))
        with state["lock"]:
            state["running"][job.source] = work.encode_cost(job.size, settings)
            state["peaks"].append(dict(state["running"]))
        time.sleep(0.01)
        with state["lock"]:
            del state["running"][job.source]
        return work.Outcome(job.source, job.target, job.size, 0)

    monkeypatch.setattr(work, "run", fake_run)
    return threads, work, state


def test_bytes_in_flight_stay_under_the_bound_and_a_larger_file_runs_alone(recorded):
    threads, work, state = recorded
    from wexo.plan import Job
    settings = work.Settings("encode", 1)
    mib = 1 << 20
    sizes = [mib] * 12 + [20 * mib] + [mib] * 12   # the large one in the middle of the queue
    jobs = [Job(f"f{i}", f"f{i}.wexo", size) for i, size in enumerate(sizes)]
    bound = 8 * mib
    outcomes = list(threads.run(jobs, settings, 4, bound))
    assert sorted(o.source for o in outcomes) == sorted(j.source for j in jobs)
    peaks = state["peaks"]
    assert max(len(p) for p in peaks) == 3     # three 2 MiB jobs fit in 8 MiB; a fourth does not
    for moment in peaks:
        assert sum(moment.values()) <= bound or len(moment) == 1, moment
    assert [moment for moment in peaks if "f12" in moment] == [{"f12": work.encode_cost(jobs[12].size, settings)}]


@pytest.mark.parametrize("content, mapped", [(bytes(10 << 20), False), (os.urandom(33 << 20), True)])
def test_decode_reserves_its_output_from_the_footer_before_reading_on(tmp_path, content, mapped):
    # The footer says how large the content will be: a decode reserves its
    # input and output from it, before the rest of the file is read, with the
    # file opened once. A mapped one (a large local file) holds only
    # the windows it works on, so it reserves at most those.
    from wexo import work
    from wexo.plan import Job
    path = tmp_path / "content.wexo"
    path.write_bytes(w.encode(content, 1))
    size = path.stat().st_size
    reserved = []
    outcome = work.run(Job(str(path), None, size), work.Settings("test", None), reserved.append)
    assert outcome.error is None
    whole = size + len(content)
    assert reserved == [min(whole, work.MAPPED_RESIDENT) if mapped else whole]
    assert (size >= work.MAPPED_FROM) == mapped


def test_a_refused_reservation_reads_nothing_more(tmp_path):
    # What the reservation raises ends the file's work before its content is
    # read or any output is made.
    from wexo import work
    from wexo.plan import Job
    path = tmp_path / "c.wexo"
    path.write_bytes(w.encode(os.urandom(2 << 20), 0))

    def refuse(amount):
        raise MemoryError

    outcome = work.run(Job(str(path), str(tmp_path / "c"), path.stat().st_size), work.Settings("decode", None),
                       refuse)
    assert outcome.error == "MemoryError: out of memory"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["c.wexo"]


def test_small_local_files_run_one_after_the_other_on_one_thread(monkeypatch):
    # Calls on small files keep the interpreter, so threads would only hand it
    # back and forth between their system calls: those files run on one
    # thread, large and remote ones on the others. The calling thread runs
    # none: it must be free to take a signal. Checked by where each job ran,
    # for every kind of work.
    from wexo import threads, work
    from wexo.plan import Job
    ran_on = {}

    def fake_run(job, settings, reserve=None):
        ran_on[job.source] = threading.current_thread()
        return work.Outcome(job.source, job.target, job.size, 0)

    monkeypatch.setattr(work, "run", fake_run)
    # Below the size from which the module lets the interpreter go for that
    # kind of work, a local file stays on the small files' thread; from it on,
    # and whatever its size for a remote file or standard input's unknown
    # size, the rule says where it goes.
    compressed, copied = threads.COMPRESSED_ON_THREADS_FROM, threads.COPIED_ON_THREADS_FROM
    cases = [  # (settings, size, source, runs on the small files' thread)
        (work.Settings("encode", 1), compressed[1] - 1, "a", True),
        (work.Settings("encode", 1), compressed[1], "b", False),
        (work.Settings("encode", None), compressed[2] - 1, "c", True),
        (work.Settings("encode", 2), compressed[2], "c2", False),
        (work.Settings("encode", 0), copied - 1, "d", True),
        (work.Settings("encode", 0), copied, "e", False),
        (work.Settings("test", None), copied - 1, "f", True),
        (work.Settings("decode", None), copied, "g", False),
        (work.Settings("encode", 1), 4096, "memory://bucket/h", False),
        (work.Settings("encode", 1), -1, "-", True),
    ]
    for i, (settings, size, source, here) in enumerate(cases):
        target = None if settings.operation == "test" else source + ".out"
        jobs = [Job(source, target, size), Job(f"small{i}", None, 0)]
        ran_on.clear()
        assert len(list(threads.run(jobs, settings, 4, 1 << 30))) == 2
        assert threading.main_thread() not in ran_on.values()
        assert (ran_on[source] is ran_on[f"small{i}"]) == here, (settings.operation, size, source)


def test_a_dask_workers_small_files_take_turns_across_its_threads(monkeypatch):
    # A Dask worker runs several batches at once on threads of one process:
    # their small files must not run at the same time (the same handovers as
    # on the command's threads), while large ones may. Checked by the most
    # files of each kind seen running at once across four concurrent batches.
    from wexo import threads, work
    from wexo.plan import Job
    state = {"running": {True: 0, False: 0}, "most": {True: 0, False: 0}, "lock": threading.Lock()}
    settings = work.Settings("encode", 1)

    def fake_run(job, settings, reserve=None):
        small = threads.keeps_the_interpreter(job, settings)
        with state["lock"]:
            state["running"][small] += 1
            state["most"][small] = max(state["most"][small], state["running"][small])
        time.sleep(0.02 if small else 0.05)
        with state["lock"]:
            state["running"][small] -= 1
        return work.Outcome(job.source, job.target, job.size, 0)

    monkeypatch.setattr(work, "run", fake_run)
    batches = [[Job(f"b{b}/small{i}", f"out/b{b}/small{i}", 4096) for i in range(3)]
               + [Job(f"b{b}/large{i}", f"out/b{b}/large{i}", 8 << 20) for i in range(3)] for b in range(4)]
    results = {}
    pool = [threading.Thread(target=lambda b=b: results.__setitem__(b, threads.run_batch(batches[b], settings)))
            for b in range(4)]
    for thread in pool:
        thread.start()
    for thread in pool:
        thread.join()
    assert {b: sorted(o.source for o in results[b]) for b in results} == \
        {b: sorted(j.source for j in batches[b]) for b in range(4)}
    assert state["most"][True] == 1 and state["most"][False] > 1, state["most"]

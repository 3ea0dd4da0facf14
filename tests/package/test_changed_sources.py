"""--rm keeps a source that changed while the run had it: appended to,
rewritten in place (even with its modification time put back), or replaced by
a rename. The change is made while the module works on the content read, so
the output is complete and holds the old content; removing the source then
would lose the change."""
import os
import signal

import pytest
import wexo_engine as w

OLD = b"old content " * 5000


def append(path):
    with open(path, "ab") as f:
        f.write(b"IMPORTANT")


def rewrite_in_place_keeping_the_time(path):
    before = os.stat(path)
    with open(path, "r+b") as f:
        f.write(b"X" * 16)
    os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))


def rename_over(path):
    with open(path + ".new", "wb") as f:
        f.write(b"a new file")
    os.replace(path + ".new", path)


@pytest.mark.parametrize("operation", ["encode", "decode"])
@pytest.mark.parametrize("change", [append, rewrite_in_place_keeping_the_time, rename_over, None])
def test_remove_source_keeps_a_source_that_changed_during_the_run(tmp_path, monkeypatch, operation, change):
    from wexo import work
    from wexo.plan import Job

    source = str(tmp_path / ("src" if operation == "encode" else "src.wexo"))
    target = str(tmp_path / ("src.wexo" if operation == "encode" else "src"))
    with open(source, "wb") as f:
        f.write(OLD if operation == "encode" else w.encode(OLD))
    call = getattr(w, operation)

    def changing_meanwhile(data, *args):
        if change is not None:
            change(source)
        return call(data, *args)

    monkeypatch.setattr(w, operation, changing_meanwhile)
    outcome = work.run(Job(source, target, os.path.getsize(source)), work.Settings(operation, None, remove_source=True))

    with open(target, "rb") as f:
        output = f.read()
    assert (w.decode(output) if operation == "encode" else output) == OLD  # complete, of what was read
    if change is None:
        assert outcome.error is None and not os.path.exists(source)
        return
    assert outcome.error.startswith("SourceChanged: "), outcome.error
    assert "it is kept" in outcome.error
    with open(source, "rb") as f:
        kept = f.read()
    assert kept != (OLD if operation == "encode" else w.encode(OLD))  # the changed file itself


def test_the_command_names_the_kept_source_and_fails(tmp_path, monkeypatch, capsys):
    # The whole command, in this process so that the change can be made at
    # the same moment: one line naming the source, exit 1, and both the
    # changed source and the complete output there.
    from wexo import cli

    source = tmp_path / "a"
    source.write_bytes(OLD)
    encode = w.encode
    monkeypatch.setattr(w, "encode", lambda data, *args: (append(str(source)), encode(data, *args))[1])
    handlers = {s: signal.getsignal(s) for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)}
    try:
        status = cli.main(["encode", "--rm", str(source)])
    finally:
        for signum, handler in handlers.items():
            signal.signal(signum, handler)
    lines = capsys.readouterr().err.splitlines()
    assert status == 1
    assert lines == [f"{source}: SourceChanged: changed during the run (size, modification time, change time); "
                     f"it is kept, and its output holds what was read before"]
    assert source.read_bytes() == OLD + b"IMPORTANT"
    assert w.decode((tmp_path / "a.wexo").read_bytes()) == OLD

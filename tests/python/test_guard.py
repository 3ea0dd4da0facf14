"""The fault guard, one-time slots, the conversion message and text taken from
Python objects, reached through the test-only probe module."""
import platform
import signal
import threading

import pytest

probe = pytest.importorskip(
    "_wexo_probe", reason="the test-only probe module is not on the path (it is built in build/<dir>/probe)")


def internal_fault_type():
    try:
        probe.fault("x")
    except BaseException as e:
        return type(e)


def test_internal_fault_is_not_an_exception():
    with pytest.raises(BaseException) as info:
        try:
            probe.fault("broken assumption")
        except Exception:
            pytest.fail("an internal fault must not be caught by 'except Exception'")
    fault = info.value
    assert not isinstance(fault, Exception)
    assert type(fault).__bases__ == (BaseException,)
    assert fault.args == ("broken assumption",)
    assert type(fault).__module__ == "wexo_engine"


def test_fault_without_text_gets_fixed_text():
    with pytest.raises(internal_fault_type()) as info:
        probe.fault_without_text()
    assert info.value.args == ("internal fault without a description",)


def test_fault_while_mapping_the_outcome_aborts(fresh_python):
    proc = fresh_python("import _wexo_probe; _wexo_probe.fault_while_raising()", check=False)
    assert proc.returncode == -signal.SIGABRT, proc.returncode
    assert "uncaught panic at ffi boundary" in proc.stderr


def test_taken_internal_fault_becomes_a_new_one(capfd):
    fault_type = internal_fault_type()

    def raise_fault():
        raise fault_type("from Python")

    with pytest.raises(fault_type) as info:
        probe.call_and_take(raise_fault)
    assert info.value.args == ("from Python",)
    assert "from Python" in capfd.readouterr().err  # the original, printed


def test_taken_internal_fault_keeps_lone_surrogates_as_replacement_characters(capfd):
    # The new fault's text is taken as every message of the module takes text:
    # each byte of a lone surrogate becomes U+FFFD, not the fixed fallback text.
    fault_type = internal_fault_type()

    def raise_fault():
        raise fault_type("a\udc80b")

    with pytest.raises(fault_type) as info:
        probe.call_and_take(raise_fault)
    assert info.value.args == ("a" + "\ufffd" * 3 + "b",)
    capfd.readouterr()


@pytest.mark.parametrize("kind,raised", [("fault", None), ("memory", MemoryError)])
def test_a_fault_thrown_while_detached_is_raised_after_the_interpreter_is_taken_back(kind, raised):
    # The probe throws with the interpreter let go; a witness in the frame
    # outside the detached scope records whether the thread was attached again
    # when the unwind passed it, before the guard raised anything.
    with pytest.raises(raised or internal_fault_type()) as info:
        probe.fault_while_detached(kind)
    if raised is None:
        assert info.value.args == ("thrown while detached",)
    assert probe.attached_when_fault_left_scope() == 1


# Each round is a fresh process: the threads of pytest-run-parallel add nothing.
@pytest.mark.thread_unsafe
def test_fork_while_another_thread_imports_the_module_leaves_a_working_child(fresh_python):
    # A thread imports the module for the first time while the main thread
    # forks again and again. Every child must be able to raise the module's
    # errors at once: a child that inherited a half-made one-time state (or the
    # guard of one) would wait for a thread it does not have; its alarm ends it.
    # The module is loaded through importlib.util, as the import system does, but
    # without the import system's per-module lock, which a child forked during
    # an import would wait for in any case.
    script = """
        import importlib.util, os, signal, threading, warnings
        warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads
        def load():
            found = importlib.util.find_spec("wexo_engine")
            module = importlib.util.module_from_spec(found)
            found.loader.exec_module(module)
            return module
        importer = threading.Thread(target=load)
        importer.start()
        children = []
        while importer.is_alive() or not children:
            pid = os.fork()
            if pid == 0:
                signal.alarm(10)
                w = load()
                try:
                    w.decode(b"")
                except w.TooSmallError:
                    os._exit(0)
                os._exit(1)
            children.append(pid)
        importer.join()
        statuses = [os.waitpid(pid, 0)[1] for pid in children]
        print(len(children), sum(os.WIFEXITED(s) and os.WEXITSTATUS(s) == 0 for s in statuses))
    """
    # Under qemu (the project's aarch64 runs) a fresh interpreter takes a second
    # or more, so fewer forks there; the native suites make 200.
    forks, wanted = 0, 40 if platform.machine() == "aarch64" else 200
    while forks < wanted:
        made, clean = map(int, fresh_python(script).stdout.split())
        assert clean == made
        forks += made


def test_slot_made_once_for_many_threads(fresh_python):
    fresh_python("""
        import threading, _wexo_probe as probe
        barrier = threading.Barrier(16)
        seen = []
        def worker():
            barrier.wait()
            seen.append(probe.slot_value())
        threads = [threading.Thread(target=worker) for _ in range(16)]
        for t in threads: t.start()
        for t in threads: t.join()
        assert len(seen) == 16 and all(v is seen[0] for v in seen), seen
        assert probe.slot_creator_calls() == 1
    """)


def test_child_forked_while_a_slot_is_filled_fills_it_itself(fresh_python):
    # The fork copies the slot's "being filled" state into the child, where the
    # filling thread does not exist. The child must make the object itself, and
    # the module must work there; a child stuck waiting is killed by its alarm.
    fresh_python("""
        import os, signal, threading, time, warnings
        import _wexo_probe as probe, wexo_engine as w
        filler = threading.Thread(target=probe.gated_slot_value)
        filler.start()
        while not probe.gated_creator_is_running():
            time.sleep(0.001)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads
            pid = os.fork()
        if pid == 0:
            signal.alarm(20)
            probe.release_gated_creator()  # this process's copy of the gate
            ok = probe.gated_slot_value() == os.getpid() and w.decode(w.encode(b"child")) == b"child"
            os._exit(0 if ok else 1)
        _, status = os.waitpid(pid, 0)
        probe.release_gated_creator()
        filler.join()
        assert probe.gated_slot_value() == os.getpid()
        assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, status
    """)


# The probe's flaky slot fails once per process: only one thread sees it fail.
@pytest.mark.thread_unsafe
def test_failed_creator_leaves_slot_empty():
    with pytest.raises(BaseException, match="first attempt fails"):
        probe.flaky_slot_value()
    assert probe.flaky_slot_value() == 1234
    assert probe.flaky_slot_value() is probe.flaky_slot_value()


class Weird:
    pass


@pytest.mark.parametrize("obj, target, expected", [
    (None, bytes, "'None' is not an instance of 'bytes'"),
    (bytearray(), bytes, "'bytearray' object is not an instance of 'bytes'"),
    ((), list, "'tuple' object is not an instance of 'list'"),
    (Weird(), type(None), "'Weird' object is not an instance of 'None'"),
])
def test_conversion_message(obj, target, expected):
    assert probe.conversion_message(obj, target) == expected


def test_conversion_message_uses_qualified_name():
    class Inner:
        pass
    assert probe.conversion_message(Inner(), bytes) == (
        "'test_conversion_message_uses_qualified_name.<locals>.Inner' object is not an instance of 'bytes'")


@pytest.mark.parametrize("text, expected", [
    ("plain", b"plain"),
    ("caf\u00e9", "caf\u00e9".encode()),
    ("a\ud800b", b"a" + "\ufffd".encode() * 3 + b"b"),
])
def test_text_of_lone_surrogates(text, expected):
    assert probe.text_of(text) == expected

"""One file's work: read it whole, call the module, write the result atomically.

This runs wherever files are processed: the command's own threads or a Dask
worker. What it returns is small and picklable, so that a worker's outcome
travels back to the command unchanged.
"""
from __future__ import annotations

import errno
import mmap
import os

from wexo import footer
from wexo.display import shown
from wexo.failures import describe
from wexo.local_storage import LocalStorage, OpenFile, what_changed, write_all
from wexo.plan import Job
from wexo.storage import storage_for
from wexo.store_common import SourceChanged

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable

    from wexo.store_common import Storage


class Settings:
    __slots__ = ("operation", "comp_type", "force", "remove_source", "remote_timeout")

    def __init__(self, operation: str, comp_type: int | None, force: bool = False,
                 remove_source: bool = False, remote_timeout: float | None = None) -> None:
        self.operation = operation  # "encode", "decode" or "test"
        self.comp_type = comp_type  # None: the module's default
        self.force = force
        self.remove_source = remove_source
        # --timeout, for the Dask workers (the command sets its own at the
        # start); None: remote_storage's default.
        self.remote_timeout = remote_timeout


class Outcome:
    __slots__ = ("source", "target", "read", "written", "error")

    def __init__(self, source: str, target: str | None, read: int, written: int, error: str | None = None) -> None:
        self.source = source
        self.target = target
        self.read = read
        self.written = written
        self.error = error  # "ExceptionName: message"

    def __repr__(self) -> str:
        return f"Outcome({self.source!r}, {self.target!r}, {self.read}, {self.written}, {self.error!r})"


# Local files from this size on are not read into memory: the package's
# native module maps them and decodes, tests or encodes straight from the
# mapping (and into a mapping of the output). From 32 MiB on, glibc gives
# every `bytes` object a mapping of its own, fresh from the kernel, so a read
# fills fresh pages twice, once for the input and once for the result, one
# fault each. Below it, glibc serves them from memory the process already
# has once it freed one of that size, while a mapping costs system calls
# that take the process's memory map for writing, one thread at a time:
# `test -r` of 64 files of 4 MiB took 112 ms on 2 threads mapped, 58 read
# (15 CPUs).
MAPPED_FROM = 32 << 20
# A mapped decode or test keeps only the windows it works on resident (the
# native module drops its pages behind them): at most this much, however
# large the file.
MAPPED_RESIDENT = 128 << 20


def encode_cost(size: int, settings: Settings) -> int:
    """The bytes an encode holds at its peak: the input, the output, and for an
    encode whose source goes, the decoded copy that checks the output."""
    size = max(size, 0)
    bound = footer.largest_container(size, 1)  # the LZ4 bound, which no type exceeds
    return size + bound + (size if settings.remove_source else 0)


def decode_cost(length: int, original: int, mapped: bool) -> int:
    """The bytes a decode or test of a container of `length` bytes holds at
    its peak: input and output together, or the windows of a mapped one."""
    whole = max(length, 0) + original
    return min(whole, MAPPED_RESIDENT) if mapped else whole


def _no_budget(amount: int) -> None:
    pass


def _check_target(store: Storage, job: Job, settings: Settings) -> None:
    if job.target is not None and job.target != "-" and not settings.force and store.exists(job.target):
        raise FileExistsError(f"{shown(job.target)} exists; -f overwrites it")


def _maps(source_store: Storage, target_store: Storage | None, job: Job, settings: Settings) -> bool:
    """Whether the file is worked on through mappings: a local source (the
    store maps it only if it is a regular file of MAPPED_FROM bytes or more)
    and, unless it is a test, a local output file."""
    if not isinstance(source_store, LocalStorage) or job.source == "-" or job.size < MAPPED_FROM:
        return False
    return settings.operation == "test" or (isinstance(target_store, LocalStorage) and job.target not in (None, "-"))


def run(job: Job, settings: Settings, reserve: Callable[[int], None] = _no_budget) -> Outcome:
    """One file's work. `reserve(amount)` is called once, as soon as the
    file's peak memory is known (from its size for an encode, from its footer
    for a decode, before the rest of it is read), and may wait for that much
    of the run's budget (threads.Budget); the caller gives it back."""
    if job.problem is not None:
        return Outcome(job.source, job.target, 0, 0, job.problem)
    try:
        source_store = storage_for(job.source)
        target_store = storage_for(job.target) if job.target is not None else None
        if target_store is not None:
            _check_target(target_store, job, settings)
        mapped = _maps(source_store, target_store, job, settings)
        reserved = False
        judge_tail = None
        if settings.operation == "encode":
            reserve(encode_cost(job.size, settings))
            reserved = True
        else:
            # A decode reads the footer first: a file that is no container, or
            # whose footer contradicts its length, is told so from 20 bytes,
            # however large it is, and the footer's size of the content is
            # what the file will hold. The CRC and the type are the module's
            # to judge.
            def judge_tail(length: int, tail: bytes) -> None:
                nonlocal reserved
                reserve(decode_cost(length, footer.parse(length, tail).original, mapped))
                reserved = True

        data: bytes | OpenFile
        seen: object
        if mapped:
            assert isinstance(source_store, LocalStorage)
            data, seen = source_store.read_or_open(job.source, judge_tail, MAPPED_FROM)
        else:
            data, seen = source_store.read(job.source, judge_tail=judge_tail)
        if isinstance(data, OpenFile):
            with data:
                return _run_mapped(job, settings, data, seen, source_store, target_store)
        if not reserved:
            # Read without a look at its end first (standard input, a small
            # remote file): what it holds now, and what it will.
            reserve(decode_cost(len(data), _claimed_size(data), False))
        return _run_in_memory(job, settings, data, seen, source_store, target_store)
    except Exception as e:
        if isinstance(e, BrokenPipeError) and job.target == "-":
            raise  # the reader of standard output went away (| head): the whole run stops, as cat's would
        return Outcome(job.source, job.target, 0, 0, describe(e))


def _claimed_size(data: bytes) -> int:
    try:
        return footer.parse(len(data), data[-footer.FOOTER_SIZE:]).original
    except Exception:
        return 0  # the module tells what is wrong with it


def _run_in_memory(job: Job, settings: Settings, data: bytes, seen: object, source_store: Storage,
                   target_store: Storage | None) -> Outcome:
    import wexo_engine

    read = len(data)
    if settings.operation == "encode":
        if settings.comp_type is None:
            result = wexo_engine.encode(data)
        else:
            result = wexo_engine.encode(data, settings.comp_type)
        if settings.remove_source and wexo_engine.decode(result) != data:
            raise RuntimeError(_NOT_ITS_SOURCE)
    else:
        result = wexo_engine.decode(data)
    del data  # the input's memory goes back before the output is written
    if settings.operation == "test" or target_store is None or job.target is None:
        return Outcome(job.source, None, read, 0)
    return _write_out(job, settings, result, read, seen, source_store, target_store)


def _run_mapped(job: Job, settings: Settings, source: OpenFile, seen: object, source_store: Storage,
                target_store: Storage | None) -> Outcome:
    import wexo_engine

    from wexo import _native

    if settings.operation == "test":
        with _shortened_told(source):
            _native.test_file(source.fd)
        return Outcome(job.source, None, source.size, 0)
    assert target_store is not None
    made: _Decoded | _Encoded
    if settings.operation == "decode":
        made = _Decoded(source)
    else:
        comp_type = wexo_engine.COMP_LZ4_HC if settings.comp_type is None else settings.comp_type
        made = _Encoded(source, comp_type, seen if settings.remove_source else None)
    return _write_out(job, settings, made, source.size, seen, source_store, target_store)


_NOT_ITS_SOURCE = "the encoded file does not decode to its source; the source is kept"


class _Decoded:
    """The content of a mapped container, written by the native module
    straight into the output's file (LocalStorage.write calls it with the
    descriptor of the output's temporary file)."""

    def __init__(self, source: OpenFile) -> None:
        self._source = source
        self.size = 0

    def __call__(self, target_fd: int) -> None:
        from wexo import _native

        with _shortened_told(self._source):
            self.size = _native.decode_file(self._source.fd, target_fd)


class _shortened_told:
    """A source cut short while mapped makes the native call fail with an
    OSError that names no file (its pages are gone, and reading them would
    end the process, so the module stops); told as the source's change, by
    the source's name, rather than as a fault of the output."""

    def __init__(self, source: OpenFile) -> None:
        self._source = source

    def __enter__(self) -> None:
        pass

    def __exit__(self, kind: object, error: BaseException | None, trace: object) -> None:
        if isinstance(error, OSError) and error.filename is None and _shortened(self._source):
            raise _cut_short() from None


def _shortened(source: OpenFile) -> bool:
    return os.fstat(source.fd).st_size < source.size


def _cut_short() -> SourceChanged:
    return SourceChanged("changed during the run (shortened while it was read); nothing was written from it")


class _Encoded:
    """The container of a mapped source, written by the native module
    straight into a mapping of the output's temporary file (LocalStorage.write
    calls it with its descriptor). For an encode whose source goes, the
    container is then decoded and compared with the source, which
    `verify_against` gives as it was opened."""

    def __init__(self, source: OpenFile, comp_type: int, verify_against: object) -> None:
        self._source = source
        self._comp_type = comp_type
        self._opened = verify_against
        self.size = 0

    def __call__(self, target_fd: int) -> None:
        from wexo import _native

        with _shortened_told(self._source):
            try:
                self.size = _native.encode_file(self._source.fd, target_fd, self._comp_type)
            except OSError as e:
                if e.errno != errno.ENOSPC:
                    raise
                # The file system has no room for the largest container the
                # source could make, which the mapping is sized for first;
                # the container itself may still fit.
                self.size = self._encode_in_memory(target_fd)
        if self._opened is None or _decodes_to(target_fd, self.size, self._source):
            return
        if _shortened(self._source):
            raise _cut_short()
        assert isinstance(self._opened, os.stat_result)
        changed = what_changed(os.fstat(self._source.fd), self._opened)
        if changed:
            # Rewritten in place while it was read: what the container
            # holds is of no one state of the file.
            raise SourceChanged(f"changed during the run ({', '.join(changed)}); nothing was written from it")
        raise RuntimeError(_NOT_ITS_SOURCE)

    def _encode_in_memory(self, target_fd: int) -> int:
        import wexo_engine

        # Read, not mapped: nothing watches a mapping made here, and a source
        # cut short under it would end the process.
        container = wexo_engine.encode(self._source.read_all(), self._comp_type)
        os.ftruncate(target_fd, 0)
        write_all(target_fd, container)
        return len(container)


def _decodes_to(container_fd: int, size: int, source: OpenFile) -> bool:
    """Whether the container of `size` bytes in the file open at
    `container_fd` decodes to what the source held when it was mapped: all
    of it as opened, or more where it grew meanwhile, the first bytes of
    the file as it is now (an append leaves them as they were; removing a
    source that changed is refused later, by its status). Decoded from its
    mapping into memory of that size, and compared a slice at a time so that
    the source is not copied whole."""
    from wexo import _native

    source_fd = source.fd
    with mmap.mmap(container_fd, size, access=mmap.ACCESS_READ) as mapping:
        claimed = footer.parse(size, mapping[-footer.FOOTER_SIZE:]).original
        if not source.size <= claimed <= os.fstat(source_fd).st_size:
            return False
        content = bytearray(claimed)
        _native.decode_into(mapping, content)
    # Read, not mapped: a source cut short meanwhile then reads short, where
    # a mapping of it would end the process.
    step = 1 << 20
    view = memoryview(content)
    for at in range(0, len(content), step):
        part = view[at:at + step]
        if os.pread(source_fd, len(part), at) != part:  # no further than the content: the file may have grown
            return False
    return True


def _write_out(job: Job, settings: Settings, result: bytes | _Decoded | _Encoded, read: int,
               seen: object, source_store: Storage, target_store: Storage) -> Outcome:
    assert job.target is not None
    kept = source_store.kept(seen) if job.target != "-" else None
    if isinstance(result, bytes):
        target_store.write(job.target, result, kept, durable=settings.remove_source, replace=settings.force)
        written = len(result)
    else:
        assert isinstance(target_store, LocalStorage)  # only local outputs are written in place
        target_store.write(job.target, result, kept, durable=settings.remove_source, replace=settings.force)
        written = result.size
    del result
    if settings.remove_source and job.source != "-" and job.target != "-":
        source_store.remove(job.source, seen)
    return Outcome(job.source, job.target, read, written)

"""One file's work: read it whole, call the module, write the result atomically.

This runs wherever files are processed: the command's own threads or a Dask
worker. What it returns is small and picklable, so that a worker's outcome
travels back to the command unchanged.
"""
from __future__ import annotations

from wexo import footer, parallel_read
from wexo.display import shown
from wexo.failures import describe
from wexo.plan import Job
from wexo.storage import storage_for

TYPE_CHECKING = False
if TYPE_CHECKING:
    from wexo.store_common import Storage


class Settings:
    __slots__ = ("operation", "comp_type", "force", "remove_source", "read_threads", "remote_timeout")

    def __init__(self, operation: str, comp_type: int | None, force: bool = False,
                 remove_source: bool = False, read_threads: int = 1,
                 remote_timeout: float | None = None) -> None:
        self.operation = operation  # "encode", "decode" or "test"
        self.comp_type = comp_type  # None: the module's default
        self.force = force
        self.remove_source = remove_source
        # Threads that may read one large local file together
        # (parallel_read.py): the run's threads that no other file uses.
        self.read_threads = read_threads
        # --timeout, for the Dask workers (the command sets its own at the
        # start); None: remote_storage's default.
        self.remote_timeout = remote_timeout

    def reading_on(self, threads: int) -> Settings:
        return Settings(self.operation, self.comp_type, self.force, self.remove_source, threads,
                        self.remote_timeout)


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


def estimated_bytes(job: Job, settings: Settings) -> int:
    """The bytes the job holds at its peak: input and output together (and, for
    an encode whose source goes, the decoded copy that checks the output)."""
    size = max(job.size, 0)
    if settings.operation == "encode":
        bound = size + size // 255 + 16 + footer.FOOTER_SIZE
        return size + bound + (size if settings.remove_source else 0)
    original = 0
    if job.size >= footer.FOOTER_SIZE and job.source != "-":
        try:
            length, tail = storage_for(job.source).tail(job.source, job.size)
            original = footer.parse(length, tail).original
        except Exception:
            original = 0  # the run itself reports what is wrong with the file
    return size + original


def _check_target(store: Storage, job: Job, settings: Settings) -> None:
    if job.target is not None and job.target != "-" and not settings.force and store.exists(job.target):
        raise FileExistsError(f"{shown(job.target)} exists; -f overwrites it")


def run(job: Job, settings: Settings) -> Outcome:
    if job.problem is not None:
        return Outcome(job.source, job.target, 0, 0, job.problem)
    try:
        import wexo_engine

        source_store = storage_for(job.source)
        target_store = storage_for(job.target) if job.target is not None else None
        if target_store is not None:
            _check_target(target_store, job, settings)
        # A decode reads the footer first: a file that is no container, or
        # whose footer contradicts its length, is told so from 20 bytes,
        # however large it is. The CRC and the type are the module's to judge.
        judge_tail = footer.parse if settings.operation != "encode" else None
        data, seen = source_store.read(job.source, parallel_read.thread_count(job.size, settings.read_threads),
                                       judge_tail)
        read = len(data)
        if settings.operation == "encode":
            if settings.comp_type is None:
                result = wexo_engine.encode(data)
            else:
                result = wexo_engine.encode(data, settings.comp_type)
            if settings.remove_source and wexo_engine.decode(result) != data:
                raise RuntimeError("the encoded file does not decode to its source; the source is kept")
        else:
            result = wexo_engine.decode(data)
        del data  # the input's memory goes back before the output is written
        if settings.operation == "test" or target_store is None or job.target is None:
            return Outcome(job.source, None, read, 0)
        kept = source_store.kept(seen) if job.target != "-" else None
        target_store.write(job.target, result, kept, durable=settings.remove_source, replace=settings.force)
        written = len(result)
        del result
        if settings.remove_source and job.source != "-" and job.target != "-":
            source_store.remove(job.source, seen)
        return Outcome(job.source, job.target, read, written)
    except Exception as e:
        if isinstance(e, BrokenPipeError) and job.target == "-":
            raise  # the reader of standard output went away (| head): the whole run stops, as cat's would
        return Outcome(job.source, job.target, 0, 0, describe(e))

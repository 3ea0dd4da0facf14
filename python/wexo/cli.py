"""The `wexo` command: info, test, encode and decode of WEXO files.

Exit status: 0 when every file succeeded, 1 when any failed, 2 for a usage
error (a bad option, a missing optional package), 130 after Ctrl-C, 143
after SIGTERM and 129 after SIGHUP (the terminal went away). Nothing optional
is imported before an option needs it, so the command starts about as fast as
the interpreter does.
"""
from __future__ import annotations

import argparse
import os
import signal
import sys

import wexo
from wexo import interruption

# Type names only, so that `typing` and `collections.abc` stay unloaded at start-up.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Iterator, Sequence
    from typing import Any, NoReturn

DEFAULT_MEMORY = 256 << 20
TYPES = {"none": 0, "lz4": 1, "hc": 2}
# info's processes are each a copy of the command that makes system calls for a
# share of a directory's files; past eight the copies cost more than they share.
INFO_PROCESSES_MAX = 8


def byte_count(text: str) -> int:
    """'512M', '2G', '65536', '64k': binary multiples."""
    scale = {"k": 1 << 10, "m": 1 << 20, "g": 1 << 30, "t": 1 << 40}
    body = text.strip().lower().removesuffix("ib").removesuffix("b")
    factor = scale.get(body[-1:], 1)
    if factor != 1:
        body = body[:-1]
    try:
        value = int(float(body) * factor)
    except (ValueError, OverflowError):  # OverflowError: inf, 1e400
        raise argparse.ArgumentTypeError(f"not a size: {text!r} (examples: 512M, 2G)") from None
    if value <= 0:
        raise argparse.ArgumentTypeError(f"not a positive size: {text!r}")
    return value


def positive(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value <= 0:
        raise argparse.ArgumentTypeError(f"not a positive whole number: {text!r}")
    return value


def seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = 0.0
    if not 0 < value < float("inf"):
        raise argparse.ArgumentTypeError(f"not a positive number of seconds: {text!r}")
    return value


class _Formatter(argparse.HelpFormatter):
    """argparse's formatter, made without loading what only help needs.

    argparse makes a formatter for every option it declares, to check it; on
    Python 3.14 each loads the colour themes (and shutil, for the terminal's
    width), which would cost about a third of the command's start-up. Here the
    width comes from the os module and the colour theme is loaded the first
    time help or a usage message is actually written."""

    def __init__(self, prog: str, **kwargs: Any) -> None:
        if kwargs.get("width") is None:
            try:
                columns = int(os.environ.get("COLUMNS", "")) or os.get_terminal_size(1).columns
            except (ValueError, OSError):
                columns = 80
            kwargs["width"] = columns - 2
        super().__init__(prog, **kwargs)

    def _set_color(self, color: bool) -> None:
        self._wants_color = color

    def __getattr__(self, name: str) -> Any:
        if name in ("_theme", "_decolor") and "_wants_color" in self.__dict__:
            super()._set_color(self.__dict__.pop("_wants_color"))  # type: ignore[misc]
            return getattr(self, name)
        raise AttributeError(name)


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        formatter_class=_Formatter, prog="wexo", description="Inspect, check, encode and decode WEXO files.",
        epilog="Walks (-r) read regular files only: a symbolic link or a special file met in a walk, and a "
               "directory that cannot be read, get one line each and make the exit status 1; a link named "
               "on the command line is followed. --rm removes a source only once its output is complete, and "
               "only if the source is still the file that was read. "
               "Exit status: 0 all files succeeded, 1 a file failed or was skipped, 2 usage error, "
               "130/143/129 after SIGINT/SIGTERM/SIGHUP.")
    # Not argparse's version action: it formats through the help machinery,
    # which would load the colour themes for one line.
    parser.add_argument("-V", "--version", action="store_true", help="show the version and exit")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", prog="wexo")

    quiet = argparse.ArgumentParser(add_help=False, formatter_class=_Formatter)
    quiet.add_argument("-q", "--quiet", action="store_true", help="print nothing but errors")
    quiet.add_argument("-v", "--verbose", action="store_true", help="a line for every file, and the summary")
    walk = argparse.ArgumentParser(add_help=False, formatter_class=_Formatter)
    walk.add_argument("paths", nargs="+", metavar="PATH", help="files, directories with -r, URLs, - for stdin")
    walk.add_argument("-r", "--recursive", action="store_true",
                      help="walk directories (regular files only: links in them are named, not followed)")
    walk.add_argument("--timeout", type=seconds, metavar="SECONDS",
                      help="wait at most this long for a remote server's answer (default 60)")
    run = argparse.ArgumentParser(add_help=False, formatter_class=_Formatter)
    run.add_argument("-T", "--threads", type=positive, metavar="N",
                     help="files at once, each on a thread (default: the CPUs available, at most 4; "
                          "10 when a file comes from S3 or goes to it)")
    run.add_argument("--memory", type=byte_count, metavar="SIZE",
                     help="bytes in flight across threads (default 256M); a larger file runs alone")
    place = run.add_mutually_exclusive_group()
    place.add_argument("--scheduler", metavar="ADDRESS", help="run on a dask.distributed cluster (tcp://HOST:PORT)")
    place.add_argument("--cluster", metavar="local[:N]", help="start a Dask cluster of N workers on loopback")
    write = argparse.ArgumentParser(add_help=False, formatter_class=_Formatter)
    write.add_argument("-o", "--output-dir", metavar="DIR",
                       help="write under DIR, mirroring each directory named (- for stdout)")
    write.add_argument("-c", "--stdout", action="store_true", help="write to standard output")
    write.add_argument("-f", "--force", action="store_true", help="overwrite existing outputs")
    sources = write.add_mutually_exclusive_group()
    sources.add_argument("-k", "--keep", action="store_true", help="keep each source (the default)")
    sources.add_argument("--rm", action="store_true",
                         help="remove each source once its output is complete (and, for encode, verified)")

    info = commands.add_parser("info", formatter_class=_Formatter, parents=[walk, quiet], help="what each file's footer says",
                               description="One row per file from its 20-byte footer: type, stored size, "
                                           "original size, ratio, CRC-32. Nothing else is read.")
    info.add_argument("--json", action="store_true", help="one JSON object per line")
    info.add_argument("--processes", type=positive, metavar="N",
                      help=f"processes for a walked directory of many files (default: the CPUs available, "
                           f"at most {INFO_PROCESSES_MAX})")
    commands.add_parser("test", formatter_class=_Formatter, parents=[walk, run, quiet], help="decode fully, keep nothing, report failures",
                        description="Decode every file and report each failure as "
                                    "'path: ExceptionName: message'.")
    encode = commands.add_parser("encode", formatter_class=_Formatter, parents=[walk, write, run, quiet], help="write PATH.wexo",
                                 description="Write PATH.wexo for every PATH.")
    encode.add_argument("--type", choices=list(TYPES),
                        help="payload type: none (stored as it is), lz4 (LZ4, fast), hc (LZ4 at high "
                             "compression, level 9: slower to write, as fast to read; the default)")
    commands.add_parser("decode", formatter_class=_Formatter, parents=[walk, write, run, quiet], help="write PATH without .wexo",
                        description="Write PATH without its .wexo suffix; other names need -o or -c.")
    return parser


def fail_usage(message: str) -> NoReturn:
    print(f"wexo: {message}", file=sys.stderr, flush=True)
    sys.exit(2)


def _is_terminal(stream: Any) -> bool:
    try:
        return stream is not None and bool(stream.isatty())
    except (ValueError, OSError):
        return False


def check_standard_streams(operation: str, reads_stdin: bool, writes_stdout: bool, force: bool) -> None:
    """Before anything is read: a standard stream the run needs must be open
    (`<&-` and `>&-` close them), and a container is neither written to a
    terminal, where it garbles the screen, nor read from one, where it cannot
    be typed. Like gzip, lz4 and zstd, -f lets the latter happen."""
    if reads_stdin and sys.stdin is None:
        fail_usage("standard input is closed")
    if writes_stdout and sys.stdout is None:
        fail_usage("standard output is closed")
    if force:
        return
    if writes_stdout and operation == "encode" and _is_terminal(sys.stdout):
        fail_usage("containers are not written to a terminal; redirect standard output, or give -f")
    if reads_stdin and operation != "encode" and _is_terminal(sys.stdin):
        fail_usage("containers are not read from a terminal; redirect standard input")


def run_info(args: argparse.Namespace) -> int:
    from wexo import info
    check_standard_streams("info", "-" in args.paths, True, False)
    try:
        processes = args.processes or min(len(os.sched_getaffinity(0)), INFO_PROCESSES_MAX)
        return info.run(args.paths, args.recursive, args.json, args.quiet, processes)
    except BrokenPipeError:
        raise
    except OSError as e:
        # Each file's own errors are its line: what gets here is the rows'
        # writing (`> /dev/full`, a terminal gone). Said once, and the
        # interpreter must not try the flush again on its way out.
        print(f"wexo: standard output: {e.strerror or e}", file=sys.stderr, flush=True)
        _exit_now(1, None)


def run_files(args: argparse.Namespace) -> int:
    from wexo import report, threads, work
    from wexo.display import shown
    from wexo.plan import mark_shared_outputs, plan

    operation = args.command
    out_dir = getattr(args, "output_dir", None)
    to_stdout = getattr(args, "stdout", False) or out_dir == "-"
    if out_dir == "-":
        out_dir = None
    force = getattr(args, "force", False)
    remove_source = getattr(args, "rm", False)
    if to_stdout and remove_source:
        fail_usage("--rm cannot be used with -c: a source is kept when its output is standard output")
    if (args.scheduler is not None or args.cluster is not None) and (to_stdout or "-" in args.paths):
        fail_usage("standard input and output stay on this machine: - and -c cannot be used with "
                   "--scheduler or --cluster")
    if (args.scheduler is not None or args.cluster is not None) and (args.threads or args.memory):
        # A cluster's workers have threads and memory limits of their own.
        fail_usage("-T and --memory set this machine's threads: they cannot be used with --scheduler or --cluster")
    if out_dir is not None and "://" not in out_dir and os.path.exists(out_dir) and not os.path.isdir(out_dir):
        fail_usage(f"-o {shown(out_dir)}: not a directory")
    local_workers = None
    if args.cluster is not None:
        from wexo.cluster import parse_local
        local_workers = parse_local(args.cluster)
        if local_workers is None:
            fail_usage(f"--cluster {args.cluster!r}: expected local or local:N")
    if any("://" in path for path in [*args.paths, out_dir or ""]):
        from wexo.extras import require
        require("fsspec", "remote")
    comp_type = TYPES[args.type] if getattr(args, "type", None) else None
    settings = work.Settings(operation, comp_type, force, remove_source, remote_timeout=args.timeout)

    jobs = list(plan(operation, args.paths, args.recursive, out_dir, to_stdout, force))
    mark_shared_outputs(jobs)
    if sum(job.source == "-" for job in jobs) > 1:
        fail_usage("standard input can be named once")
    writes_stdout = any(job.target == "-" for job in jobs)
    check_standard_streams(operation, any(job.source == "-" for job in jobs), writes_stdout, force)
    total = sum(max(job.size, 0) for job in jobs)
    reporter = report.Reporter(operation, len(jobs), total, args.quiet, args.verbose,
                               output_on_screen=writes_stdout and _is_terminal(sys.stdout))
    sizes = {job.source: job.size for job in jobs}
    try:
        outcomes: Iterator[work.Outcome]
        if args.scheduler is not None or local_workers is not None:
            from wexo import cluster
            with cluster.client(args.scheduler, local_workers) as dask_client:
                for outcome in cluster.run(jobs, settings, dask_client):
                    reporter.add(outcome, sizes.get(outcome.source, 0))
        else:
            count = args.threads or threads.default_count(jobs)
            if to_stdout:
                count = 1  # outputs to one stream go in the order named
            for outcome in threads.run(jobs, settings, count, args.memory or DEFAULT_MEMORY):
                reporter.add(outcome, sizes.get(outcome.source, 0))
    except BaseException:
        reporter.close(summary=False)
        raise
    reporter.close()
    registry = sys.modules.get("wexo.cleanup")  # loaded once an output was written
    if registry is not None:
        registry.remove_empty_directories()
    return 1 if reporter.failed else 0


def main(argv: Sequence[str] | None = None) -> int:
    from wexo.extras import MissingExtra

    if sys.stderr is None:
        # Started with standard error closed (`2>&-`): print() would send the
        # error lines to standard output instead, into the data of `-c`. They
        # go nowhere, as the caller chose; the exit status still tells.
        sys.stderr = open(os.devnull, "w")
    # A name that standard output cannot encode (an ASCII locale, PYTHONIOENCODING)
    # is written escaped, as standard error writes it, rather than ending the run.
    reconfigure = getattr(sys.stdout, "reconfigure", None)
    if reconfigure is not None:
        reconfigure(errors="backslashreplace")
    # A write past RLIMIT_FSIZE must fail with EFBIG, like a full disk, so that
    # the file fails and its temporary output is removed; the signal's default
    # would kill the process and leave it behind.
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    interruption.install()
    status = 0
    try:
        parser = build_parser()
        args = parser.parse_args(argv)
        if args.version:
            print(f"wexo {wexo.__version__}")
            return 0
        if args.command is None:
            parser.error("a COMMAND is required: info, test, encode or decode")
        if args.timeout is not None:
            from wexo import remote_storage
            remote_storage.set_timeout(args.timeout)
        status = run_info(args) if args.command == "info" else run_files(args)
        # A signal whose exception Python swallowed (raised in a callback) ends
        # the command all the same.
        interruption.check()
    except MissingExtra as e:
        fail_usage(str(e))
    except (KeyboardInterrupt, interruption.Interrupted) as e:
        status = 130 if isinstance(e, KeyboardInterrupt) else e.status
        # Temporary files exist only if storage loaded the registry.
        registry = sys.modules.get("wexo.cleanup")
        _exit_now(status, getattr(registry, "cancel", None))
    except BrokenPipeError:
        # The reader went away (wexo info | head): stop quietly, as cat does.
        _exit_now(128 + signal.SIGPIPE, None)
    return status


def _exit_now(status: int, before: Any) -> NoReturn:
    """Leaves without waiting for threads still inside a call: their temporary
    files are removed first, and they can no longer rename anything."""
    if before is not None:
        before()
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except Exception:
            pass
    if status == 130:
        print("wexo: interrupted", file=sys.stderr, flush=True)
    os._exit(status)

"""Throughput of wexo_engine against the code a Python user would write by hand
(the glue: struct, zlib.crc32 and python3-lz4) and against the limits of the
work itself (a plain copy, liblz4 alone, ISA-L's CRC-32).

    python bench.py [--quick] [--only SECTION...] [--png PATH] [--crc-json PATH]

The parts: harness.py times and holds the results (its docstring tells how),
corpora.py makes the inputs, glue.py is the hand-written container, each module
of sections/ measures one thing and keeps the goal rows over its results,
goals.py evaluates those rows, and chart.py draws the throughput chart.
"""
import argparse
import os
import platform
import sys

from harness import BUILD_DIR, MODULE_DIR, Context, size_label

SECTION_NAMES = ("fresh", "throughput", "memory", "imports", "crc", "threads", "command", "codecs")

if MODULE_DIR not in sys.path and os.path.isdir(MODULE_DIR):
    sys.path.append(MODULE_DIR)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer rounds and shorter batches")
    parser.add_argument("--rounds", type=int, help="rounds per cell (default 9, or 3 with --quick)")
    parser.add_argument("--png", default=os.path.join(BUILD_DIR, "throughput.png"), help="chart path")
    parser.add_argument("--crc-json", help="JSON output of the C++ CRC benchmark, for the CRC goals")
    parser.add_argument("--no-memory", action="store_true", help="skip the 256 MiB memory run")
    parser.add_argument("--only", nargs="+", metavar="SECTION", choices=SECTION_NAMES,
                        help=f"run only these sections ({', '.join(SECTION_NAMES)})")
    parser.add_argument("--memory-child", nargs=2, metavar=("PATH", "WHO"), help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.memory_child:
        from sections import memory
        memory.child(*args.memory_child)
        return

    import wexo_engine
    from chart import write_chart
    from corpora import corpora
    from glue import lz4_block
    from goals import print_goals
    from sections import codecs, command, crc, fresh, imports, memory, threads, throughput

    # In the order they run and report; the goals follow the same order.
    sections = [fresh, throughput, memory, imports, crc, threads, command, codecs]
    if args.only:
        sections = [s for s in sections if s.__name__.rsplit(".", 1)[-1] in args.only]

    print(f"wexo_engine from {wexo_engine.__file__}")
    print(f"Python {platform.python_version()}, {platform.machine()}, {os.cpu_count()} CPUs; "
          f"lz4 {lz4_block.__name__.split('.')[0]} liblz4 {__import__('lz4').library_version_string()}")
    inputs = corpora()
    print("inputs: " + ", ".join(f"{name} {size_label(len(c))}" for name, c in inputs))
    context = Context(wexo=wexo_engine, rounds=args.rounds or (3 if args.quick else 9),
                      target_ns=4_000_000 if args.quick else 20_000_000, quick=args.quick, options=args,
                      inputs=inputs)

    cells = {section: section.run(context) for section in sections}
    for section in sections:
        if hasattr(section, "report"):
            section.report(cells[section])
    note = "; ".join(section.goal_note(cells[section]) for section in sections if hasattr(section, "goal_note"))
    print_goals([goal for section in sections for goal in section.GOALS],
                [cell for section in sections for cell in cells[section]], note)
    if args.png and throughput in sections:
        write_chart(cells[throughput], args.png)


if __name__ == "__main__":
    main()

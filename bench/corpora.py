"""The inputs: three small contents, then large ones of different kinds."""
import os
import random
import sys
import sysconfig

from harness import MiB, REPO

CORPUS_SIZE = 16 * MiB
# Corpora timed for COMP_NONE only: they are there for the copy goal's 8 MiB,
# and LZ4 of them would only repeat the 16 MiB text's figures.
NONE_ONLY = {"text 8M"}


def types_of(corpus):
    return (0,) if corpus in NONE_ONLY else (0, 1, 2)


def stdlib_text(size):
    """The standard library's .py files, concatenated in path order, repeated to `size`."""
    root = sysconfig.get_paths()["stdlib"]
    parts, total = [], 0
    for directory, subdirs, files in os.walk(root):
        subdirs[:] = sorted(d for d in subdirs if d not in ("site-packages", "dist-packages", "__pycache__"))
        for name in sorted(files):
            if name.endswith(".py"):
                with open(os.path.join(directory, name), "rb") as f:
                    chunk = f.read()
                parts.append(chunk)
                total += len(chunk)
                if total >= size:
                    return b"".join(parts)[:size]
    text = b"".join(parts)
    return (text * (size // max(len(text), 1) + 1))[:size]


def corpora():
    """(name, content) pairs: the three small containers, then the large inputs."""
    # The binary is the file the example script round-trips by default; the
    # script imports the module, so it is imported once the module is on the path.
    sys.path.append(os.path.join(REPO, "examples"))
    import roundtrip

    text = stdlib_text(CORPUS_SIZE)
    with open(roundtrip.default_file(), "rb") as f:
        binary = f.read()
    return [
        ("abc", b"abc"),
        ("text 1K", text[:1024]),
        ("text 64K", text[:64 * 1024]),
        ("text 8M", text[:8 * MiB]),
        ("binary", binary),
        ("text", text),
        ("random", random.Random(0x5745584F).randbytes(CORPUS_SIZE)),
        ("zeros", bytes(CORPUS_SIZE)),
    ]

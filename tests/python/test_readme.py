"""The README's interactive examples and its table of errors, checked against the
module: what the README shows is what the module does."""
import doctest
import pathlib
import re
import sys

import pytest

from containers import footer
import wexo_engine as w

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def interactive_examples(text, *, without_interpreters=False):
    """The README with everything outside ```pycon blocks blanked, so that the
    doctest runs only those blocks and reports README line numbers; with
    `without_interpreters`, the block that uses concurrent.interpreters (3.14)
    is blanked too."""
    kept, block, inside = [], [], False
    for line in text.splitlines():
        if line.startswith("```"):
            if inside and without_interpreters and any("concurrent import interpreters" in b for b in block):
                block = [""] * len(block)
            kept.extend(block)
            block = []
            inside = line == "```pycon"
            kept.append("")
        else:
            (block if inside else kept).append(line if inside else "")
    return "\n".join(kept + block) + "\n"


# doctest captures the examples' output by replacing sys.stdout, which every thread shares.
# Before 3.14 the subinterpreters example is left out (test_module.py checks the
# same behaviour there with the interpreter's own subinterpreter modules).
@pytest.mark.thread_unsafe
def test_interactive_examples():
    text = interactive_examples(README.read_text(encoding="utf-8"),
                                without_interpreters=sys.version_info < (3, 14))
    test = doctest.DocTestParser().get_doctest(text, {}, "README.md", str(README), 0)
    assert len(test.examples) >= 15
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    runner.run(test, out=sys.stdout.write)
    assert runner.failures == 0, "README examples failed; the report is in the captured output"


ABC = b"abc" + footer(3, 3, 0x352441C2, 0)
# One call per row of the README's table of errors, made as that row says.
TABLE_CASES = {
    "TooSmallError": lambda: w.decode(b"abc"),
    "BadMagicError": lambda: w.decode(ABC[:-1] + b"A"),
    "SizeMismatchError": lambda: w.decode(b"x" + ABC),
    "CrcMismatchError": lambda: w.decode(b"abd" + ABC[3:]),
    "DecompressedSizeMismatchError": lambda: w.decode(b"abc" + footer(4, 3, 0x352441C2, 0)),
    "UnknownCompressionError": lambda: w.encode(b"abc", 7),
    "Lz4Error": lambda: w.decode(b"abc" + footer(3, 3, 0x352441C2, 1)),
}


def test_table_of_errors():
    text = README.read_text(encoding="utf-8")
    rows = re.findall(r"^\| `(\w+Error)` \| [^|]+ \| [^|]+ \| `(.+)` \|$", text, re.MULTILINE)
    assert [name for name, _ in rows] == list(TABLE_CASES)
    for name, message in rows:
        with pytest.raises(getattr(w, name)) as info:
            TABLE_CASES[name]()
        assert type(info.value) is getattr(w, name)
        assert info.value.args == (message,)

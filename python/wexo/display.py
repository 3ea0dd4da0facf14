"""File names as a person reads them: one line each, whatever bytes they hold.

On Linux a name may hold a newline or any other control character, and bytes
that are not UTF-8 at all, which Python carries as lone surrogates: printed as
they are, the first split a row or an error line in two, and the second stop
the program on a standard output that encodes strictly (a UTF-8 locale). Such
a name is shown in the shell's $'...' quoting, as ls shows it on a terminal,
so that it stays on its line and can be pasted back into a shell. Every other
name is shown as it is.
"""
from __future__ import annotations

_NAMED = {"\a": "\\a", "\b": "\\b", "\t": "\\t", "\n": "\\n", "\v": "\\v", "\f": "\\f", "\r": "\\r",
          "\x1b": "\\E", "\\": "\\\\", "'": "\\'"}


def shown(path: str) -> str:
    if path.isprintable() or not any(_needs_escape(c) for c in path):
        return path  # the common case: isprintable() is one pass in C
    return "$'" + "".join(_escaped(c) for c in path) + "'"


def _needs_escape(c: str) -> bool:
    o = ord(c)
    return o < 0x20 or 0x7F <= o <= 0x9F or 0xDC80 <= o <= 0xDCFF


def _escaped(c: str) -> str:
    named = _NAMED.get(c)
    if named is not None:
        return named
    o = ord(c)
    if 0xDC80 <= o <= 0xDCFF:
        return f"\\x{o - 0xDC00:02x}"  # a byte that is not UTF-8, given back as that byte
    if o < 0x20 or o == 0x7F:
        return f"\\x{o:02x}"
    if 0x80 <= o <= 0x9F:
        return f"\\u{o:04x}"  # a C1 control character: two bytes in UTF-8, so not \x
    return c

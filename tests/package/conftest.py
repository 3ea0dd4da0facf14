"""Tests of the pure-Python `wexo` package, run against an installed wheel."""

#!/usr/bin/env python3
"""Adds up the tests that every runner reported in the step logs of dev/test.

    count_tests.py LOG...

Prints one line, "N passed, N failed" (", N skipped" when any were), over the
runners it recognises in each log: pytest's closing summary, ctest's "tests
passed, N tests failed out of M", GoogleTest's own totals where no ctest line
wraps them (the binaries run directly under qemu), and the allocation sweep's
and the leak check's "NAME: N passed, N failed". Needs only Python 3: it runs
on the host, after the steps.
"""
import re
import sys

PYTEST = re.compile(r"^=*\s*((?:\d+ [a-z]+(?:, )?)+) in [\d.]+s")
PYTEST_PART = re.compile(r"(\d+) ([a-z]+)")
CTEST = re.compile(r"tests passed, (\d+) tests? failed out of (\d+)")
GTEST = re.compile(r"^\[  (PASSED|FAILED|SKIPPED) +\] (\d+) tests?[,.]")
OWN = re.compile(r"^(?:allocation-failure sweep|check_leaks): (\d+) passed, (\d+) failed$")


def count(text):
    totals = {"passed": 0, "failed": 0, "skipped": 0}
    has_ctest = CTEST.search(text) is not None
    for line in text.splitlines():
        line = line.strip()
        if m := PYTEST.match(line):
            for number, word in PYTEST_PART.findall(m.group(1)):
                key = {"error": "failed", "errors": "failed", "xfailed": "passed", "xpassed": "failed"}.get(word, word)
                if key in totals:
                    totals[key] += int(number)
        elif m := CTEST.search(line):
            failed, total = int(m.group(1)), int(m.group(2))
            totals["passed"] += total - failed
            totals["failed"] += failed
        elif not has_ctest and (m := GTEST.match(line)):
            totals[m.group(1).lower()] += int(m.group(2))
        elif m := OWN.match(line):
            totals["passed"] += int(m.group(1))
            totals["failed"] += int(m.group(2))
    return totals


def main():
    totals = {"passed": 0, "failed": 0, "skipped": 0}
    for path in sys.argv[1:]:
        try:
            with open(path, errors="replace") as log:
                for key, value in count(log.read()).items():
                    totals[key] += value
        except FileNotFoundError:
            pass
    line = f"{totals['passed']} passed, {totals['failed']} failed"
    if totals["skipped"]:
        line += f", {totals['skipped']} skipped"
    print(line)


if __name__ == "__main__":
    main()

"""Checks and skips for the test scripts CTest runs one per process.

A check that fails is printed at once and the script goes on, so that one run
shows every fault; `finish` gives the script's exit status. A test that
cannot run exits 77, which the tests' SKIP_RETURN_CODE makes CTest show as
skipped, never as passed, and says so where it cannot be missed.
"""

import sys

SKIP = 77

failures = []


def check(condition, message):
    """Records message as a failure unless condition holds; returns condition."""
    if not condition:
        failures.append(message)
        print(f"FAIL: {message}", flush=True)
    return condition


def skip(test, reason):
    """Ends the script as skipped: `test` did not run, because of reason."""
    print("*" * 72)
    print(f"SKIPPED, NOT PASSED: {test} did not run: {reason}")
    print("*" * 72, flush=True)
    sys.exit(SKIP)


def finish(passed="all checks passed"):
    """The exit status after the checks: 1 with a count of the failures, else 0."""
    if failures:
        print(f"{len(failures)} check(s) failed")
        return 1
    print(passed)
    return 0

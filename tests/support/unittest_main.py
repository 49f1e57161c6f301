"""Runs a test script's unittest cases and names those that skipped themselves as GoogleTest
names its own ("[  SKIPPED ] Class.test_name"), so that the test command lists both kinds in
its summary of skipped cases.

usage, at the end of a test script: sys.exit(unittest_main.run())
"""
import sys
import unittest


def case_name(test):
    """Class.method of a case, or of the case a subtest belongs to; a set-up's own description
    (a skip in setUpClass) as unittest gives it."""
    case = getattr(test, "test_case", test)
    method = getattr(case, "_testMethodName", None)
    return "%s.%s" % (type(case).__name__, method) if method else str(case)


def run(verbosity=1):
    """Runs the cases of __main__; returns the exit status, 0 when every case passed."""
    result = unittest.main(module="__main__", verbosity=verbosity, exit=False).result
    for name in sorted({case_name(test) for test, _ in result.skipped}):
        print("[  SKIPPED ] " + name, file=sys.stderr)
    return 0 if result.wasSuccessful() else 1

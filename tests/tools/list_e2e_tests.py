"""Prints the end-to-end tests that unittest's own loader finds in a folder,
one id (MODULE.CLASS.METHOD) a line, each once and in the loader's order.

A test module that cannot be imported is printed as its bare module name, so
that it is registered as a test of its own and fails with the import error
instead of silently registering nothing.

Usage: list_e2e_tests.py FOLDER
"""

import sys
import unittest


def leaves(suite):
    for test in suite:
        if isinstance(test, unittest.TestSuite):
            yield from leaves(test)
        else:
            yield test


def main(folder):
    sys.path.insert(0, folder)
    loader = unittest.TestLoader()
    suite = loader.discover(folder, pattern="test_*.py", top_level_dir=folder)
    seen = set()
    for test in leaves(suite):
        if isinstance(test, unittest.loader._FailedTest):
            # Its method is named after the module that failed to load.
            name = test._testMethodName
        else:
            name = test.id()
        if name not in seen:
            seen.add(name)
            print(name)
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__.strip().splitlines()[-1])
    sys.exit(main(sys.argv[1]))

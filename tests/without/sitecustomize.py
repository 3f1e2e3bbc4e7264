"""Blocks the packages named in QUORVAL_TEST_WITHOUT (comma-separated) in
every interpreter that starts with this folder on PYTHONPATH, as the suite
does without them, before anything else runs:

    QUORVAL_TEST_WITHOUT=numpy PYTHONPATH=$PWD/tests/without python -m pytest tests

A blocked package stands as None in sys.modules, so that importing it, or
anything from it, raises ModuleNotFoundError as a missing one does. The
setting reaches the children the tests start (they inherit the environment),
which therefore run without the package too, as on an install that lacks it."""
import os
import sys

for _name in os.environ.get("QUORVAL_TEST_WITHOUT", "").split(","):
    if _name.strip():
        sys.modules[_name.strip()] = None
del _name

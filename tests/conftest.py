"""Fixtures shared by the test folders."""
import os
import subprocess
import sys
import textwrap

import pytest


def _raised(fn):
    try:
        fn()
    except Exception as exc:  # noqa: BLE001 - any error is what is compared
        return type(exc), str(exc)
    raise AssertionError("the call raised nothing")


@pytest.fixture(scope="session")
def raised():
    """raised(fn): the type and message of the error that fn() raises, so that
    a module's error can be compared whole with the one numpy or the host
    raises for the same input."""
    return _raised


@pytest.fixture(scope="session")
def run_python():
    """Run source text in a fresh interpreter that finds this quorval package.

    The child keeps the whole environment (a sanitizer run preloads its
    runtime there). Returns the CompletedProcess (text mode)."""
    import quorval

    root = os.path.dirname(os.path.dirname(os.path.abspath(quorval.__file__)))
    env = dict(os.environ)
    env["PYTHONPATH"] = root + os.pathsep + env.get("PYTHONPATH", "")

    def run(code, timeout=120):
        return subprocess.run(
            [sys.executable, "-c", textwrap.dedent(code)],
            capture_output=True,
            text=True,
            env=env,
            timeout=timeout,
        )

    return run

"""Fixtures shared by the test folders."""
import os
import subprocess
import sys
import textwrap

import pytest


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "slow: a long run (fuzzing, big inputs); deselect with -m 'not slow'"
    )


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


# Children run slower under the sanitizers (every allocation is checked).
_SLOWDOWN = 4 if os.environ.get("QUORVAL_SANITIZER") else 1


@pytest.fixture(scope="session")
def run_python():
    """run_python(code, *flags, timeout=120, input=None, env=None): run source
    text (dedented) in a fresh interpreter that finds this quorval package,
    with interpreter flags such as "-X", "faulthandler" before it.

    The child keeps the whole environment (a sanitizer run preloads its
    runtime there), plus the variables in `env`; `input` is its standard
    input (text). A child still running after `timeout` seconds (longer
    under the sanitizers) is killed and the test fails with
    subprocess.TimeoutExpired: a hang never stalls the suite. Returns the
    CompletedProcess (text mode); the caller checks its return code."""
    import quorval

    root = os.path.dirname(os.path.dirname(os.path.abspath(quorval.__file__)))
    base = dict(os.environ)
    base["PYTHONPATH"] = root + os.pathsep + base.get("PYTHONPATH", "")

    def run(code, *flags, timeout=120, input=None, env=None):
        return subprocess.run(
            [sys.executable, *flags, "-c", textwrap.dedent(code)],
            capture_output=True,
            text=True,
            input=input,
            env={**base, **(env or {})},
            timeout=timeout * _SLOWDOWN,
        )

    return run

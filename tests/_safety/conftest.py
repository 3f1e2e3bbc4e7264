"""Shared fixtures for the safety gate tests."""

import importlib
import os
import subprocess
import sys
import textwrap

import pytest


@pytest.fixture(scope="session")
def safety():
    return importlib.import_module("quorval._safety")


@pytest.fixture
def gate(safety):
    """The module, for tests that call the whole gate."""
    return safety


@pytest.fixture(scope="session")
def run_python():
    """Run source text in a fresh interpreter that finds this quorval package.

    Returns the CompletedProcess (text mode)."""
    import quorval

    root = os.path.dirname(os.path.dirname(os.path.abspath(quorval.__file__)))
    env = dict(os.environ)
    env["PYTHONPATH"] = root + os.pathsep + env.get("PYTHONPATH", "")

    def run(code):
        return subprocess.run(
            [sys.executable, "-c", textwrap.dedent(code)],
            capture_output=True,
            text=True,
            env=env,
            timeout=120,
        )

    return run

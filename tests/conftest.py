"""Fixtures shared by every test folder."""

import os
import subprocess
import sys
import textwrap

import pytest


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


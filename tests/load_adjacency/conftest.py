"""Shared fixtures for the graph module tests."""
import os
import subprocess
import sys
import textwrap

import pytest

import quorval.load_adjacency as la


@pytest.fixture
def write(tmp_path):
    """write(content, name="graph") -> path (str) of a file holding content (bytes or UTF-8 text)."""
    def make(content, name="graph"):
        path = tmp_path / name
        path.write_bytes(content if isinstance(content, bytes) else content.encode("utf-8"))
        return str(path)
    return make


@pytest.fixture
def no_temp_left(tmp_path, monkeypatch):
    """Points the host's temporary folder at an empty folder; returns a function listing what is left in it."""
    import tempfile

    folder = tmp_path / "tmp"
    folder.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(folder))
    return lambda: sorted(p.name for p in folder.iterdir())


@pytest.fixture(scope="session")
def run_python():
    """Run source text in a fresh interpreter that finds this quorval package."""
    root = os.path.dirname(os.path.dirname(os.path.abspath(la.__file__)))
    env = dict(os.environ)
    env["PYTHONPATH"] = root + os.pathsep + env.get("PYTHONPATH", "")

    def run(code):
        return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                              env=env, timeout=120)

    return run

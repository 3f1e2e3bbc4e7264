"""Shared fixtures and helpers for the graph module tests."""
import pytest


def graph_parts(result):
    """A graph record as its n, nnbs and nbs, which compare by value;
    anything else as it is. Children use it too: inspect.getsource."""
    from quorval.load_adjacency import VeskGraph

    return (result.n, result.nnbs, result.nbs) if isinstance(result, VeskGraph) else result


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

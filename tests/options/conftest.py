"""The fake package tree both test files locate the engine programs in."""
import pytest

import quorval.enginerun as enginerun
import quorval.options as options


@pytest.fixture
def root(tmp_path, monkeypatch):
    """A fake package directory, with no override set and an empty store."""
    for name in ("VESK_BIN", "TESSOR_BIN", "VESK_REMOTE_BIN"):
        monkeypatch.delenv(name, raising=False)
    pkg = tmp_path / "pkg"
    pkg.mkdir()
    monkeypatch.setattr(enginerun, "_package_root", lambda: str(pkg))
    options._VESK_OPTIONS.clear()
    yield pkg
    options._VESK_OPTIONS.clear()

"""quorval._hostcheck exists only to test the toolkit: it is built when the
build turns QUORVAL_TESTING on (scripts/test.sh, CI and in-place developer
builds) and is absent from a user's own install. There this conftest stands
in for every test file of the folder: none is imported, and each reports one
skip, however the folder or its files are named on the command line.
scripts/test.sh sets QUORVAL_REQUIRE_HOSTCHECK=1 (except for a user's plain
install, DEPS=none): there a missing module is a broken test build, so the
run fails instead of skipping."""
import importlib
import os

import pytest

try:
    importlib.import_module("quorval._hostcheck")
    MISSING = False
except ModuleNotFoundError as exc:
    # Only the module's own absence skips; an import error raised while it
    # loads is a fault and surfaces.
    if exc.name != "quorval._hostcheck" or os.environ.get("QUORVAL_REQUIRE_HOSTCHECK") == "1":
        raise
    MISSING = True


class _Skipped(pytest.Item):
    def runtest(self):
        pytest.skip("quorval._hostcheck is built only for test runs")


class _NotImported(pytest.File):
    def collect(self):
        yield _Skipped.from_parent(self, name="toolkit tests")


def pytest_pycollect_makemodule(module_path, parent):
    if MISSING:
        return _NotImported.from_parent(parent, path=module_path)
    return None

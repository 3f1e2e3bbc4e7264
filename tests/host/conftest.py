"""quorval._hostcheck exists only to test the toolkit: it is built when the
build turns QUORVAL_TESTING on (scripts/test.sh, CI and in-place developer
builds) and is absent from a user's own install, where the tests that use it
skip. scripts/test.sh sets QUORVAL_REQUIRE_HOSTCHECK=1: there a missing module
is a broken test build, so the run stops here instead of skipping."""
import importlib
import os

if os.environ.get("QUORVAL_REQUIRE_HOSTCHECK") == "1":
    importlib.import_module("quorval._hostcheck")

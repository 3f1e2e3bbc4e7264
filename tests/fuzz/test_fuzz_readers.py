"""A short seeded run of the reader fuzzer (scripts/fuzz.py): every file
reader is fed damaged, random and special files in child processes under an
address-space limit, and each input must end in the reference outcome."""
import pathlib
import subprocess
import sys

import pytest

pytestmark = pytest.mark.slow

FUZZ = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "fuzz.py"


@pytest.mark.needs("numpy", "scipy")
@pytest.mark.skipif(not FUZZ.exists(), reason="needs the source tree's scripts/fuzz.py")
def test_a_short_seeded_run_is_clean(child_env):
    r = subprocess.run([sys.executable, str(FUZZ), "--count", "6000", "--batch", "1500", "--jobs", "2",
                        "--seed", "2024"], capture_output=True, text=True, env=child_env(), timeout=600)
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.splitlines()[-1] == "fuzz: clean"

"""A short seeded run of the reader fuzzer (scripts/fuzz.py): every file
reader is fed damaged, random and special files in child processes under an
address-space limit, and each input must end in the reference outcome; the
gate's inputs each run in a process of their own, and a crash or hang of
one is a fault unless numpy's own road of the same value dies too."""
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


# A batch of gate inputs run by the fuzzer with a stand-in for the gate's
# call that crashes or hangs under the run's hooks (not in the warm-up before
# them), and where asked a stand-in for numpy's road that crashes once the
# value's change is under way. The crash is an abort: a sanitizer runtime
# takes a segmentation fault over and reports it, an abort it lets be.
STAND_IN = r"""
import gc, importlib.util, os, signal, sys, time

spec = importlib.util.spec_from_file_location("fuzz", sys.argv[1])
fuzz = importlib.util.module_from_spec(spec)
sys.modules["fuzz"] = fuzz
spec.loader.exec_module(fuzz)


def crashes(args, kwargs):
    if gc.callbacks:
        os.kill(os.getpid(), signal.SIGABRT)


def hangs(args, kwargs):
    if gc.callbacks:
        time.sleep(600)


gate = next(r for r in fuzz.READERS if r.name == "gate")
gate.module, gate.function = "__main__", sys.argv[2]
if sys.argv[3] == "dies":
    changed = []
    fire = fuzz.Events.fire

    def firing(self):
        changed.append(True)
        fire(self)

    fuzz.Events.fire = firing
    for name, step in list(fuzz.NUMPY_STEPS.items()):
        def dying(np, x, step=step):
            if changed:
                os.kill(os.getpid(), signal.SIGABRT)
            return step(np, x)

        fuzz.NUMPY_STEPS[name] = dying
sys.exit(fuzz.main(["--child", "--reader", "gate", "--seed", "7", "--start", "0", "--stop", "2",
                    "--input-timeout", "1"]))
"""


def faulted(index, how):
    alone = "%s %s --child --reader gate --seed 7 --budget 512 --input-timeout 1 --start %d --stop %d" % (
        sys.executable, FUZZ, index, index + 1)
    return "FAIL gate:%d %s where numpy's own road of the value lived however the change landed; " \
           "run it alone with: %s\n" % (index, how, alone)


@pytest.mark.needs("numpy", "scipy")
@pytest.mark.skipif(not FUZZ.exists(), reason="needs the source tree's scripts/fuzz.py")
@pytest.mark.parametrize("gate, numpy_road, expected", [
    ("crashes", "lives", "> 0\n" + faulted(0, "ended with status -6") + "> 1\n" + faulted(1, "ended with status -6")
     + "COUNT gate died 2\nDONE\n"),
    ("hangs", "lives", "> 0\n" + faulted(0, "hung (stopped after 1 s)") + "> 1\n"
     + faulted(1, "hung (stopped after 1 s)") + "COUNT gate died 2\nDONE\n"),
    ("crashes", "dies", "> 0\n> 1\nCOUNT gate numpy died too 2\nDONE\n"),
    ("hangs", "dies", "> 0\n> 1\nCOUNT gate numpy died too 2\nDONE\n"),
])
def test_a_gate_crash_or_hang_is_a_fault_only_where_numpys_own_road_lives(child_env, gate, numpy_road, expected):
    env = child_env()
    env.pop("PYTHONFAULTHANDLER", None)  # the crashed process's standard error stays empty
    r = subprocess.run([sys.executable, "-c", STAND_IN, str(FUZZ), gate, numpy_road], capture_output=True,
                       text=True, env=env, timeout=300)
    assert (r.returncode, r.stdout) == (0, expected), r.stderr

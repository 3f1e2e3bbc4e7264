"""Every case keeps its name from one run to the next, so that a failing case
can be run again by the name pytest printed for it."""
import os
import subprocess
import sys
import time

import pytest

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


@pytest.mark.slow
def test_two_collections_of_the_suite_name_the_same_cases(child_env):
    # Two interpreters with another hash seed each (the order of a set of
    # texts), other object addresses and another state of every unseeded
    # random source. The second starts a little over a second after the
    # first, so that a name carrying the clock's second (a gzip header's
    # time, say) differs as well; the two still run side by side.
    def collect(seed):
        return subprocess.Popen(
            [sys.executable, "-m", "pytest", "--collect-only", "-q", "-p", "no:cacheprovider", TESTS],
            cwd=os.path.dirname(TESTS),
            env=child_env(PYTHONHASHSEED=str(seed)),
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )

    children = [collect(1)]
    try:
        time.sleep(1.2)
        children.append(collect(2))
        # A few seconds each; the limit only keeps a hang from stalling the suite.
        outputs = [child.communicate(timeout=600) for child in children]
    finally:
        for child in children:
            if child.poll() is None:
                child.kill()
                child.communicate()
    runs = []
    for child, (out, err) in zip(children, outputs):
        assert child.returncode == 0, out[-3000:] + err[-3000:]
        runs.append([line for line in out.splitlines() if "::" in line])
    a, b = runs
    assert len(a) == len(b)
    assert [(x, y) for x, y in zip(a, b) if x != y] == []

"""A daemon thread in the gate while the interpreter ends, the gate running
the caller's own Python code (the __float__ of a user's numbers, given as a
list or an array of objects) when the host ends the thread: the process must
end as the main thread ends it (return code 0, nothing on standard error),
as it does for numpy's own conversion of the same values."""
import pytest

pytest.importorskip("numpy")

SETUP = """
import numpy as np
from quorval import _safety as S


class Number:
    def __init__(self, v):
        self.v = v

    def __float__(self):
        total = 0.0
        for k in range(20):  # a little Python work, where the thread gives the lock up
            total += k
        return self.v + 0.0 * total


n = 2000
numbers = [Number(0.5 + i) for i in range(n)]
objects = np.empty(n, dtype=object)
objects[:] = numbers
CALLS = {
    "offset list": {"family": "gaussian", "model": {"response": "y"}, "data": {"y": [1.0] * n}, "offset": numbers},
    "offset array": {"family": "gaussian", "model": {"response": "y"}, "data": {"y": [1.0] * n}, "offset": objects},
    "response list": {"family": "gaussian", "model": {"response": "y"}, "data": {"y": numbers}},
    "response array": {"family": "gaussian", "model": {"response": "y"}, "data": {"y": objects}},
}
"""


@pytest.mark.parametrize("case", ["offset list", "offset array", "response list", "response array"])
def test_a_daemon_thread_in_the_gate_running_the_callers_code_lets_the_process_end(daemon_exit, case):
    setup = SETUP + "kwargs = CALLS[%r]\nS.capture_user_call((), kwargs)\n" % case
    assert daemon_exit(setup, "S.capture_user_call((), kwargs)") == [(0, "")] * 3

"""A daemon thread scaling a precision matrix while the interpreter ends:
the dense work on a large matrix runs without the interpreter lock, where
the host ends the thread as it asks for the lock back. The process must end
as the main thread ends it (return code 0, nothing on standard error)."""
import pytest

pytest.importorskip("numpy")

# The path graph's precision matrix with a small diagonal load, 200 x 200:
# its blocks are large enough to be worked on without the lock.
SETUP = """
import numpy as np
import quorval.varnorm as vn
n = 200
Q = np.diag(np.full(n, 2.01)) - np.diag(np.ones(n - 1), 1) - np.diag(np.ones(n - 1), -1)
"""


@pytest.mark.parametrize("call", ["vn.varnorm(Q)", "vn.varnorm_internal(Q)"])
def test_a_daemon_thread_scaling_a_matrix_lets_the_process_end(daemon_exit, call):
    assert daemon_exit(SETUP, call) == [(0, "")] * 3

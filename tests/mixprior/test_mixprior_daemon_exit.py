"""A daemon thread in a BYM scaling or log-determinant while the interpreter
ends: the dense work on a large matrix runs without the interpreter lock,
where the host ends the thread as it asks for the lock back. The process
must end as the main thread ends it (return code 0, nothing on standard
error)."""
import pytest

pytest.importorskip("numpy")

# The Laplacian of a path of 200 nodes: blocks large enough to be worked on
# without the lock.
SETUP = """
import numpy as np
import quorval.mixprior as mp
n = 200
W = np.eye(n, k=1) + np.eye(n, k=-1)
L = np.diag(W.sum(axis=1)) - W
"""


@pytest.mark.parametrize("call", ["mp.varnorm_bym_internal(L)", "mp.sparse_det_bym(L)"])
def test_a_daemon_thread_in_a_matrix_call_lets_the_process_end(daemon_exit, call):
    assert daemon_exit(SETUP, call) == [(0, "")] * 3

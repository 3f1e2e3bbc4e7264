"""A daemon thread computing a covariance matrix while the interpreter ends:
the dense work runs without the interpreter lock, and the host ends the
thread as it asks for the lock back. The process must end as the main
thread ends it (return code 0, nothing on standard error)."""
import pytest

from tests.conftest import PATH_PRECISION

pytest.importorskip("numpy")

SETUP = PATH_PRECISION + """
import quorval.covmat as cm
constr = {"A": np.ones((1, n)), "e": np.zeros(1)}
"""


@pytest.mark.parametrize("call", ["cm.covmat(Q)", "cm.covmat(Q, constr)"], ids=["free", "constrained"])
def test_a_daemon_thread_computing_a_covariance_lets_the_process_end(daemon_exit, call):
    assert daemon_exit(SETUP, call) == [(0, "")] * 3

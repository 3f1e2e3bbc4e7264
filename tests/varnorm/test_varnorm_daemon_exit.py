"""A daemon thread scaling a precision matrix while the interpreter ends:
the dense work on a large matrix runs without the interpreter lock, where
the host ends the thread as it asks for the lock back. The process must end
as the main thread ends it (return code 0, nothing on standard error)."""
import pytest

from tests.conftest import PATH_PRECISION

pytest.importorskip("numpy")

SETUP = PATH_PRECISION + "import quorval.varnorm as vn\n"


@pytest.mark.parametrize("call", ["vn.varnorm(Q)", "vn.varnorm_internal(Q)"])
def test_a_daemon_thread_scaling_a_matrix_lets_the_process_end(daemon_exit, call):
    assert daemon_exit(SETUP, call) == [(0, "")] * 3

"""A daemon thread writing or reading a sparse-matrix file while the
interpreter ends: the indices are converted and the file is read and
written without the interpreter lock, where the host ends the thread as it
asks for the lock back. The process must end as the main thread ends it
(return code 0, nothing on standard error)."""
import pytest

pytest.importorskip("numpy")
pytest.importorskip("scipy")  # quorval.tripfile needs it

SETUP = """
import scipy.sparse as sp
import quorval.tripfile as tf
A = sp.random(2000, 2000, density=0.05, format="coo", random_state=1)
import os
path = {path!r} + "." + str(os.getpid())  # one file per child: they run at once
tf.vesk_tripfile_write(A, path)
"""


@pytest.mark.parametrize("call", ["tf.vesk_tripfile_write(A, path)", "tf.vesk_tripfile_read(path)"],
                         ids=["write", "read"])
def test_a_daemon_thread_in_a_file_call_lets_the_process_end(daemon_exit, tmp_path, call):
    setup = SETUP.format(path=str(tmp_path / "A.bin"))
    assert daemon_exit(setup, call) == [(0, "")] * 3

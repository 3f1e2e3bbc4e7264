"""Reading the binary sparse-matrix file from a stream (a pipe, a device):
sections longer than the reader's growth step, truncation anywhere, and
memory that follows the bytes received rather than the count announced."""
import os
import struct
import subprocess
import sys
import threading

import pytest

np = pytest.importorskip("numpy")
pytest.importorskip("scipy")  # quorval.tripfile needs it

import quorval.tripfile as tf

PAYLOAD_ERROR = "Unexpected end of file reading sparse matrix payload."
STEP = 1 << 24  # bytes by which the reader grows a result array


def file_bytes(nrow, ncol, rows, cols, values):
    return struct.pack("=3i", nrow, ncol, len(rows)) + rows.astype("=i4").tobytes() + \
        cols.astype("=i4").tobytes() + values.astype("=f8").tobytes()


def read_through_fifo(tmp_path, content):
    fifo = str(tmp_path / "stream")
    os.mkfifo(fifo)

    def feed():
        try:
            with open(fifo, "wb") as w:
                w.write(content)
        except BrokenPipeError:
            pass

    t = threading.Thread(target=feed, daemon=True)
    t.start()
    try:
        return tf.vesk_tripfile_read(fifo)
    finally:
        t.join(30)


# Each index section spans two growth steps, the value section three.
N = STEP // 4 + 12345
RNG = np.random.default_rng(16)
ROWS = RNG.integers(1, 501, N).astype(np.int32)
COLS = RNG.integers(1, 301, N).astype(np.int32)
VALUES = RNG.standard_normal(N)
CONTENT = file_bytes(500, 300, ROWS, COLS, VALUES)


def test_sections_longer_than_a_step_arrive_whole(tmp_path):
    M = read_through_fifo(tmp_path, CONTENT)
    assert M.shape == (500, 300) and M.row.dtype == np.int32 and M.data.dtype == np.float64
    np.testing.assert_array_equal(M.row, ROWS - 1)
    np.testing.assert_array_equal(M.col, COLS - 1)
    assert M.data.view(np.uint64).tolist() == VALUES.view(np.uint64).tolist()


@pytest.mark.parametrize("cut", [
    12 + STEP - 4,            # inside the first step of the rows
    12 + STEP + 4,            # just into the second step of the rows
    12 + 4 * N + 3,           # inside the first column index
    12 + 8 * N + STEP * 2,    # inside the third step of the values
    len(CONTENT) - 1,         # one byte short
])
def test_a_stream_ending_anywhere_is_the_payload_error(tmp_path, cut):
    with pytest.raises(OSError) as e:
        read_through_fifo(tmp_path, CONTENT[:cut])
    assert type(e.value) is OSError and str(e.value) == PAYLOAD_ERROR


PEAK = r"""
import sys
import quorval.tripfile as tf

def status(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024

before = status("VmRSS")
try:
    M = tf.vesk_tripfile_read("/dev/stdin")
    outcome = "read %d" % M.nnz
except OSError as e:
    outcome = str(e)
print(outcome)
print(status("VmHWM") - before)
"""


@pytest.mark.skipif(bool(os.environ.get("QUORVAL_SANITIZER")),
                    reason="the sanitizer's allocator copies on every realloc and keeps freed memory in "
                           "quarantine, so resident memory no longer follows what the reader keeps")
@pytest.mark.parametrize("announced, outcome", [
    (None, "read 8388608"),            # the whole matrix arrives
    (2**31 - 1, PAYLOAD_ERROR),        # a header announcing far more than arrives
])
def test_memory_follows_the_bytes_received(child_env, announced, outcome):
    # 128 MiB of payload (8 Mi entries at (1, 1)) through a pipe; the child's
    # peak resident memory may grow by the data and a little more, never by
    # a second copy of it.
    n = 1 << 23
    child = subprocess.Popen([sys.executable, "-c", PEAK], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, env=child_env(OPENBLAS_NUM_THREADS="1"))
    chunk = 1 << 20
    # A child that stops reading would block the writes below for ever: it is
    # killed after a while, which ends them with a broken pipe and fails the test.
    watchdog = threading.Timer(300, child.kill)
    watchdog.start()
    try:
        child.stdin.write(struct.pack("=3i", 1, 1, n if announced is None else announced))
        ones = np.ones(chunk // 4, dtype="=i4").tobytes()
        for _ in range(2 * n * 4 // chunk):
            child.stdin.write(ones)
        zeros = bytes(chunk)
        for _ in range(n * 8 // chunk):
            child.stdin.write(zeros)
        child.stdin.close()
    except BrokenPipeError:
        pass
    out, err = child.stdout.read(), child.stderr.read()
    status = child.wait(120)
    watchdog.cancel()
    assert status == 0, err
    got, growth = out.decode().splitlines()
    assert got == outcome
    assert int(growth) < 16 * n + 3 * STEP

"""The sparse-matrix helpers against hostile objects: conversions that change
between calls, arrays whose shape lies, lists whose length changes or fails,
and replaced module attributes that hand back the wrong kind or size. Each
call must end in a clean exception or in the result that the plain Python
formulation of the same steps gives for the same objects."""
import os
import types

import pytest

from tests.conftest import result_or_error

np = pytest.importorskip("numpy")
pytest.importorskip("scipy")  # quorval.tripfile needs it
import scipy.sparse as sp

import quorval.tripfile as tf


# ---------------------------------------------------------------- plain Python formulations


def ref_to_coo(A, np_=np, sp_=sp):
    if sp_.issparse(A):
        M = A.tocoo(copy=False)
        return M.astype(np.float64) if M.dtype != np.float64 else M
    arr = np_.asarray(A, dtype=np.float64)
    if arr.ndim != 2:
        raise ValueError(f"Expected a 2-D array; got shape {arr.shape}.")
    return sp_.coo_matrix(arr)


def ref_as_sparse(A, unique=True, na_rm=False, zeros_rm=False, np_=np, sp_=sp, to_coo=None):
    M = (to_coo or (lambda a: ref_to_coo(a, np_, sp_)))(A)
    if na_rm and len(M.data) > 0:
        mask = np_.isnan(M.data)
        if mask.any():
            M.data[mask] = 0.0
    if unique:
        M.sum_duplicates()
    if zeros_rm and len(M.data) > 0:
        keep = M.data != 0.0
        if not keep.all():
            M = sp_.coo_matrix((M.data[keep], (M.row[keep], M.col[keep])), shape=M.shape)
    if not isinstance(M, sp_.coo_matrix):
        M = M.tocoo()
    if M.dtype != np_.float64:
        M = M.astype(np_.float64)
    return M


def ref_sparse_get(A, row=None, col=None, np_=np):
    if not isinstance(A, sp.coo_matrix):
        raise TypeError("Matrix is not of type 'coo_matrix'; please convert it with vesk_as_dgTMatrix().")
    nrow, ncol = A.shape
    if row is not None:
        if not 1 <= row <= nrow:
            raise IndexError("Row out of range: " + str(row))
        sel = np_.flatnonzero(A.row == row - 1)
        return {"i": np_.full(sel.size, row, dtype=int), "j": A.col[sel] + 1, "values": A.data[sel]}
    if not 1 <= col <= ncol:
        raise IndexError("Column out of range: " + str(col))
    sel = np_.flatnonzero(A.col == col - 1)
    return {"i": A.row[sel] + 1, "j": np_.full(sel.size, col, dtype=int), "values": A.data[sel]}


def ref_tripfile_bytes(M):
    rows = (M.row.astype(np.int64) + 1).astype(np.int32)
    cols = (M.col.astype(np.int64) + 1).astype(np.int32)
    data = M.data.astype(np.float64, copy=False)
    header = np.array([M.shape[0], M.shape[1], M.nnz], dtype=np.int32)
    return header.tobytes() + rows.tobytes() + cols.tobytes() + data.tobytes()


def is_error(result):
    return isinstance(result, tuple) and isinstance(result[0], type) and issubclass(result[0], BaseException)


def matrix_parts(r):
    """A result in a form that compares by value: a matrix's parts, a dict's arrays."""
    if sp.issparse(r):
        return (type(r), tuple(r.shape), r.row.tolist(), r.col.tolist(), r.data.tobytes())
    if isinstance(r, dict):
        return {k: (np.asarray(v).dtype.str, np.asarray(v).tolist()) for k, v in r.items()}
    return r


# ---------------------------------------------------------------- hostile objects


CHANGING = [lambda h: h.Changing(2, 400), lambda h: h.Changing(400, 2), lambda h: h.Changing(3, 0)]


@pytest.mark.parametrize("make", CHANGING, ids=["growing", "shrinking", "emptying"])
def test_a_conversion_that_changes_between_calls_is_made_once(tmp_path, hostile, make):
    want = result_or_error(lambda: ref_as_sparse(make(hostile)), matrix_parts)
    assert result_or_error(lambda: tf.vesk_as_sparse(make(hostile)), matrix_parts) == want
    assert result_or_error(lambda: tf.vesk_sparse_check(make(hostile)), matrix_parts) == want
    assert result_or_error(lambda: tf.vesk_sparse_dim(make(hostile)), matrix_parts) == want[1]
    path = str(tmp_path / "m.dat")
    tf.vesk_tripfile_write(make(hostile), path)
    with open(path, "rb") as f:
        assert f.read() == ref_tripfile_bytes(ref_as_sparse(make(hostile)))


@pytest.mark.parametrize("true_shape, told", [
    ((4, 4), (4000, 4000)),
    ((4, 4), (2, 2)),
    ((2, 3), (3,)),
    ((3, 3), (3, 3, 3)),
    ((0, 0), (2, 2)),
])
@pytest.mark.parametrize("fn", ["_to_coo", "vesk_as_sparse", "vesk_sparse_dim"])
def test_an_array_whose_shape_lies(monkeypatch, hostile, true_shape, told, fn):
    base = np.arange(np.prod(true_shape), dtype=float).reshape(true_shape) % 3
    fake_np = hostile.With(np, asarray=np.asanyarray)
    ref = ref_to_coo if fn == "_to_coo" else ref_as_sparse
    want = result_or_error(lambda: ref(hostile.lying(base, told), np_=fake_np), matrix_parts)
    if fn == "vesk_sparse_dim" and not is_error(want):
        want = want[1]
    monkeypatch.setattr(tf, "np", fake_np)
    assert result_or_error(lambda: getattr(tf, fn)(hostile.lying(base, told)), matrix_parts) == want


@pytest.mark.parametrize("told", [(4000, 4000), (1, 1), (2, 2), (3, 3, 3), "ab", ()])
@pytest.mark.parametrize("kwargs", [{"row": 2}, {"col": 2}, {"row": 1000}])
def test_a_coordinate_matrix_whose_shape_lies(told, kwargs):
    def make():
        M = sp.coo_matrix(([1.0, 2.0, 3.0], ([0, 1, 1], [1, 0, 1])), shape=(2, 2))
        M.__class__ = type("LyingCoo", (sp.coo_matrix,), {"shape": property(lambda self: told)})
        return M
    want = result_or_error(lambda: ref_sparse_get(make(), **kwargs), matrix_parts)
    assert result_or_error(lambda: tf.vesk_sparse_get(make(), **kwargs), matrix_parts) == want


@pytest.mark.parametrize("kind", ["LenRaising", "LenEmptyFirst"], ids=["raising", "changing"])
def test_lists_whose_length_misbehaves(tmp_path, hostile, kind):
    wrap = getattr(hostile, kind)

    def make():
        return wrap([wrap([0.0, 1.0]), wrap([1.0, 0.0])])
    want = result_or_error(lambda: ref_as_sparse(make()), matrix_parts)
    assert result_or_error(lambda: tf.vesk_as_sparse(make()), matrix_parts) == want
    path = tmp_path / "m.dat"
    path.write_bytes(b"earlier")
    got = result_or_error(lambda: tf.vesk_tripfile_write(make(), str(path)), matrix_parts)
    if is_error(want):
        assert got == want and path.read_bytes() == b"earlier"
    else:
        assert got == str(path) and path.read_bytes() == ref_tripfile_bytes(ref_as_sparse(make()))
    with pytest.raises(TypeError) as e:
        tf.vesk_sparse_check(make())
    assert str(e.value) == "Define matrix using scipy.sparse constructors instead; list/dict format is obsolete!"


@pytest.mark.parametrize("data", [
    lambda h: h.LenRaising([1.0, float("nan")]),
    lambda h: h.LenEmptyFirst([1.0, float("nan")]),
    lambda h: np.array([[1.0, float("nan")]]),
    lambda h: "text",
], ids=["raising", "changing", "2-D", "text"])
@pytest.mark.parametrize("flags", [{"na_rm": True}, {"zeros_rm": True, "unique": False}])
def test_a_replaced_conversion_whose_values_misbehave(monkeypatch, hostile, data, flags):
    # Whether a matrix has stored entries is asked of its value array's
    # length: a failing length is the host's error, never a silent "none".
    class Coo:
        def __init__(self):
            self.data, self.row, self.col, self.shape = data(hostile), np.array([0, 1]), np.array([1, 0]), (2, 2)
            self.dtype = np.float64

        def sum_duplicates(self):
            pass

        def tocoo(self):
            return "converted"

    want = result_or_error(lambda: ref_as_sparse("A", to_coo=lambda A: Coo(), **flags), matrix_parts)
    monkeypatch.setattr(tf, "_to_coo", lambda A: Coo())
    assert result_or_error(lambda: tf.vesk_as_sparse("A", **flags), matrix_parts) == want


@pytest.mark.parametrize("in_np, in_sp", [
    ({"asarray": lambda a, dtype=None: [[1.0, 0.0], [0.0, 1.0]]}, None),
    ({"asarray": lambda a, dtype=None: "text"}, None),
    ({"asarray": lambda a, dtype=None: np.zeros((2, 2, 2))}, None),
    ({"asarray": lambda a, dtype=None: np.ones((3, 2), dtype=np.int8)}, None),
    ({"isnan": lambda a: [True, False]}, None),
    ({"isnan": lambda a: np.array([True])}, None),
    ({"float64": np.float32}, None),
    (None, {"coo_matrix": lambda *a, **k: "built"}),
    (None, {"coo_matrix": lambda *a, **k: np.eye(2)}),
    (None, {"coo_matrix": lambda *a, **k: sp.csr_matrix(np.eye(2))}),
    (None, {"issparse": lambda A: True}),
    (None, {"coo_matrix": lambda *a, **k: sp.coo_matrix(np.eye(2), dtype=np.int64)}),
], ids=lambda v: "")
def test_replaced_libraries_that_hand_back_other_kinds(monkeypatch, hostile, in_np, in_sp):
    # in_np, in_sp: the attributes replaced in numpy and scipy.sparse.
    np_ = in_np and hostile.With(np, **in_np)
    sp_ = in_sp and hostile.With(sp, **in_sp)
    A = [[np.nan, 2.0], [0.0, 1.0]]
    kwargs = {"na_rm": True, "zeros_rm": True}
    want = result_or_error(lambda: ref_as_sparse(A, np_=np_ or np, sp_=sp_ or sp, **kwargs), matrix_parts)
    if np_:
        monkeypatch.setattr(tf, "np", np_)
    if sp_:
        monkeypatch.setattr(tf, "sp", sp_)
    assert result_or_error(lambda: tf.vesk_as_sparse(A, **kwargs), matrix_parts) == want


@pytest.mark.parametrize("flatnonzero", [
    lambda mask: [0, 1],
    lambda mask: np.array([5]),
    lambda mask: np.array([[0]]),
    lambda mask: "x",
])
def test_a_replaced_selection_for_one_row(monkeypatch, hostile, flatnonzero):
    def make():
        return sp.coo_matrix(([1.0, 2.0, 3.0], ([0, 1, 1], [1, 0, 1])), shape=(2, 2))
    fake_np = hostile.With(np, flatnonzero=flatnonzero)
    want = result_or_error(lambda: ref_sparse_get(make(), row=2, np_=fake_np), matrix_parts)
    monkeypatch.setattr(tf, "np", fake_np)
    assert result_or_error(lambda: tf.vesk_sparse_get(make(), row=2), matrix_parts) == want


@pytest.mark.parametrize("loadtxt", [
    lambda path, dtype: [[1.0, 2.0, 3.0]],
    lambda path, dtype: np.zeros((2, 3, 3)),
    lambda path, dtype: np.array([1.0, 2.0]),
    lambda path, dtype: np.array([[1.0], [2.0]]),
])
def test_a_replaced_text_loader(monkeypatch, tmp_path, hostile, loadtxt):
    path = str(tmp_path / "t.txt")
    with open(path, "w") as f:
        f.write("1 1 1\n")

    def ref():
        table = loadtxt(path, dtype=float)
        if table.ndim == 1:
            if table.size != 3:
                raise ValueError(f"Expected 3 columns in {path}; got {table.size}.")
            table = table.reshape(1, 3)
        i, j = table[:, 0].astype(np.int64), table[:, 1].astype(np.int64)
        off = 1 if i.min() == 0 or j.min() == 0 else 0
        return int(i.max() + off), int(j.max() + off)

    want = result_or_error(ref, matrix_parts)
    monkeypatch.setattr(tf, "np", hostile.With(np, loadtxt=loadtxt))
    assert result_or_error(lambda: tf.vesk_sparse_dim(path), matrix_parts) == want
    assert os.path.exists(path)


@pytest.mark.parametrize("nnz, kind", [(3, None), (1, None), (2, "LenEmptyFirst"), (2, "LenRaising")])
def test_a_replaced_conversion_for_the_writer_whose_sizes_disagree(tmp_path, monkeypatch, hostile, nnz, kind):
    # The arrays the writer walks are those it holds: an entry count that
    # names more or fewer entries is refused before anything is opened, and
    # a list's own length plays no part.
    rows = getattr(hostile, kind)([0, 1]) if kind else [0, 1]
    monkeypatch.setattr(tf, "vesk_as_sparse", lambda *a, **k: types.SimpleNamespace(
        shape=(2, 2), nnz=nnz, row=rows, col=np.array([1, 0]), data=np.array([1.0, 2.0])))
    path = tmp_path / "m.dat"
    got = result_or_error(lambda: tf.vesk_tripfile_write("A", str(path)), matrix_parts)
    converted = result_or_error(lambda: np.ascontiguousarray(rows, dtype=np.int64), matrix_parts)
    if is_error(converted):
        assert got == converted and not path.exists()
    elif nnz == 2:
        assert got == str(path)
        assert path.read_bytes() == ref_tripfile_bytes(types.SimpleNamespace(
            shape=(2, 2), nnz=2, row=np.array([0, 1]), col=np.array([1, 0]), data=np.array([1.0, 2.0])))
    else:
        assert got == (ValueError, "row, column and value arrays must each hold as many elements as the entry count")
        assert not path.exists()


# ---------------------------------------------------------------- buffers moved by code the call runs

# Each case runs in a child, so that a read or write of freed memory shows as
# a failure (a crash, a sanitizer report) instead of ending the suite. The
# arrays are large enough (800 KB) that moving them frees the old block.
MOVED_PRELUDE = """
import os, signal, sys, threading, time
import numpy as np
import scipy.sparse as sp
import quorval.tripfile as tf

N = 100_000
PATH = {path!r}
real_open = open


def matrix():
    k = np.arange(N)
    M = sp.coo_matrix((np.sin(k) + 2.0, (k % 1000, k // 1000)), shape=(1000, 100))
    M.sum_duplicates()
    return M


def file_bytes(M):
    header = np.array([M.shape[0], M.shape[1], len(M.data)], dtype=np.int32)
    rows = (M.row.astype(np.int64) + 1).astype(np.int32)
    cols = (M.col.astype(np.int64) + 1).astype(np.int32)
    return header.tobytes() + rows.tobytes() + cols.tobytes() + np.ascontiguousarray(M.data).tobytes()


def show(fn):
    try:
        return fn()
    except Exception as e:
        return type(e).__name__ + ": " + str(e)
"""

COUNT_ERROR = "ValueError: row, column and value arrays must each hold as many elements as the entry count"

# What code run by the call does to the array it reads: moves it to another
# length, or to the same length somewhere else (the values stay what they
# are, or are doubled by a new state).
MOVES = {
    "longer": ("a.resize(2 * len(a), refcheck=False)", False),
    "moved": ("n = len(a); a.resize(3 * n, refcheck=False); a.resize(n, refcheck=False)", True),
    "new state, shorter": ("a.__setstate__(np.arange(3.0, dtype=a.dtype).__reduce__()[2])", False),
    "new state, same length": ("a.__setstate__((a * 2).__reduce__()[2])", True),
}


@pytest.mark.parametrize("move", [*MOVES, "new state, other kind"])
def test_the_writers_values_moved_by_its_open(run_python, tmp_path, move):
    # Values that no longer fill the file leave no file behind.
    change, same_length = MOVES.get(move, ("a.__setstate__(np.arange(len(a)).__reduce__()[2])", None))
    want = {True: ["True", "True"], False: [COUNT_ERROR, "False"],
            None: ["TypeError: the value array no longer holds native float64 items", "False"]}[same_length]
    path = tmp_path / "m.dat"
    path.write_bytes(b"earlier")
    r = run_python(MOVED_PRELUDE.format(path=str(path)) + f"""
M = matrix()

def opening(*args, **kwargs):
    a = M.data
    {change}
    return real_open(*args, **kwargs)

tf.open = opening
print(show(lambda: tf.vesk_tripfile_write(M, PATH) == PATH and (real_open(PATH, "rb").read() == file_bytes(M))))
print(os.path.exists(PATH))
""")
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == want


@pytest.mark.parametrize("move", ["longer", "new state, shorter"])
def test_the_writers_indices_moved_by_a_later_conversion(run_python, tmp_path, move):
    # The row indices are taken as they are; converting the column indices
    # (through the module's np) moves them.
    change, _ = MOVES[move]
    path = tmp_path / "m.dat"
    r = run_python(MOVED_PRELUDE.format(path=str(path)) + f"""
import types
M = matrix()
rows = M.row.astype(np.int64)
fake = types.SimpleNamespace(shape=M.shape, nnz=M.nnz, row=rows, col=M.col.astype(np.int16), data=M.data)
tf.vesk_as_sparse = lambda *args, **kwargs: fake

class Np:
    def __getattr__(self, name):
        return getattr(np, name)

    def ascontiguousarray(self, x, dtype=None):
        a = rows
        {change}
        return np.ascontiguousarray(x, dtype=dtype)

tf.np = Np()
print(show(lambda: tf.vesk_tripfile_write("A", PATH)))
print(os.path.exists(PATH))
""")
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [COUNT_ERROR, "False"]


@pytest.mark.parametrize("move", ["longer", "moved"])
def test_the_writers_values_moved_by_a_signal_handler_while_it_writes(run_python, tmp_path, move):
    # The writer waits on a full pipe; a signal interrupts the wait and its
    # handler moves the values before the writing goes on. (The first signal
    # may only cut a write short, which runs no handler: the second finds
    # the writer waiting with nothing written.)
    change, same_length = MOVES[move]
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    r = run_python(MOVED_PRELUDE.format(path=str(fifo)) + f"""
M = matrix()

def handler(signum, frame):
    a = M.data
    {change}

signal.signal(signal.SIGUSR1, handler)
main = threading.main_thread().ident
received = []

def drain():
    with real_open(PATH, "rb") as f:
        for _ in range(2):
            time.sleep(0.2)
            signal.pthread_kill(main, signal.SIGUSR1)
        time.sleep(0.1)
        received.append(f.read())

t = threading.Thread(target=drain)
t.start()
written = show(lambda: tf.vesk_tripfile_write(M, PATH))
t.join()
print(written)
print(received[0] == file_bytes(M))
""")
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ([str(fifo), "True"] if same_length else [COUNT_ERROR, "False"])


READER_PRELUDE = """
import types
made = []
real_empty = np.empty

class Np:
    def __getattr__(self, name):
        return getattr(np, name)

    def empty(self, n, dtype=None):
        if made:
            a = made[0]
            {change}
        out = real_empty(n, dtype=dtype)
        made.append(out)
        return out
"""


def run_reader_child(run_python, path, change, body):
    """Runs body in a child once a matrix M has been written to PATH, with
    Np: numpy whose empty() applies `change` to the first array it made
    (as `a`) whenever it makes another."""
    return run_python(MOVED_PRELUDE.format(path=str(path)) + READER_PRELUDE.format(change=change) + """
M = matrix()
tf.vesk_tripfile_write(M, PATH)
""" + body)


@pytest.mark.parametrize("move", MOVES)
def test_the_readers_arrays_moved_by_a_later_allocation(run_python, tmp_path, move):
    # The row array is made first; making the next array moves it.
    change, same_length = MOVES[move]
    r = run_reader_child(run_python, tmp_path / "m.dat", change, """
plain = tf.vesk_tripfile_read(PATH)
tf.np = Np()
got = show(lambda: tf.vesk_tripfile_read(PATH))
print(got if isinstance(got, str) else (got != plain).nnz == 0 and (got.row == plain.row).all())
""")
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == (["True"] if same_length else ["TypeError: np.empty did not give a native int32 array"])


@pytest.mark.parametrize("move", ["longer", "moved"])
def test_the_readers_rows_moved_while_they_are_widened(run_python, tmp_path, move):
    # A row index of -2**31 in the file cannot take the 1-based shift in
    # int32: the rows are widened into a new int64 array, whose making moves
    # the rows being read.
    change, same_length = MOVES[move]
    r = run_reader_child(run_python, tmp_path / "m.dat", change, """
with real_open(PATH, "r+b") as f:
    f.seek(12)
    f.write(np.array([-2**31], dtype=np.int32).tobytes())

class Sp:
    @staticmethod
    def coo_matrix(arg1, shape):
        return arg1[1][0]

tf.sp = Sp
plain = tf.vesk_tripfile_read(PATH)
tf.np = Np()
got = show(lambda: tf.vesk_tripfile_read(PATH))
print(got if isinstance(got, str) else (got.dtype, got.tolist() == plain.tolist(), int(got[0])))
""")
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == (["(dtype('int64'), True, -2147483649)"] if same_length
                                     else ["TypeError: np.empty did not give a native int32 array"])


@pytest.mark.parametrize("move", ["longer", "moved"])
def test_the_readers_array_moved_by_a_signal_handler_while_it_reads(run_python, tmp_path, move):
    # Reading a pipe, the reader waits for the rest of the row indices; a
    # signal interrupts the wait and its handler moves the array being filled.
    change, same_length = MOVES[move]
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    r = run_python(MOVED_PRELUDE.format(path=str(fifo)) + READER_PRELUDE.format(change="pass") + f"""
content = file_bytes(matrix())
plain = matrix()

def handler(signum, frame):
    a = made[0]
    {change}

signal.signal(signal.SIGUSR1, handler)
main = threading.main_thread().ident

def feed():
    with real_open(PATH, "wb", buffering=0) as f:
        f.write(content[:1000])
        time.sleep(0.3)
        signal.pthread_kill(main, signal.SIGUSR1)
        time.sleep(0.1)
        try:
            f.write(content[1000:])
        except BrokenPipeError:
            pass

t = threading.Thread(target=feed)
t.start()
tf.np = Np()
got = show(lambda: tf.vesk_tripfile_read(PATH))
t.join()
print(got if isinstance(got, str) else (got != plain).nnz == 0 and (got.row == plain.row).all())
""")
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == (["True"] if same_length else ["TypeError: np.empty did not give a native int32 array"])

"""Graphs from matrices: the dense and sparse routes, what counts as non-zero, shapes and sizes."""
import types
import warnings

import pytest

np = pytest.importorskip("numpy")
pytest.importorskip("scipy")  # quorval.load_adjacency needs it
import scipy.sparse as sp

import quorval.load_adjacency as la

to_graph = la._matrix_to_graph_internal
NAN = float("nan")


def expected_lists(A):
    """Per row the 1-based columns j != i whose entry compares unequal to 0, read element by element."""
    A = np.asarray(A)
    n = A.shape[0]
    return [[j + 1 for j in range(n) if j != i and A[i, j] != 0] for i in range(n)]


def test_dense_and_sparse_give_the_same_graph():
    A = np.array([[0, 1, 0], [1, 0, 1], [0, 1, 0]])
    dense = to_graph(A)
    assert (dense.n, dense.nnbs, dense.nbs, dense.graph_file) == (3, [1, 2, 1], [[2], [1, 3], [2]], None)
    assert dense.cc == {"id": [1, 1, 1], "n": 1, "nodes": [[1, 2, 3]], "mean": [1, 1, 1]}
    assert all(type(v) is int for lst in dense.nbs for v in lst) and type(dense.n) is int
    sparse = to_graph(sp.csr_matrix(A))
    assert (sparse.n, sparse.nnbs, sparse.nbs, sparse.cc) == (dense.n, dense.nnbs, dense.nbs, dense.cc)
    assert all(type(v) is np.dtype(int).type for lst in sparse.nbs for v in lst)


@pytest.mark.parametrize("A, nbs", [
    ([[5, 1], [1, 7]], [[2], [1]]),                          # the diagonal never counts
    ([[0, 1], [0, 0]], [[2], []]),                           # no symmetry needed
    ([[0, NAN], [-0.0, 0]], [[2], []]),                      # NaN counts, -0.0 does not
    ([[False, True], [False, False]], [[2], []]),
    ([[0, 1e-320], [np.inf, 0]], [[2], [1]]),
    (np.zeros((0, 0)), []),
])
def test_dense_cases(A, nbs):
    g = to_graph(A)
    assert g.nbs == nbs and g.nnbs == [len(x) for x in nbs]


SPECIAL = [0.0, -0.0, 1.0, NAN, np.inf, -2.5, 5e-324]


def special_matrix(dtype, n=7, seed=0):
    rng = np.random.default_rng(seed)
    A = rng.choice(np.array(SPECIAL), size=(n, n))
    with np.errstate(all="ignore"):
        if np.dtype(dtype).kind == "c":
            A = A + 1j * rng.choice(np.array(SPECIAL), size=(n, n))
        return A.astype(dtype)


@pytest.mark.parametrize("dtype", [
    bool, np.int8, np.uint8, np.int16, np.uint32, np.int64, np.uint64, np.float16, np.float32, np.float64,
    np.longdouble, np.complex64, np.complex128, np.clongdouble, ">f8", ">f4", "<f2", ">i4", ">c16", object,
])
def test_every_element_kind_compares_as_the_host_does(dtype):
    A = special_matrix(dtype)
    assert to_graph(A).nbs == expected_lists(A)


@pytest.mark.parametrize("make", [
    lambda A: np.asfortranarray(A),
    lambda A: np.pad(A, 1)[1:-1, 1:-1],
    lambda A: A[::-1, ::-1],
    lambda A: A.T,
    lambda A: A.tolist(),
    lambda A: np.asarray(A, dtype=object),
    lambda A: np.ma.masked_array(A),
])
def test_layouts_and_containers(make):
    A = special_matrix(np.float64, n=9, seed=3)
    assert to_graph(make(A)).nbs == expected_lists(make(A))


def test_object_elements_compare_through_their_own_operator():
    class Odd:
        def __ne__(self, other):
            raise ArithmeticError("no comparison")

    assert to_graph(np.array([[0, "a"], ["", 0]], dtype=object)).nbs == [[2], [1]]
    with pytest.raises(ArithmeticError):
        to_graph(np.array([[0, Odd()], [0, 0]], dtype=object))


@pytest.mark.parametrize("fmt", ["csr", "csc", "coo", "lil", "dok", "bsr", "dia"])
def test_sparse_formats(fmt):
    A = special_matrix(np.float64, n=8, seed=5)
    S = sp.coo_matrix(np.nan_to_num(A, nan=3.0)).asformat(fmt)
    g = to_graph(S)
    assert g.nbs == expected_lists(S.toarray())
    assert all(isinstance(v, np.integer) for lst in g.nbs for v in lst)


def test_sparse_entries_count_as_stored():
    # a stored 0.0 is no neighbour, a stored NaN is one; entries sharing a place are summed first
    S = sp.coo_matrix(([0.0, NAN, 1.0, -1.0, 2.0, 2.0, 4.0], ([0, 1, 2, 2, 3, 3, 3], [1, 0, 0, 0, 0, 0, 3])),
                      shape=(4, 4))
    g = to_graph(S)
    assert g.nbs == [[], [1], [], [1]]
    assert S.nnz == 5  # the float64 coordinate matrix itself had its duplicates summed in place


def test_sparse_lists_are_ascending_and_free_of_repeats():
    rows = [2, 0, 2, 0, 2, 0, 1]
    cols = [1, 3, 0, 2, 1, 1, 1]
    S = sp.coo_matrix((np.ones(7, dtype=np.float32), (rows, cols)), shape=(4, 4))
    assert to_graph(S).nbs == [[2, 3, 4], [], [1, 2], []]


def test_non_square_sparse_input_takes_the_row_count():
    assert to_graph(sp.coo_matrix(([1.0], ([2], [0])), shape=(3, 2))).nbs == [[], [], [1]]
    wide = sp.coo_matrix(([1.0], ([0], [2])), shape=(2, 3))
    assert to_graph(wide, size_only=True) == 2
    with pytest.raises(IndexError):
        to_graph(wide)


@pytest.mark.parametrize("Q, shape_text", [
    (np.zeros((2, 3)), "(2, 3)"),
    (np.zeros(4), "(4,)"),
    (3.0, "()"),
    ([3, "1 1 2"], "(2,)"),
    (np.zeros((2, 2, 2)), "(2, 2, 2)"),
])
def test_matrices_must_be_square(Q, shape_text):
    for size_only in (False, True):
        with pytest.raises(ValueError) as e:
            to_graph(Q, size_only)
        assert str(e.value) == "Matrix must be square; got shape " + shape_text


@pytest.mark.parametrize("Q, n", [(np.eye(3), 3), (sp.eye(5), 5), (np.zeros((0, 0)), 0), (sp.csr_matrix((0, 0)), 0)])
def test_size_only(Q, n):
    assert to_graph(Q, size_only=True) == n
    assert to_graph(Q, [1]) == n
    assert to_graph(Q, size_only=None).n == n


def test_none_and_the_truth_of_size_only():
    with pytest.raises(ValueError) as e:
        to_graph(None)
    assert str(e.value) == "Q must be provided"

    class NoTruth:
        def __bool__(self):
            raise LookupError("no truth")

    with pytest.raises(LookupError):
        to_graph(None, NoTruth())


def test_coordinates_that_are_not_arrays_take_the_host_path(monkeypatch):
    # Same entries, once as arrays (native) and once with the values as a list
    # (read through the host): rows count from the end when negative, and zip
    # stops with the shortest.
    row, col = np.array([0, -1, 1, 0]), np.array([1, 0, 1, 2])

    def fake(data):
        return lambda Q: types.SimpleNamespace(shape=(3, 3), row=row, col=col, data=data)

    monkeypatch.setattr(la, "vesk_as_dgTMatrix", fake(np.array([1.0, 2.0, 5.0])))
    native = to_graph(sp.eye(3))
    monkeypatch.setattr(la, "vesk_as_dgTMatrix", fake([1.0, 2.0, 5.0]))
    by_host = to_graph(sp.eye(3))
    assert native.nbs == by_host.nbs == [[2], [], [1]]
    monkeypatch.setattr(la, "vesk_as_dgTMatrix", fake(np.array([1.0, 1.0, 1.0, 1.0])))
    assert to_graph(sp.eye(3)).nbs == [[2, 3], [], [1]]
    monkeypatch.setattr(la, "vesk_as_dgTMatrix", fake([1.0, 1.0, 1.0, 1.0]))
    assert to_graph(sp.eye(3)).nbs == [[2, 3], [], [1]]


class Cast:
    """Index array stand-in whose astype hands back the array it holds, whatever type is asked for."""

    def __init__(self, a):
        self.a = a

    def astype(self, dtype):
        return self.a


def coordinates(shape, row, col, data):
    return lambda Q: types.SimpleNamespace(shape=shape, row=row, col=col, data=data)


@pytest.mark.parametrize("row, col", [
    (np.array([0]), np.array([2**63 - 1])),
    (Cast(np.array([0], dtype=np.int32)), Cast(np.array([2**31 - 1], dtype=np.int32))),
])
def test_a_column_at_the_limit_of_its_type_wraps_as_numpy_adds(monkeypatch, row, col):
    # Whether the sum wraps with a warning or widens silently depends on the
    # numpy release (numpy 1.x promotes an int32 scalar plus a Python int), so
    # the reader must give exactly what numpy gives for the same addition.
    column = col.astype(int)[0]
    with warnings.catch_warnings(record=True) as numpy_gave:
        warnings.simplefilter("always")
        wrapped = column + 1
    monkeypatch.setattr(la, "vesk_as_dgTMatrix", coordinates((2, 2), row, col, np.array([1.0])))
    monkeypatch.setattr(la, "add_graph_cc", lambda g: None)
    with warnings.catch_warnings(record=True) as reader_gave:
        warnings.simplefilter("always")
        g = to_graph(sp.eye(2))
    assert [(w.category, str(w.message)) for w in reader_gave] == [(w.category, str(w.message)) for w in numpy_gave]
    assert g.nbs == [[wrapped], []] and type(g.nbs[0][0]) is type(wrapped)


@pytest.mark.parametrize("n", [2**62, 10**12])
def test_a_row_count_no_memory_holds(monkeypatch, n):
    monkeypatch.setattr(la, "vesk_as_dgTMatrix", coordinates((n, n), np.array([0]), np.array([1]), np.array([1.0])))
    with pytest.raises(MemoryError):
        to_graph(sp.eye(2))
    assert to_graph(sp.eye(2), size_only=True) == n


def test_without_scipy_sparse_every_input_is_dense(monkeypatch):
    monkeypatch.setattr(la, "sp", None)
    with pytest.raises(ValueError) as e:
        to_graph(sp.eye(2))
    assert str(e.value) == "Matrix must be square; got shape ()"

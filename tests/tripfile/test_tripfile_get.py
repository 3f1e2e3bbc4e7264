"""vesk_sparse_get: one row or column as 1-based triplets."""
import pytest

np = pytest.importorskip("numpy")
pytest.importorskip("scipy")  # quorval.tripfile needs it
import scipy.sparse as sp

import quorval.tripfile as tf

NOT_COO = "Matrix is not of type 'coo_matrix'; please convert it with vesk_as_dgTMatrix()."
DEFAULT_INT = np.array([1]).dtype


def example():
    """3 x 3, stored in this order: (0,1)=5, (2,0)=7, (0,2)=9, (0,1)=1."""
    return sp.coo_matrix((np.array([5.0, 7.0, 9.0, 1.0]),
                          (np.array([0, 2, 0, 0], dtype=np.int32), np.array([1, 0, 2, 1], dtype=np.int32))),
                         shape=(3, 3))


def as_lists(result):
    assert list(result) == ["i", "j", "values"]
    return {k: v.tolist() for k, v in result.items()}


@pytest.mark.parametrize("kwargs, want", [
    ({"row": 1}, {"i": [1, 1, 1], "j": [2, 3, 2], "values": [5.0, 9.0, 1.0]}),
    ({"col": 1}, {"i": [3], "j": [1], "values": [7.0]}),
    ({"col": 2}, {"i": [1, 1], "j": [2, 2], "values": [5.0, 1.0]}),
    ({"row": 3}, {"i": [3], "j": [1], "values": [7.0]}),
    ({"row": 2}, {"i": [], "j": [], "values": []}),
    ({"row": 2.9}, {"i": [], "j": [], "values": []}),
    ({"row": True}, {"i": [1, 1, 1], "j": [2, 3, 2], "values": [5.0, 9.0, 1.0]}),
    ({"row": np.int64(3)}, {"i": [3], "j": [1], "values": [7.0]}),
    ({"col": np.float32(3.5)}, {"i": [1], "j": [3], "values": [9.0]}),
])
def test_selection_in_stored_order(kwargs, want):
    assert as_lists(tf.vesk_sparse_get(example(), **kwargs)) == want


def test_element_types():
    A = example()
    by_row = tf.vesk_sparse_get(A, row=2)
    assert (by_row["i"].dtype, by_row["j"].dtype, by_row["values"].dtype) == (DEFAULT_INT, A.col.dtype, A.dtype)
    by_col = tf.vesk_sparse_get(A, col=1)
    assert (by_col["i"].dtype, by_col["j"].dtype, by_col["values"].dtype) == (A.row.dtype, DEFAULT_INT, A.dtype)
    B = sp.coo_matrix((np.array([4], dtype=np.int16), (np.array([0]), np.array([0]))), shape=(1, 1))
    assert tf.vesk_sparse_get(B, row=1)["values"].dtype == np.int16


@pytest.mark.parametrize("A", [example(), None, [1, 2], "not a matrix"])
def test_neither_row_nor_col(A):
    out = tf.vesk_sparse_get(A)
    assert as_lists(out) == {"i": [], "j": [], "values": []}
    assert (out["i"].dtype, out["j"].dtype, out["values"].dtype) == (DEFAULT_INT, DEFAULT_INT, np.float64)


@pytest.mark.parametrize("kwargs, message", [
    ({"row": 0}, "Row out of range: 0"),
    ({"row": -1}, "Row out of range: -1"),
    ({"row": 4}, "Row out of range: 4"),
    ({"row": 0.5}, "Row out of range: 0"),
    ({"col": 0}, "Column out of range: 0"),
    ({"col": 4}, "Column out of range: 4"),
    ({"col": -7.9}, "Column out of range: -7"),
])
def test_out_of_range(kwargs, message):
    with pytest.raises(IndexError) as e:
        tf.vesk_sparse_get(example(), **kwargs)
    assert str(e.value) == message


def test_out_of_range_uses_the_matrix_shape():
    wide = sp.coo_matrix((2, 5))
    assert as_lists(tf.vesk_sparse_get(wide, col=5)) == {"i": [], "j": [], "values": []}
    with pytest.raises(IndexError) as e:
        tf.vesk_sparse_get(wide, row=3)
    assert str(e.value) == "Row out of range: 3"


@pytest.mark.parametrize("args, kwargs, exc, message", [
    ((None,), {"row": 1, "col": 1}, ValueError, "Only one of 'row' and 'col' can be specified."),
    ((example(), 1, 1), {}, ValueError, "Only one of 'row' and 'col' can be specified."),
    ((None,), {"row": "1", "col": 1}, TypeError,
     "Argument 'row' has incorrect type (expected int, got str)"),
    ((example(),), {"row": "1"}, TypeError, "Argument 'row' has incorrect type (expected int, got str)"),
    ((example(),), {"col": [1]}, TypeError, "Argument 'col' has incorrect type (expected int, got list)"),
    ((example(),), {"row": [1], "col": "2"}, TypeError,
     "Argument 'row' has incorrect type (expected int, got list)"),
    ((example(),), {"row": float("nan")}, ValueError, "cannot convert float NaN to integer"),
    ((example(),), {"col": float("inf")}, OverflowError, "cannot convert float infinity to integer"),
    ((sp.csr_matrix(np.eye(2)),), {"row": 1}, TypeError, NOT_COO),
    ((np.eye(2),), {"col": 1}, TypeError, NOT_COO),
    ((sp.coo_array(np.eye(2)),), {"row": 1}, TypeError, NOT_COO),
    (([[1.0]],), {"row": 1}, TypeError, NOT_COO),
])
def test_errors_in_order(args, kwargs, exc, message):
    with pytest.raises(exc) as e:
        tf.vesk_sparse_get(*args, **kwargs)
    assert type(e.value) is exc and str(e.value) == message


def test_converted_matrices_work():
    C = sp.csr_matrix(np.array([[0.0, 2.0], [3.0, 0.0]]))
    assert as_lists(tf.vesk_sparse_get(tf.vesk_as_dgTMatrix(C), row=2)) == {"i": [2], "j": [1], "values": [3.0]}


def test_subclass_and_stored_zero():
    class MyCoo(sp.coo_matrix):
        pass

    A = MyCoo((np.array([0.0, 1.0]), (np.array([1, 1]), np.array([0, 1]))), shape=(2, 2))
    assert as_lists(tf.vesk_sparse_get(A, row=2)) == {"i": [2, 2], "j": [1, 2], "values": [0.0, 1.0]}


def test_results_are_new_arrays():
    A = example()
    before = (A.row.copy(), A.col.copy(), A.data.copy())
    out = tf.vesk_sparse_get(A, row=1)
    for arr in out.values():
        arr[:] = 0
    np.testing.assert_array_equal(A.row, before[0])
    np.testing.assert_array_equal(A.col, before[1])
    np.testing.assert_array_equal(A.data, before[2])

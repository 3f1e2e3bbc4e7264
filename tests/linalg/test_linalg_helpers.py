"""The dense-matrix helpers as varnorm and covmat hold them: conversion to a
dense array, the component search, the null-space basis and the variance
diagonal."""
import warnings

import pytest

np = pytest.importorskip("numpy")
try:
    import scipy.linalg as la
    import scipy.sparse as sp
    from scipy.sparse.csgraph import connected_components
except ImportError:  # the cases that use it are marked needs("scipy")
    la = sp = connected_components = None

from quorval import covmat as cm
from quorval import varnorm as vn

DENSE_OR_SPARSE = "Union[np.ndarray, 'sp.spmatrix']"
MODULES = [vn, cm]




def as_lists(comps):
    assert all(c.dtype == np.int64 and c.ndim == 1 for c in comps)
    return [c.tolist() for c in comps]


# ---------------------------------------------------------------- declarations

@pytest.mark.parametrize("module, name, annotations, defaults, doc", [
    (vn, "_to_dense", {"Q": DENSE_OR_SPARSE, "return": "np.ndarray"}, None, None),
    (vn, "_connected_components_from_Q", {"Q": DENSE_OR_SPARSE, "return": "List[np.ndarray]"}, None,
     "\n    Build an undirected graph from the sparsity pattern of Q (off-diagonals).\n"
     "    Return a list of node-index arrays, one per connected component.\n    "),
    (vn, "_nullspace", {"A": "np.ndarray", "rtol": "float", "return": "np.ndarray"}, (1e-12,),
     "\n    Orthonormal basis (columns) for the nullspace of A (rows are constraints).\n"
     "    If A is empty, return I.\n    "),
    (vn, "_rowwise_diag_of_USUt", {"U": "np.ndarray", "Sinv": "np.ndarray", "return": "np.ndarray"}, None,
     "diag(U S U^T) with S=Sinv given explicitly."),
    (cm, "_to_dense", {"Q": DENSE_OR_SPARSE, "return": "np.ndarray"}, None, None),
    (cm, "_nullspace", {"A": "np.ndarray", "rtol": "float", "return": "np.ndarray"}, (1e-12,), None),
])
def test_function_attributes(module, name, annotations, defaults, doc):
    f = getattr(module, name)
    assert (f.__name__, f.__qualname__, f.__module__) == (name, name, module.__name__)
    assert f.__annotations__ == annotations
    assert f.__defaults__ == defaults
    assert f.__kwdefaults__ is None
    assert f.__doc__ == doc


def test_covmat_holds_only_the_helpers_it_uses():
    assert not hasattr(cm, "_connected_components_from_Q")
    assert not hasattr(cm, "_rowwise_diag_of_USUt")


@pytest.mark.parametrize("call, message", [
    # A missing positional is refused before an unknown keyword is looked at.
    (lambda: vn._connected_components_from_Q(M=1), "_connected_components_from_Q() takes exactly 1 positional argument (0 given)"),
    (lambda: vn._nullspace(np.ones((1, 2)), "x"), "Argument 'rtol' has incorrect type (expected float, got str)"),
    (lambda: cm._nullspace(np.ones((1, 2)), rtol=None), "Argument 'rtol' has incorrect type (expected float, got NoneType)"),
])
def test_binding_order_and_rtol_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


# ---------------------------------------------------------------- _to_dense

@pytest.mark.parametrize("module", MODULES)
def test_to_dense_keeps_a_float64_array_and_converts_the_rest(module):
    Q = np.array([[2.0, -1.0], [-1.0, 2.0]])
    assert module._to_dense(Q) is Q
    for other in ([[2, -1], [-1, 2]], Q.astype(np.int32), Q.astype(np.float32), Q > 0):
        out = module._to_dense(other)
        assert out.dtype == np.float64 and out is not other
        np.testing.assert_array_equal(out, np.asarray(other, dtype=float))


@pytest.mark.parametrize("module", MODULES)
@pytest.mark.needs("scipy")
@pytest.mark.parametrize("kind", ["csr_matrix", "coo_matrix", "csr_array", "coo_array", "dia_array"])
def test_to_dense_of_any_scipy_sparse_form_keeps_its_element_type(module, kind):
    M = np.array([[2, 0, -1], [0, 3, 0], [-1, 0, 2]])
    out = module._to_dense(getattr(sp, kind)(M))
    assert isinstance(out, np.ndarray) and out.dtype == M.dtype
    np.testing.assert_array_equal(out, M)


class Untouchable:
    def __getattr__(self, name):
        raise AssertionError("scipy was consulted")


@pytest.mark.needs("scipy")
@pytest.mark.parametrize("module", MODULES)
def test_to_dense_leaves_scipy_alone_without_the_flag(module, monkeypatch, raised):
    monkeypatch.setattr(module, "HAVE_SCIPY", False)
    monkeypatch.setattr(module, "sp", Untouchable())
    np.testing.assert_array_equal(module._to_dense([[1, 2], [3, 4]]), [[1.0, 2.0], [3.0, 4.0]])
    M = sp.csr_matrix(np.eye(2))
    assert raised(lambda: module._to_dense(M)) == raised(lambda: np.asarray(M, dtype=float))


# ---------------------------------------------------------------- components

def sym(n, edges, diag=1.0):
    Q = np.eye(n) * diag
    for u, v, *w in edges:
        Q[u, v] = Q[v, u] = w[0] if w else -1.0
    return Q


@pytest.mark.parametrize("Q, expected", [
    (np.zeros((0, 0)), []),
    (np.diag([1.0, 0.0, -3.0, np.nan]), [[0], [1], [2], [3]]),
    (sym(4, [(0, 2), (1, 3)]), [[0, 2], [1, 3]]),
    (sym(4, [(2, 0), (0, 1)]), [[0, 1, 2], [3]]),
    (sym(3, [(0, 1, np.nan), (1, 2)]), [[0], [1, 2]]),
    (sym(3, [(0, 1, 5.0), (1, 2, -np.inf)]), [[0, 1, 2]]),
    (sym(3, [(0, 2, -0.0)]), [[0], [1], [2]]),
    (sym(5, [(4, 3), (3, 0)], diag=0.0), [[0, 3, 4], [1], [2]]),
    # Rows are followed: entry (0, 2) joins 2 to 0, entry (2, 0) alone does not.
    (np.array([[1.0, 0, 1], [0, 1, 0], [0, 0, 1]]), [[0, 2], [1]]),
    (np.array([[1.0, 0, 0], [0, 1, 0], [1, 0, 1]]), [[0], [1], [2]]),
    (np.array([[0.0, 1], [0, 0], [0, 0]]), [[0, 1], [2]]),
])
def test_components_follow_the_off_diagonal_pattern(Q, expected):
    assert as_lists(vn._connected_components_from_Q(Q)) == expected


@pytest.mark.needs("scipy")
@pytest.mark.parametrize("convert", [
    lambda Q: Q, lambda Q: np.asfortranarray(Q), lambda Q: Q.tolist(), lambda Q: (Q != 0).astype(np.int16),
    lambda Q: Q.astype(np.float32), lambda Q: sp.csr_matrix(Q), lambda Q: sp.coo_array((Q != 0).astype(np.int64) * 3),
])
def test_components_agree_with_scipy_csgraph(convert):
    rng = np.random.default_rng(7)
    n = 60
    W = sp.random(n, n, density=0.02, random_state=rng).toarray()
    Q = W + W.T + np.diag(rng.random(n))
    count, labels = connected_components(sp.csr_matrix(Q - np.diag(np.diag(Q))), directed=False)
    want = sorted(sorted(np.flatnonzero(labels == k).tolist()) for k in range(count))
    got = as_lists(vn._connected_components_from_Q(convert(Q)))
    assert got == want  # listed by smallest node, which sorting reproduces
    assert count > 5


@pytest.mark.needs("scipy")
def test_components_of_a_long_path_need_no_recursion():
    n = 3000
    Q = sp.diags([np.full(n - 1, -1.0), np.full(n, 2.0), np.full(n - 1, -1.0)], [-1, 0, 1])
    assert as_lists(vn._connected_components_from_Q(Q)) == [list(range(n))]


@pytest.mark.parametrize("Q, reference", [
    (np.ones((3, 4)), lambda: np.zeros(3, dtype=bool)[3]),
    (np.ones(3), lambda: np.fill_diagonal(np.ones(3, dtype=np.int8), 0)),
    (np.array(2.0), lambda: ()[0]),
])
def test_component_search_errors_are_numpys(Q, reference, raised):
    assert raised(lambda: vn._connected_components_from_Q(Q)) == raised(reference)


def test_component_search_converts_with_the_modules_to_dense(monkeypatch):
    seen = []
    monkeypatch.setattr(vn, "_to_dense", lambda Q: seen.append(Q) or np.array([[1.0, 1.0], [1.0, 1.0]]))
    assert as_lists(vn._connected_components_from_Q("anything")) == [[0, 1]]
    assert seen == ["anything"]


# ---------------------------------------------------------------- _nullspace

def projector_onto_nullspace(A):
    A = np.asarray(A, dtype=float)
    return np.eye(A.shape[1]) - np.linalg.pinv(A) @ A


@pytest.mark.parametrize("module", MODULES)
@pytest.mark.parametrize("A, columns", [
    (np.ones((1, 5)), 4),
    (np.array([[1.0, 2, 3], [2, 4, 6]]), 2),
    (np.array([[1.0, 0, 0, 1], [0, 1, 0, -1]]), 2),
    (np.zeros((2, 4)), 4),
    (np.eye(3), 0),
    (np.vstack([np.eye(3), np.ones((1, 3))]), 0),
])
def test_nullspace_spans_the_free_directions(module, A, columns):
    U = module._nullspace(A)
    assert U.shape == (A.shape[1], columns)
    np.testing.assert_allclose(U.T @ U, np.eye(columns), atol=1e-12)
    np.testing.assert_allclose(U @ U.T, projector_onto_nullspace(A), atol=1e-12)


@pytest.mark.parametrize("module", MODULES)
@pytest.mark.parametrize("A, expected", [(np.zeros((0, 5)), np.eye(5)), (np.zeros((3, 0)), np.zeros((0, 0)))])
def test_nullspace_without_rows_or_columns(module, A, expected):
    U = module._nullspace(A)
    assert U.dtype == np.float64
    np.testing.assert_array_equal(U, expected)


def test_nullspace_tolerance_is_relative_to_the_largest_singular_value():
    A = np.diag([1.0, 1e-13, 0.0])
    assert vn._nullspace(A).shape == (3, 2)  # 1e-13 < 1e-12 * 1.0
    assert vn._nullspace(A, rtol=0).shape == (3, 1)  # every positive value counts
    assert vn._nullspace(A, 1e-14).shape == (3, 1)
    assert vn._nullspace(A, rtol=1).shape == (3, 3)  # equal to the threshold counts as zero


@pytest.mark.parametrize("A, reference", [
    (np.ones(3), lambda: np.linalg.svd(np.ones(3))),
    (np.zeros(0), lambda: ()[1]),
    (np.array(1.0), lambda: ()[0]),
])
def test_nullspace_errors_are_numpys(A, reference, raised):
    assert raised(lambda: vn._nullspace(A)) == raised(reference)


def test_nullspace_reads_the_array_interface_of_its_argument(raised):
    assert raised(lambda: vn._nullspace([[1.0, 1.0]])) == (AttributeError, "'list' object has no attribute 'size'")


# ---------------------------------------------------------------- _rowwise_diag_of_USUt

@pytest.mark.parametrize("layout", ["C", "F", "slice"])
def test_rowwise_diag_equals_the_diagonal_of_the_product(layout):
    rng = np.random.default_rng(3)
    base = rng.standard_normal((40, 70))
    U = {"C": base[:, :30].copy(), "F": np.asfortranarray(base[:, :30]), "slice": base[:, ::2][:, :30]}[layout]
    S = rng.standard_normal((30, 30))
    S = S @ S.T
    got = vn._rowwise_diag_of_USUt(U, S)
    np.testing.assert_allclose(got, np.diag(U @ S @ U.T), rtol=1e-12, atol=1e-12)
    # Summed in numpy's own order, so it is exactly numpy's row sum.
    np.testing.assert_array_equal(got, (U * (U @ S)).sum(axis=1))


def test_rowwise_diag_without_columns_is_zero():
    np.testing.assert_array_equal(vn._rowwise_diag_of_USUt(np.zeros((4, 0)), np.zeros((0, 0))), np.zeros(4))


def test_rowwise_diag_of_other_element_types_and_shapes_is_numpys(raised):
    U = np.arange(6, dtype=np.float32).reshape(3, 2)
    S = np.eye(2, dtype=np.float32)
    got = vn._rowwise_diag_of_USUt(U, S)
    assert got.dtype == np.float32
    np.testing.assert_array_equal(got, (U * (U @ S)).sum(axis=1))
    assert raised(lambda: vn._rowwise_diag_of_USUt(np.ones((3, 2)), np.ones((3, 3)))) == raised(
        lambda: np.ones((3, 2)) @ np.ones((3, 3)))


def test_rowwise_diag_overflow_is_reported_as_numpy_reports_it(raised):
    U, S = np.array([[1e200, 1.0]]), np.eye(2)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        got = vn._rowwise_diag_of_USUt(U, S)
    assert got.tolist() == [np.inf]
    assert [(w.category, str(w.message)) for w in caught] == [(RuntimeWarning, "overflow encountered in multiply")]
    with np.errstate(over="raise"):
        assert raised(lambda: vn._rowwise_diag_of_USUt(U, S)) == (FloatingPointError, "overflow encountered in multiply")
    with np.errstate(over="ignore"), warnings.catch_warnings():
        warnings.simplefilter("error")
        assert vn._rowwise_diag_of_USUt(U, S).tolist() == [np.inf]


@pytest.mark.needs("scipy")
def test_helpers_match_scipy_null_space_on_a_constraint_block():
    rng = np.random.default_rng(11)
    A = rng.standard_normal((3, 8))
    U = vn._nullspace(A)
    np.testing.assert_allclose(U @ U.T, la.null_space(A) @ la.null_space(A).T, atol=1e-12)

"""BYM constraints and the constrained log-determinant, against closed forms
(the matrix-tree theorem) and plain numpy."""
import math
import types
import warnings

import pytest

from tests.conftest import SUBCLASS_NOTE

np = pytest.importorskip("numpy")
try:
    import scipy.linalg
except ImportError:  # the cases that use it are marked needs("scipy")
    scipy = None

EPS = 1.4901161193847657e-10


def laplacian(W):
    W = np.asarray(W, dtype=float)
    return np.diag(W.sum(axis=1)) - W


def components_graph():
    """Five nodes: edges 0-2 and 1-3, node 4 alone."""
    W = np.zeros((5, 5))
    W[0, 2] = W[2, 0] = W[1, 3] = W[3, 1] = 1.0
    return laplacian(W)


# ---------------------------------------------------------------- constraints

@pytest.mark.parametrize("Q, per_component, expected", [
    (np.zeros((0, 0)), True, (0, np.zeros((0, 0)), np.zeros(0), [], 0, 0)),
    (np.zeros((0, 0)), False, (1, np.ones((1, 0)), [1.0], [], 0, 0)),
    (np.diag([1.0, 2.0, 3.0]), True, (0, np.zeros((0, 3)), np.zeros(0), [1, 1, 1], 3, 0)),
    (np.diag([1.0, 2.0, 3.0]), False, (4, np.ones((1, 3)), [1.0], [1, 1, 1], 3, 0)),
    (laplacian(np.eye(4, k=1) + np.eye(4, k=-1)), True, (1, np.ones((1, 4)), [0.0], [4], 0, 1)),
    (laplacian(np.eye(4, k=1) + np.eye(4, k=-1)), False, (1, np.ones((1, 4)), [1.0], [4], 0, 1)),
    (components_graph(), True,
     (2, [[1, 0, 1, 0, 0], [0, 1, 0, 1, 0]], [0.0, 0.0], [2, 2, 1], 1, 2)),
    (components_graph(), False, (2, np.ones((1, 5)), [1.0], [2, 2, 1], 1, 2)),
])
def test_constraints(mp, Q, per_component, expected):
    rankdef, A, e, cc_n, cc_n1, cc_n2 = expected
    info = mp.bym_constr_internal(Q, adjust_for_con_comp=per_component)
    assert list(info) == ["rankdef", "constr", "cc_n", "cc_n1", "cc_n2"]
    assert list(info["constr"]) == ["A", "e"]
    assert (info["rankdef"], info["cc_n1"], info["cc_n2"]) == (rankdef, cc_n1, cc_n2)
    assert all(type(info[k]) is int for k in ("rankdef", "cc_n1", "cc_n2"))
    got_A, got_e = info["constr"]["A"], info["constr"]["e"]
    assert got_A.dtype == got_e.dtype == np.float64
    assert got_A.shape == np.shape(A) and got_e.shape == np.shape(e)
    np.testing.assert_array_equal(got_A, A)
    np.testing.assert_array_equal(got_e, e)
    assert info["cc_n"].dtype == np.int64 and info["cc_n"].tolist() == cc_n


def test_constraints_read_only_the_pattern(mp, graphs):
    W = graphs.lattice(3, 4)
    base = mp.bym_constr_internal(W)
    weighted = W * np.random.default_rng(1).uniform(-3, 3, W.shape)
    weighted = weighted + weighted.T + np.diag(np.arange(12.0))
    again = mp.bym_constr_internal(weighted)
    np.testing.assert_array_equal(again["constr"]["A"], base["constr"]["A"])
    split = W.copy()
    split[0, 1] = split[1, 0] = split[0, 4] = split[4, 0] = np.nan  # NaN is no edge: node 0 alone
    info = mp.bym_constr_internal(split)
    assert info["cc_n"].tolist() == [1, 11] and info["rankdef"] == 1


@pytest.mark.parametrize("flag, rows", [(0, 1), ("", 1), ("yes", 2), ([1], 2), (None, 1)])
def test_constraint_mode_by_truth_value(mp, flag, rows):
    assert mp.bym_constr_internal(components_graph(), flag)["constr"]["A"].shape[0] == rows


def test_constraints_leave_the_argument_alone(mp):
    Q = components_graph()
    before = Q.copy()
    mp.bym_constr_internal(Q)
    np.testing.assert_array_equal(Q, before)


# ---------------------------------------------------------------- log-determinant

def spanning_trees(name, n):
    """Number of spanning trees (Kirchhoff) of a few families."""
    return {"path": 1, "cycle": n, "complete": n ** (n - 2), "star": 1}[name]


def family(name, n):
    if name == "path":
        return np.eye(n, k=1) + np.eye(n, k=-1)
    if name == "cycle":
        return np.roll(np.eye(n), 1, axis=0) + np.roll(np.eye(n), -1, axis=0)
    if name == "complete":
        return np.ones((n, n)) - np.eye(n)
    W = np.zeros((n, n))
    W[0, 1:] = W[1:, 0] = 1.0
    return W


@pytest.mark.parametrize("name", ["path", "cycle", "complete", "star"])
@pytest.mark.parametrize("n", [2, 5, 9])
def test_matrix_tree_theorem(mp, name, n):
    # Under the sum-to-zero constraint the Laplacian's determinant is the
    # product of its non-zero eigenvalues, n times the number of spanning trees.
    L = laplacian(family(name, n))
    got = mp.sparse_det_bym(L, eps=0.0)
    assert isinstance(got, np.float64)
    assert got == pytest.approx(math.log(n * spanning_trees(name, n)), rel=1e-12, abs=1e-12)
    assert mp.sparse_det_bym(L, eps=0.0, log=False) == pytest.approx(n * spanning_trees(name, n), rel=1e-12)


@pytest.mark.needs("scipy")
def test_grid_graph_spanning_trees(mp, graphs):
    # 192 spanning trees of the 3 x 3 grid; 2 x 4 grid: 56; per component the
    # logs add up.
    assert mp.sparse_det_bym(laplacian(graphs.lattice(3, 3)), eps=0.0) == pytest.approx(math.log(9 * 192), rel=1e-12)
    two = scipy.linalg.block_diag(laplacian(graphs.lattice(3, 3)), laplacian(graphs.lattice(2, 4)))
    assert mp.sparse_det_bym(two, eps=0.0) == pytest.approx(math.log(9 * 192) + math.log(8 * 56), rel=1e-12)


@pytest.mark.parametrize("Q, expected", [
    ([[1, -1], [-1, 1]], math.log(2 + EPS)),
    ([[1, -1, 0], [-1, 2, -1], [0, -1, 1]], math.log((1 + EPS * 4 / 3) * (3 + EPS * 4 / 3))),
])
def test_closed_forms_with_the_default_jitter(mp, Q, expected):
    assert mp.sparse_det_bym(Q) == pytest.approx(expected, rel=1e-14)
    assert mp.sparse_det_bym(Q, adjust_for_con_comp=False) == pytest.approx(expected, rel=1e-14)


def test_no_constraint_rows_is_the_plain_log_determinant(mp):
    rng = np.random.default_rng(3)
    X = rng.normal(size=(6, 6))
    Q = X @ X.T + np.eye(6)
    jitter = 1e-3 * np.mean(np.diag(Q))
    sign, expected = np.linalg.slogdet(Q + jitter * np.eye(6))
    assert sign == 1
    got = mp.sparse_det_bym(Q, constr={"A": np.zeros((0, 6))}, eps=1e-3)
    assert got == pytest.approx(expected, rel=1e-12)


@pytest.mark.needs("scipy")
def test_given_constraints_are_used_whatever_the_mode(mp):
    rng = np.random.default_rng(4)
    X = rng.normal(size=(5, 5))
    Q = X @ X.T
    A = rng.normal(size=(2, 5))
    # Reference: the log-determinant on the orthogonal complement of A's rows.
    U = scipy.linalg.null_space(A)
    expected = np.linalg.slogdet(U.T @ (Q + 0.5 * np.mean(np.diag(Q)) * np.eye(5)) @ U)[1]
    for mode in (True, False):
        got = mp.sparse_det_bym(Q, constr={"A": A.tolist(), "e": "never read"}, eps=0.5, adjust_for_con_comp=mode)
        assert got == pytest.approx(expected, rel=1e-12)


@pytest.mark.parametrize("Q, constr, log, expected", [
    (np.eye(3), {"A": np.eye(3)}, True, 0.0),          # nothing left free
    (np.eye(3), {"A": np.eye(3)}, False, 1.0),
    (np.zeros((0, 0)), None, True, 0.0),
    # dmean = 0: R = [[0]] fails to factorise, the retry adds 1e-12.
    (np.zeros((2, 2)), {"A": [[1.0, 1.0]]}, True, math.log(1e-12)),
])
def test_degenerate_cases(mp, Q, constr, log, expected):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # the mean of an empty diagonal
        got = mp.sparse_det_bym(Q, constr=constr, log=log)
    assert got == pytest.approx(expected, rel=1e-12, abs=1e-300)


@pytest.mark.parametrize("have_scipy", [True, False])
def test_negative_definite_fails_after_one_retry(mp, monkeypatch, have_scipy):
    monkeypatch.setattr(mp, "HAVE_SCIPY", have_scipy)
    with pytest.raises(np.linalg.LinAlgError):
        mp.sparse_det_bym(-np.eye(3), constr={"A": np.zeros((0, 3))})


@pytest.mark.needs("scipy")
def test_the_retry_uses_numpy_after_scipy_fails(mp, monkeypatch):
    calls = []

    class FakeLinalg:
        LinAlgError = scipy.linalg.LinAlgError

        @staticmethod
        def cho_factor(R, lower):
            calls.append(("scipy", R.copy(), lower))
            raise scipy.linalg.LinAlgError("not positive definite")

    monkeypatch.setattr(mp, "la", FakeLinalg)
    Q = np.array([[2.0, -1.0], [-1.0, 2.0]])
    got = mp.sparse_det_bym(Q, constr={"A": np.zeros((0, 2))}, eps=0.0)
    assert got == pytest.approx(math.log(3.0 + 2e-12), rel=1e-13)  # numpy's factor of R + 1e-12 I
    assert len(calls) == 1 and calls[0][2] is True
    np.testing.assert_array_equal(calls[0][1], Q)


@pytest.mark.needs("scipy")
def test_the_factorisation_is_scipys_to_the_last_bit(mp, monkeypatch, graphs):
    # With scipy's own module the factor is computed without the interpreter
    # lock; through any other `la` it is la.cho_factor's. Both agree exactly.
    M = laplacian(graphs.lattice(6, 7)) + np.diag(np.linspace(0.1, 2.0, 42))
    direct = mp.sparse_det_bym(M)
    calls = []

    def cho_factor(R, lower):
        calls.append(R.shape)
        return scipy.linalg.cho_factor(R, lower=lower)

    monkeypatch.setattr(mp, "la", types.SimpleNamespace(cho_factor=cho_factor, LinAlgError=scipy.linalg.LinAlgError))
    assert mp.sparse_det_bym(M) == direct and calls == [(41, 41)]


@pytest.mark.needs("scipy")
def test_other_scipy_errors_are_not_retried(mp):
    with pytest.raises(ValueError) as info:
        mp.sparse_det_bym(np.array([[1.0, np.nan], [np.nan, 1.0]]), constr={"A": np.zeros((0, 2))})
    assert str(info.value) == "array must not contain infs or NaNs"


def test_scipy_and_numpy_factorisations_agree(mp, monkeypatch, graphs):
    L = laplacian(graphs.lattice(4, 5))
    with_scipy = mp.sparse_det_bym(L)
    monkeypatch.setattr(mp, "HAVE_SCIPY", False)
    assert mp.sparse_det_bym(L) == pytest.approx(with_scipy, rel=1e-13)


@pytest.mark.parametrize("rankdef", [None, 0, 7, 2.9, True, np.int64(3)])
def test_rankdef_does_not_change_the_result(mp, rankdef):
    Q = laplacian(np.ones((4, 4)) - np.eye(4))
    assert mp.sparse_det_bym(Q, rankdef=rankdef) == mp.sparse_det_bym(Q)


class Constraint(dict):
    pass


@pytest.mark.parametrize("kwargs, error, message", [
    ({"rankdef": "x"}, TypeError, "Argument 'rankdef' has incorrect type (expected int, got str)"),
    ({"constr": [[1, 1]]}, TypeError, "Argument 'constr' has incorrect type (expected dict, got list)"),
    ({"constr": Constraint(A=[[1, 1]])}, TypeError,
     "Argument 'constr' has incorrect type (expected dict, got Constraint)" + SUBCLASS_NOTE),
    ({"eps": "1e-3"}, TypeError, "must be real number, not str"),
    ({"eps": None}, TypeError, "must be real number, not NoneType"),
    # rankdef first, then the flags, eps, and constr last.
    ({"rankdef": "x", "eps": "y", "constr": []}, TypeError,
     "Argument 'rankdef' has incorrect type (expected int, got str)"),
    ({"eps": "y", "constr": []}, TypeError, "must be real number, not str"),
    ({"constr": {"e": [0.0]}}, KeyError, "'A'"),
    ({"constr": {"A": [1.0, 1.0]}}, np.linalg.LinAlgError,
     "1-dimensional array given. Array must be at least two-dimensional"),
])
def test_argument_errors(mp, kwargs, error, message):
    with pytest.raises(error) as info:
        mp.sparse_det_bym(np.eye(2), **kwargs)
    assert str(info.value) == message


def test_log_false_overflows_as_the_host_does(mp):
    with pytest.raises(OverflowError) as info:
        mp.sparse_det_bym(np.diag([1e300, 1e300, 1e300]), constr={"A": np.zeros((0, 3))}, log=False)
    assert str(info.value) == "math range error"


def test_arguments_are_left_unchanged(mp):
    Q = laplacian(np.ones((3, 3)) - np.eye(3))
    A = np.ones((1, 3))
    before = Q.copy()
    mp.sparse_det_bym(Q, constr={"A": A})
    mp.sparse_det_bym(Q)
    np.testing.assert_array_equal(Q, before)
    np.testing.assert_array_equal(A, np.ones((1, 3)))

"""varnorm_internal and varnorm: the scaled matrix and the marginal variances,
against closed forms and independent references."""
import ast
import math
import tracemalloc
import types
import warnings

import pytest

np = pytest.importorskip("numpy")
try:
    import scipy.linalg as la
    import scipy.sparse as sp
except ImportError:  # the cases that use it are marked needs("scipy")
    la = sp = None

from quorval import varnorm as vn

EPS = 2.0 ** -26


def ring(n):
    return 2 * np.eye(n) - np.roll(np.eye(n), 1, axis=0) - np.roll(np.eye(n), -1, axis=0)


def path(n):
    return np.diag(np.r_[1.0, 2 * np.ones(n - 2), 1.0]) - np.eye(n, k=1) - np.eye(n, k=-1)


def laplacian(W):
    W = np.asarray(W, dtype=float)
    return np.diag(W.sum(axis=1)) - W


def geometric_mean(x):
    return math.exp(np.log(x).mean())


def reference(Q, A=None, eps=EPS):
    """Per component: variances of U (U^T (QQ + lam eps I) U)^-1 U^T with U from
    scipy's null_space of the constraint rows touching the component."""
    Q = np.asarray(Q, dtype=float)
    n = Q.shape[0]
    out, var = Q.copy(), np.zeros(n)
    pattern = sp.csr_matrix((np.abs(Q) > 0) & ~np.eye(n, dtype=bool))
    count, labels = sp.csgraph.connected_components(pattern, directed=False)
    for label in range(count):
        comp = np.flatnonzero(labels == label)
        block = np.ix_(comp, comp)
        if comp.size == 1:
            out[block], var[comp] = 1.0, 1.0
            continue
        rows = np.zeros((0, comp.size)) if A is None else np.asarray(A, dtype=float)[:, comp]
        rows = rows[np.abs(rows).sum(axis=1) > 0]
        U = la.null_space(rows) if rows.shape[0] else np.eye(comp.size)
        QQ = Q[block]
        S = U.T @ (QQ + QQ.diagonal().max() * eps * np.eye(comp.size)) @ U
        mvar = np.diag(U @ np.linalg.inv(S) @ U.T)
        fac = geometric_mean(mvar)
        out[block], var[comp] = fac * QQ, mvar / fac
    return out, var


def assert_result(result, Q, var, rtol=1e-10):
    assert list(result) == ["Q", "var"]
    assert result["Q"].dtype == np.float64 and result["var"].dtype == np.float64
    np.testing.assert_allclose(result["Q"], Q, rtol=rtol, atol=1e-14)
    np.testing.assert_allclose(result["var"], var, rtol=rtol)


# ---------------------------------------------------------------- closed forms

def test_two_nodes_without_constraints():
    Q = np.array([[2.0, -1.0], [-1.0, 2.0]])
    d = 2 + 2 * EPS
    fac = d / (d * d - 1)
    assert_result(vn.varnorm_internal(Q), fac * Q, [1.0, 1.0], rtol=1e-14)


def test_two_nodes_with_a_sum_to_zero_row():
    Q = np.array([[1.0, -1.0], [-1.0, 1.0]])
    assert_result(vn.varnorm_internal(Q, {"A": [[1.0, 1.0]]}), Q / (4 + 2 * EPS), [1.0, 1.0], rtol=1e-14)


@pytest.mark.parametrize("n", [3, 8, 25])
def test_ring_scales_by_the_mean_of_the_inverse_eigenvalues(n):
    Q = ring(n)
    lam = 2 - 2 * np.cos(2 * np.pi * np.arange(1, n) / n)
    fac = np.sum(1.0 / (lam + 2 * EPS)) / n
    result = vn.varnorm_internal(Q, {"A": np.ones((1, n))})
    assert_result(result, fac * Q, np.ones(n), rtol=1e-11)
    # Without jitter the ring's generalised variance is (n^2 - 1) / (12 n).
    np.testing.assert_allclose(fac, (n * n - 1) / (12 * n), rtol=1e-6)


@pytest.mark.needs("scipy")
@pytest.mark.parametrize("n", [2, 5, 12])
def test_path_variances_follow_the_resistance_distances(n):
    i = np.arange(1, n + 1)
    generalised = ((i - 1) * i + (n - i) * (n - i + 1)) / (2 * n) - (n * n - 1) / (6 * n)
    g = geometric_mean(generalised)
    result = vn.varnorm_internal(sp.csr_matrix(path(n)), {"A": np.ones((1, n))})
    assert_result(result, g * path(n), generalised / g, rtol=1e-5)
    assert geometric_mean(result["var"]) == pytest.approx(1.0, abs=1e-13)


def test_block_diagonal_with_a_singleton():
    Q = np.zeros((3, 3))
    Q[:2, :2] = [[1.0, -1.0], [-1.0, 1.0]]
    Q[2, 2] = 5.0
    want_Q = np.zeros((3, 3))
    want_Q[:2, :2] = Q[:2, :2] / (4 + 2 * EPS)
    want_Q[2, 2] = 1.0
    for A in ([[1.0, 1.0, 0.0]], [[1.0, 1.0, 0.0], [0.0, 0.0, 1.0]]):
        assert_result(vn.varnorm_internal(Q, {"A": A}), want_Q, [1.0, 1.0, 1.0], rtol=1e-14)


@pytest.mark.parametrize("diagonal", [0.0, -2.0, 7.0, np.nan])
def test_isolated_node_gets_unit_precision_and_variance(diagonal):
    Q = np.diag([2.0, diagonal])
    result = vn.varnorm_internal(Q, {"A": [[1.0, 1.0]]})
    assert result["Q"].tolist() == [[1.0, 0.0], [0.0, 1.0]]
    assert result["var"].tolist() == [1.0, 1.0]


# ---------------------------------------------------------------- independent reference

def random_components(rng, sizes, isolated):
    blocks = []
    for k in sizes:
        W = np.triu(rng.random((k, k)) * (rng.random((k, k)) < 0.6), 1)
        W[np.arange(k - 1), np.arange(1, k)] += 0.5  # keep each block connected
        blocks.append(laplacian(W + W.T))
    blocks += [np.array([[rng.random()]]) for _ in range(isolated)]
    Q = la.block_diag(*blocks)
    perm = rng.permutation(Q.shape[0])
    return Q[np.ix_(perm, perm)]


@pytest.mark.needs("scipy")
def test_each_component_is_scaled_to_unit_geometric_mean():
    rng = np.random.default_rng(5)
    Q = random_components(rng, [6, 3, 10, 2], isolated=3)
    n = Q.shape[0]
    result = vn.varnorm_internal(Q, {"A": np.ones((1, n)), "e": np.zeros(1)})
    want_Q, want_var = reference(Q, np.ones((1, n)))
    assert_result(result, want_Q, want_var)
    count, labels = sp.csgraph.connected_components(sp.csr_matrix(Q - np.diag(np.diag(Q))), directed=False)
    assert count == 7
    for label in range(count):
        comp = np.flatnonzero(labels == label)
        assert geometric_mean(result["var"][comp]) == pytest.approx(1.0, abs=1e-12)
        block = np.ix_(comp, comp)
        if comp.size > 1:
            ratio = result["Q"][block][Q[block] != 0] / Q[block][Q[block] != 0]
            np.testing.assert_allclose(ratio, ratio[0], rtol=1e-14)
    outside = np.not_equal.outer(labels, labels)
    assert not result["Q"][outside].any()


@pytest.mark.needs("scipy")
def test_general_constraints_against_scipy_null_space():
    rng = np.random.default_rng(9)
    Q = random_components(rng, [7, 5], isolated=1)
    n = Q.shape[0]
    Q += np.diag(rng.random(n))  # proper precision, so rows of any kind apply
    # A row within each component of two or more nodes and one across both.
    # Each row spreads over its whole component: a row that pins a single node
    # leaves that node no variance, and the scaling of its component then
    # rests on rounding noise that no two LAPACK builds agree on.
    count, labels = sp.csgraph.connected_components(sp.csr_matrix(Q - np.diag(np.diag(Q))), directed=False)
    sizes = np.bincount(labels)
    linked = [label for label in range(count) if sizes[label] > 1]
    A = np.zeros((3, n))
    for row, label in enumerate(linked):
        A[row, labels == label] = rng.standard_normal(sizes[label])
    A[2, np.isin(labels, linked)] = rng.standard_normal(sizes[linked].sum())
    assert_result(vn.varnorm_internal(Q, {"A": A}), *reference(Q, A))
    assert_result(vn.varnorm_internal(Q, {"A": A}, eps=0.25), *reference(Q, A, eps=0.25))


@pytest.mark.needs("scipy")
@pytest.mark.parametrize("constr", [None, {}, {"e": [0.0]}, {"A": None, "e": None}, {"A": np.zeros((0, 4))},
                                    {"A": [[0.0, 0.0, 0.0, 5.0]]}])
def test_constraints_that_do_not_reach_a_component_change_nothing(constr):
    Q = np.zeros((4, 4))
    Q[:3, :3] = [[2.0, -1.0, 0.0], [-1.0, 2.0, -1.0], [0.0, -1.0, 2.0]]
    Q[3, 3] = 1.0
    want = vn.varnorm_internal(Q[:3, :3])
    got = vn.varnorm_internal(Q, constr)
    np.testing.assert_array_equal(got["Q"][:3, :3], want["Q"])
    np.testing.assert_array_equal(got["var"][:3], want["var"])
    assert_result(got, *reference(Q))


@pytest.mark.needs("scipy")
def test_renumbering_the_nodes_permutes_the_result():
    rng = np.random.default_rng(2)
    Q = random_components(rng, [5, 4], isolated=2)
    n = Q.shape[0]
    A = np.ones((1, n))
    perm = rng.permutation(n)
    base = vn.varnorm_internal(Q, {"A": A})
    moved = vn.varnorm_internal(Q[np.ix_(perm, perm)], {"A": A[:, perm]})
    np.testing.assert_allclose(moved["Q"], base["Q"][np.ix_(perm, perm)], rtol=1e-12, atol=1e-15)
    np.testing.assert_allclose(moved["var"], base["var"][perm], rtol=1e-12)


# ---------------------------------------------------------------- input forms

def lattice(side):
    idx = np.arange(side * side).reshape(side, side)
    W = np.zeros((side * side,) * 2)
    for a, b in [(idx[:, :-1], idx[:, 1:]), (idx[:-1, :], idx[1:, :])]:
        W[a.ravel(), b.ravel()] = W[b.ravel(), a.ravel()] = 1.0
    return laplacian(W)


@pytest.mark.parametrize("convert", [
    lambda Q: Q.tolist(), np.asfortranarray, lambda Q: Q.astype(np.int64),
    pytest.param(sp and sp.csr_matrix, marks=pytest.mark.needs("scipy")),
    pytest.param(lambda Q: sp.csr_matrix(Q.astype(np.int32)), marks=pytest.mark.needs("scipy")),
    pytest.param(sp and sp.csr_array, marks=pytest.mark.needs("scipy")),
    pytest.param(sp and sp.coo_array, marks=pytest.mark.needs("scipy")),
    pytest.param(lambda Q: sp.dok_array(Q), marks=pytest.mark.needs("scipy")),
])
def test_every_matrix_form_gives_the_same_result(convert):
    Q = lattice(4)
    A = {"A": np.ones((1, 16))}
    want = vn.varnorm_internal(Q, A)
    got = vn.varnorm_internal(convert(Q), A)
    np.testing.assert_array_equal(got["Q"], want["Q"])
    np.testing.assert_array_equal(got["var"], want["var"])


def traced_peak(fn):
    tracemalloc.start()
    try:
        fn()
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


@pytest.mark.needs("scipy")
@pytest.mark.parametrize("name", ["varnorm_internal", "varnorm"])
def test_a_sparse_matrix_needs_no_more_memory_than_a_dense_one(name):
    # Its dense form is copied into the working matrix and then let go, so a
    # sparse Q costs what a dense one does.
    Q = lattice(12)
    constr = {"A": np.ones((1, Q.shape[0]))}
    S = sp.csr_matrix(Q)
    f = getattr(vn, name)
    dense, sparse = traced_peak(lambda: f(Q, constr)), traced_peak(lambda: f(S, constr))
    assert sparse <= dense + 0.05 * Q.nbytes, (sparse / Q.nbytes, dense / Q.nbytes)


@pytest.mark.parametrize("A", [np.ones((1, 16)).tolist(), np.asfortranarray(np.ones((2, 16))),
                               np.ones((16, 2)).T, np.ones((1, 16), dtype=np.int8)])
def test_constraint_matrix_in_any_array_form(A):
    Q = lattice(4)
    want = vn.varnorm_internal(Q, {"A": np.ones((1, 16))})
    got = vn.varnorm_internal(Q, {"A": A})
    np.testing.assert_allclose(got["Q"], want["Q"], rtol=1e-12, atol=1e-15)
    np.testing.assert_allclose(got["var"], want["var"], rtol=1e-12)


def test_arguments_are_left_unchanged_and_results_are_new():
    Q = lattice(3)
    keep = Q.copy()
    A = np.ones((1, 9))
    result = vn.varnorm_internal(Q, {"A": A})
    np.testing.assert_array_equal(Q, keep)
    assert result["Q"] is not Q and not np.shares_memory(result["Q"], Q)
    assert result["Q"].flags.c_contiguous and result["Q"].flags.writeable
    np.testing.assert_array_equal(A, np.ones((1, 9)))


def test_empty_matrix():
    result = vn.varnorm_internal(np.zeros((0, 0)))
    assert result["Q"].shape == (0, 0) and result["var"].shape == (0,)


def test_varnorm_is_the_scaled_matrix_of_varnorm_internal():
    Q = lattice(3)
    for constr in (None, {"A": np.ones((1, 9))}):
        np.testing.assert_array_equal(vn.varnorm(Q, constr, 1e-6), vn.varnorm_internal(Q, constr, 1e-6)["Q"])


@pytest.mark.needs("scipy")
@pytest.mark.parametrize("flags", [{"HAVE_SCIPY": False}, {"la": None}])
def test_numpy_inverse_without_scipy_agrees(flags, monkeypatch):
    rng = np.random.default_rng(4)
    Q = random_components(rng, [6, 4], isolated=1)
    A = {"A": np.ones((1, Q.shape[0]))}
    want = vn.varnorm_internal(Q, A)
    for name, value in flags.items():
        monkeypatch.setattr(vn, name, value)
    got = vn.varnorm_internal(Q, A)
    np.testing.assert_allclose(got["Q"], want["Q"], rtol=1e-10, atol=1e-15)
    np.testing.assert_allclose(got["var"], want["var"], rtol=1e-10)


@pytest.mark.parametrize("have_scipy", [pytest.param(True, marks=pytest.mark.needs("scipy")), False])
def test_matrix_not_positive_definite_falls_back_to_the_inverse(have_scipy, monkeypatch):
    # Cholesky fails on R = Q - eps I; the inverse still has a positive diagonal.
    monkeypatch.setattr(vn, "HAVE_SCIPY", have_scipy)
    Q = np.array([[-1.0, 2.0], [2.0, -1.0]])
    e = 1 + EPS
    fac = e / (4 - e * e)
    assert_result(vn.varnorm_internal(Q), fac * Q, [1.0, 1.0], rtol=1e-14)


# ---------------------------------------------------------------- degenerate numbers

def recorded(fn):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        out = fn()
    return out, [(w.category, str(w.message)) for w in caught]


def test_a_constraint_that_pins_a_node_gives_nan_and_infinity_with_numpys_warnings():
    Q = np.array([[1.0, -1.0], [-1.0, 1.0]])
    result, caught = recorded(lambda: vn.varnorm_internal(Q, {"A": [[1.0, 0.0]]}))
    mvar = np.array([0.0, 1 / (1 + EPS)])
    _, expected = recorded(lambda: (np.log(mvar), mvar / 0.0))
    assert caught == expected == [(RuntimeWarning, "divide by zero encountered in log"),
                                  (RuntimeWarning, "divide by zero encountered in divide"),
                                  (RuntimeWarning, "invalid value encountered in divide")]
    assert result["Q"].tolist() == [[0.0, -0.0], [-0.0, 0.0]]
    assert np.isnan(result["var"][0]) and result["var"][1] == np.inf


def test_negative_variances_give_nan_blocks():
    Q = np.array([[1.0, 2.0, 0.0], [2.0, 1.0, 0.0], [0.0, 0.0, 3.0]])
    result, caught = recorded(lambda: vn.varnorm_internal(Q))
    assert caught == [(RuntimeWarning, "invalid value encountered in log")]
    assert np.isnan(result["Q"][:2, :2]).all() and np.isnan(result["var"][:2]).all()
    assert result["Q"][2, 2] == 1.0 and result["var"][2] == 1.0


def test_full_column_rank_constraints_without_scipy_give_nan_variances(monkeypatch):
    monkeypatch.setattr(vn, "HAVE_SCIPY", False)
    Q = np.array([[1.0, -1.0], [-1.0, 1.0]])
    result, caught = recorded(lambda: vn.varnorm_internal(Q, {"A": np.eye(2)}))
    assert [m for _, m in caught] == ["divide by zero encountered in log", "invalid value encountered in divide"]
    assert result["Q"].tolist() == [[0.0, -0.0], [-0.0, 0.0]]
    assert np.isnan(result["var"]).all()


class EmptyRefused(Exception):
    pass


class RefusesEmptyMatrices:
    """scipy.linalg as releases behave that refuse a 0 x 0 matrix."""

    LinAlgError = la and la.LinAlgError

    @staticmethod
    def cho_factor(R, lower=False):
        if np.asarray(R).size == 0:
            raise EmptyRefused("cho_factor: empty matrix")
        return la.cho_factor(R, lower=lower)

    @staticmethod
    def cho_solve(factor, b):
        if np.asarray(b).size == 0:
            raise EmptyRefused("cho_solve: (shape(c,0)==shape(b,0)) failed for 2nd argument b")
        return la.cho_solve(factor, b)


@pytest.mark.needs("scipy")
@pytest.mark.parametrize("library", [la, RefusesEmptyMatrices])
@pytest.mark.parametrize("name", ["varnorm_internal", "varnorm"])
def test_constraints_that_leave_no_free_direction_give_a_zero_block_and_nan_variances(library, name, monkeypatch):
    # A three-node ring with a two-node island that two rows pin down fully.
    Q = la.block_diag(ring(3), [[1.0, -1.0], [-1.0, 1.0]])
    A = np.zeros((2, 5))
    A[0, 3] = A[1, 4] = 1.0
    monkeypatch.setattr(vn, "la", library)
    result, caught = recorded(lambda: getattr(vn, name)(Q, {"A": A}))
    assert [(c, m) for c, m in caught] == [(RuntimeWarning, "divide by zero encountered in log"),
                                           (RuntimeWarning, "invalid value encountered in divide")]
    alone = vn.varnorm_internal(ring(3))
    scaled = result if name == "varnorm" else result["Q"]
    np.testing.assert_array_equal(scaled[:3, :3], alone["Q"])
    assert scaled[3:, 3:].tolist() == [[0.0, -0.0], [-0.0, 0.0]]
    assert np.signbit(scaled[3:, 3:]).tolist() == [[False, True], [True, False]]
    if name == "varnorm_internal":
        np.testing.assert_array_equal(result["var"][:3], alone["var"])
        assert np.isnan(result["var"][3:]).all()


@pytest.mark.needs("scipy")
def test_non_finite_blocks_meet_scipys_cholesky_check():
    Q = np.array([[np.nan, -1.0], [-1.0, 2.0]])
    with pytest.raises(ValueError) as info:
        vn.varnorm_internal(Q)
    with pytest.raises(ValueError) as reference_error:
        la.cho_factor(np.full((2, 2), np.nan), lower=True)
    assert str(info.value) == str(reference_error.value)


def test_infinite_jitter_is_reported_as_numpy_reports_it():
    Q = np.array([[np.inf, -1.0], [-1.0, 2.0]])
    with np.errstate(invalid="raise"), pytest.raises(FloatingPointError) as info:
        vn.varnorm_internal(Q)
    assert str(info.value) == "invalid value encountered in multiply"


def test_overflowing_constraint_sums_warn_as_numpy_does():
    Q = np.array([[1.0, -1.0], [-1.0, 1.0]])
    result, caught = recorded(lambda: vn.varnorm_internal(Q, {"A": [[1e308, 1e308]]}))
    _, expected = recorded(lambda: np.abs(np.array([[1e308, 1e308]])).sum(axis=1))
    assert caught == expected and expected
    np.testing.assert_allclose(result["Q"], Q / (4 + 2 * EPS), rtol=1e-14)


# ---------------------------------------------------------------- constraint errors


@pytest.mark.parametrize("A, reference", [
    ([1.0, 1.0, 1.0], lambda: np.ones(3)[:, [0, 1, 2]]),
    (np.array(1.0), lambda: np.array(1.0)[:, [0, 1, 2]]),
    ([[1.0, 1.0]], lambda: np.ones((1, 2))[:, np.array([0, 1, 2])]),
    ([["a", "b", "c"]], lambda: np.asarray([["a", "b", "c"]], dtype=float)),
])
def test_constraint_matrix_errors_are_numpys(A, reference, raised):
    Q = path(3)
    assert raised(lambda: vn.varnorm_internal(Q, {"A": A})) == raised(reference)


def test_constraints_are_read_only_for_components_of_several_nodes():
    result = vn.varnorm_internal(np.diag([3.0, 4.0]), {"A": "not a matrix"})
    assert result["Q"].tolist() == [[1.0, 0.0], [0.0, 1.0]]


# ---------------------------------------------------------------- shape reported against the buffer

# Run in a child: before sizes came from the buffer, a shape claiming more
# than the buffer holds made the scaling write far outside it. With only the
# working copy lying, the result is the honest one; when every array numpy
# makes lies, a size that reaches numpy or scipy itself may be refused there.
LYING_SHAPE = """
import types
import numpy as np
from quorval import varnorm as vn

class Claims(np.ndarray):
    claimed = None

    @property
    def shape(self):
        return Claims.claimed

def lying(make):
    return lambda *args, **kwargs: make(*args, **kwargs).view(Claims)

fake = types.SimpleNamespace(**{k: getattr(np, k) for k in dir(np) if not k.startswith("__")})
Q = np.diag([1.0, 2.0, 2.0, 1.0]) - np.eye(4, k=1) - np.eye(4, k=-1)
for claimed in [(4000, 4000), (2, 2), (0,), ()]:
    for names in [("array",), ("array", "asarray", "empty", "ascontiguousarray")]:
        Claims.claimed = claimed
        for name in names:
            setattr(fake, name, lying(getattr(np, name)))
        vn.np = fake
        for constr in (None, {"A": np.ones((1, 4))}):
            try:
                result = vn.varnorm_internal(Q, constr)
                outcome = (np.asarray(result["Q"]).tolist(), np.asarray(result["var"]).tolist())
            except Exception as e:
                outcome = type(e).__name__
            print(repr((len(names), constr is None, outcome)))
        vn.np = np
        for name in names:
            setattr(fake, name, getattr(np, name))
fake.array = lambda *args, **kwargs: np.ones((2, 3)).view(Claims)
Claims.claimed = (3, 3)
vn.np = fake
try:
    vn.varnorm_internal(Q)
except ValueError as e:
    print(e)
"""


@pytest.mark.needs("scipy")
def test_sizes_come_from_the_buffer_not_from_a_reported_shape(run_python):
    done = run_python(LYING_SHAPE, timeout=120)
    assert done.returncode == 0, done.stderr
    *lines, last = done.stdout.splitlines()
    honest = {constr is None: vn.varnorm_internal(path(4), constr) for constr in (None, {"A": np.ones((1, 4))})}
    honest = {k: (r["Q"].tolist(), r["var"].tolist()) for k, r in honest.items()}
    outcomes = [ast.literal_eval(line) for line in lines]
    assert len(outcomes) == 16
    for count, unconstrained, outcome in outcomes:
        if count == 1:
            assert outcome == honest[unconstrained]
        else:
            assert outcome == honest[unconstrained] or outcome in ("TypeError", "ValueError", "IndexError")
    assert last == "Q must be a square matrix; got shape (2, 3)"


# ---------------------------------------------------------------- late binding and replaced helpers

@pytest.mark.needs("scipy")
def test_helpers_and_math_are_looked_up_at_call_time(monkeypatch):
    Q = la.block_diag(path(3), path(2), [[4.0]])
    counts = {"_nullspace": 0, "_rowwise_diag_of_USUt": 0}
    for name in counts:
        original = getattr(vn, name)

        def counted(*args, _original=original, _name=name):
            counts[_name] += 1
            return _original(*args)

        monkeypatch.setattr(vn, name, counted)
    monkeypatch.setattr(vn, "math", types.SimpleNamespace(exp=lambda x: 2.0))
    result = vn.varnorm_internal(Q, {"A": np.ones((1, 6))})
    assert counts == {"_nullspace": 2, "_rowwise_diag_of_USUt": 2}
    np.testing.assert_array_equal(result["Q"], la.block_diag(2 * path(3), 2 * path(2), [[1.0]]))


@pytest.mark.parametrize("comps", [
    [[0, 1, 2]],
    [np.array([True, True, True])],
    [np.array([-3, -2, -1], dtype=np.int32)],
    [np.array([0, 1, 2], dtype=np.uint8)],
])
def test_component_lists_are_read_as_numpy_indexes(comps, monkeypatch):
    Q = path(3)
    want = vn.varnorm_internal(Q)
    monkeypatch.setattr(vn, "_connected_components_from_Q", lambda Q: comps)
    got = vn.varnorm_internal(Q)
    np.testing.assert_array_equal(got["Q"], want["Q"])
    np.testing.assert_array_equal(got["var"], want["var"])


@pytest.mark.parametrize("comps, reference", [
    ([[0, 5]], lambda: np.eye(3)[np.ix_([0, 5], [0, 5])]),
    ([[-4]], lambda: np.eye(3)[np.ix_([-4], [-4])]),
    ([[[0, 1]]], lambda: np.ix_([[0, 1]], [[0, 1]])),
    ([np.array([0.0, 1.0])], lambda: np.eye(3)[np.ix_(np.array([0.0, 1.0]), np.array([0.0, 1.0]))]),
    ([[]], lambda: np.max(np.diag(np.zeros((0, 0))))),
    (5, lambda: iter(5)),
])
def test_replaced_component_search_meets_numpys_errors(comps, reference, monkeypatch, raised):
    monkeypatch.setattr(vn, "_connected_components_from_Q", lambda Q: comps)
    assert raised(lambda: vn.varnorm_internal(path(3))) == raised(reference)


@pytest.mark.parametrize("name, make", [
    ("array", lambda np_: lambda x, dtype=None, order=None: np_.asarray(x, dtype=np_.float32)),
    ("empty", lambda np_: lambda shape, dtype=None: np_.empty(shape, dtype=np_.float32)),
    ("empty", lambda np_: lambda shape, dtype=None: np_.empty(3)),
])
def test_arrays_from_a_replaced_numpy_are_checked(name, make, monkeypatch):
    fake = types.SimpleNamespace(**{k: getattr(np, k) for k in dir(np) if not k.startswith("__")})
    setattr(fake, name, make(np))
    monkeypatch.setattr(vn, "np", fake)
    with pytest.raises(TypeError) as info:
        vn.varnorm_internal(path(3))
    assert str(info.value).startswith(f"np.{name} did not give ")

"""mixprior_phi, first half: the arguments, the distance grid on the graph
path (with its thread pool) and on the eigenvalue path, and the filtering of
the grid."""
import re
import sys
import threading
import time
import types

import pytest

np = pytest.importorskip("numpy")
try:
    import scipy.linalg
except ImportError:  # the cases that use it are marked needs("scipy")
    scipy = None

# The graph path's grid of theta = logit(phi): 40 points from -15 to 0, then 1 to 12.
GRAPH_THETA = np.concatenate([np.linspace(-15, 0, 40), np.arange(1, 13)])
GRAPH_PHI = 1.0 / (1.0 + np.exp(-GRAPH_THETA))
EIGEN_THETA = np.linspace(-15, 12, 1000)


def squared_distance_reference(phi, n, f, nonnull, rankdef):
    """d(phi)^2 from the non-null eigenvalues of the structure matrix:
    n phi f - rankdef log(1 - phi) - sum log(1 - phi + phi / mu)."""
    phi = np.asarray(phi)[:, None]
    return (n * phi * f - rankdef * np.log1p(-phi) - np.log(1 - phi + phi / nonnull).sum(axis=1, keepdims=True))[:, 0]


def graph_distance_reference(phi, Qs, var):
    """d(phi)^2 of a connected graph from the eigenvalues of its scaled
    Laplacian Qs, with the log-determinants' relative jitter (0.01 * 2^-26
    times the mean diagonal) on both the shifted and the plain matrix."""
    n = Qs.shape[0]
    jitter = 0.01 * 2.0 ** -26
    mu = np.linalg.eigvalsh(Qs)[1:]
    out = []
    for p in phi:
        c = p / (1 - p)
        shifted = np.log(mu + c + jitter * (np.mean(np.diag(Qs)) + c)).sum()
        plain = np.log(mu + jitter * np.mean(np.diag(Qs))).sum()
        bb = n * np.log((1 - p) / p) + shifted - (plain - n * np.log(p))
        out.append(n * p * (var.mean() - 1) - bb)
    return np.array(out)


# ---------------------------------------------------------------- arguments

@pytest.mark.parametrize("kwargs, error, message", [
    ({}, ValueError, "Give exactly one of `graph` or `Q` (unless using eigenvalues)."),
    ({"graph": np.eye(2), "Q": np.eye(2)}, ValueError, "Give exactly one of `graph` or `Q` (unless using eigenvalues)."),
    ({"eigenvalues": [1.0, 2.0]}, ValueError, "Give exactly one of `graph` or `Q` (unless using eigenvalues)."),
    ({"eigenvalues": [1.0, 2.0], "marginal_variances": 1.0}, ValueError,
     "`rankdef` is required when providing eigenvalues."),
    ({"graph": np.eye(2), "rankdef": "2"}, TypeError, "Argument 'rankdef' has incorrect type (expected int, got str)"),
    ({"graph": np.eye(2), "lambda_": "3"}, TypeError, "Argument 'lambda_' has incorrect type (expected float, got str)"),
    ({"graph": np.eye(2), "u": "0.5"}, TypeError, "must be real number, not str"),
    ({"graph": np.eye(2), "eps": None}, TypeError, "must be real number, not NoneType"),
    # alpha is converted first, then rankdef, u, lambda_ ...
    ({"alpha": "x", "rankdef": "y"}, TypeError, "must be real number, not str"),
    ({"rankdef": "y", "u": "z", "lambda_": "w"}, TypeError,
     "Argument 'rankdef' has incorrect type (expected int, got str)"),
    ({"u": "z", "lambda_": "w"}, TypeError, "must be real number, not str"),
    # The flags are assertions, checked before the matrix arguments.
    ({"varnorm": False}, AssertionError, ""),
    ({"varnorm": None, "graph": "not a matrix"}, AssertionError, ""),
    ({"adjust_for_con_comp": 0}, AssertionError, ""),
])
def test_argument_errors(mp, kwargs, error, message):
    kwargs = {"alpha": 0.1, **kwargs}
    with pytest.raises(error) as info:
        mp.mixprior_phi(**kwargs)
    assert str(info.value) == message
    if error is AssertionError:
        assert info.value.args == ()


@pytest.mark.parametrize("key", ["graph", "Q"])
def test_a_matrix_that_is_not_dense_fails_in_numpys_conversion(mp, raised, key):
    ragged = [[1.0, 2.0], [3.0]]
    assert raised(lambda: mp.mixprior_phi(alpha=0.1, **{key: ragged})) == raised(
        lambda: np.asarray(ragged, dtype=float))


def test_assertions_are_skipped_when_disabled(fresh):
    out = fresh("""
        import numpy as np
        from quorval.mixprior import mixprior_phi
        a = mixprior_phi(eigenvalues=[3.0, 2.0, 1.0, 0.0], marginal_variances=1.2, rankdef=1, alpha=0.1,
                         return_as_table=True)
        b = mixprior_phi(eigenvalues=[3.0, 2.0, 1.0, 0.0], marginal_variances=1.2, rankdef=1, alpha=0.1,
                         return_as_table=True, varnorm=False, adjust_for_con_comp=False)
        print(np.array_equal(a['logprior'], b['logprior']))
    """, "-O")
    assert out == ["True"]


class RaisingFlags:
    """sys.flags whose every attribute read raises `error`."""

    def __init__(self, error):
        self.error = error

    def __getattr__(self, name):
        raise self.error


class NoTruth:
    def __bool__(self):
        raise ValueError("no truth value")


ABSENT = object()


# How the assertions read sys.flags.optimize: only an AttributeError (or no
# sys.flags at all) counts as missing and leaves them on; any other error
# propagates instead of passing for "assertions on".
@pytest.mark.parametrize("flags, expected", [
    (types.SimpleNamespace(optimize=1), "table"),
    (types.SimpleNamespace(optimize=0), (AssertionError, "")),
    (types.SimpleNamespace(), (AssertionError, "")),
    (ABSENT, (AssertionError, "")),
    (RaisingFlags(AttributeError("no optimize")), (AssertionError, "")),
    (RaisingFlags(RuntimeError("flags unreadable")), (RuntimeError, "flags unreadable")),
    (RaisingFlags(KeyboardInterrupt()), (KeyboardInterrupt, "")),
    (types.SimpleNamespace(optimize=NoTruth()), (ValueError, "no truth value")),
], ids=["optimized", "not-optimized", "no-optimize", "no-flags", "attribute-error", "runtime-error",
        "interrupt", "optimize-without-truth"])
def test_the_assertions_read_of_the_optimize_flag(mp, monkeypatch, flags, expected):
    if flags is ABSENT:
        monkeypatch.delattr(sys, "flags")
    else:
        monkeypatch.setattr(sys, "flags", flags)
    try:
        outcome = mp.mixprior_phi(eigenvalues=[3.0, 2.0, 1.0, 0.0], marginal_variances=1.2, rankdef=1, alpha=0.1,
                                  return_as_table=True, varnorm=False)["type"]
    except BaseException as exc:  # noqa: BLE001 - a KeyboardInterrupt is one of the outcomes compared
        outcome = type(exc), str(exc)
    finally:
        monkeypatch.undo()
    assert outcome == expected


def test_rankdef_and_lambda_conversions(mp):
    ev = np.array([3.0, 2.0, 1.5, 1.0, 0.0])
    base = dict(eigenvalues=ev, marginal_variances=1.3, alpha=0.2, return_as_table=True)
    two = mp.mixprior_phi(rankdef=2, **base)["logprior"]
    np.testing.assert_array_equal(mp.mixprior_phi(rankdef=2.9, **base)["logprior"], two)
    np.testing.assert_array_equal(mp.mixprior_phi(rankdef=np.int32(2), **base)["logprior"], two)
    three = mp.mixprior_phi(rankdef=1, lambda_=3.0, **base)["logprior"]
    np.testing.assert_array_equal(mp.mixprior_phi(rankdef=1, lambda_=3, **base)["logprior"], three)
    np.testing.assert_array_equal(mp.mixprior_phi(rankdef=1, lambda_=np.float32(3), **base)["logprior"], three)


@pytest.mark.parametrize("rankdef", [-1, 6, 10**30])
def test_rankdef_beyond_the_eigenvalues_is_refused(mp, rankdef):
    with pytest.raises(ValueError) as info:
        mp.mixprior_phi(eigenvalues=np.arange(5.0), marginal_variances=1.0, rankdef=rankdef, alpha=0.1)
    assert str(info.value) == f"`rankdef` must lie between 0 and the number of eigenvalues (5); got {rankdef}."


def test_eigenvalues_that_numpy_cannot_convert_fail_before_the_missing_rankdef(mp):
    with pytest.raises(ValueError) as info:
        mp.mixprior_phi(eigenvalues=["x"], marginal_variances=1.0, alpha=0.1)
    assert str(info.value) == "could not convert string to float: 'x'"


# ---------------------------------------------------------------- the distance grid

@pytest.mark.needs("scipy")
def test_graph_path_distances_against_the_eigenvalues(mp, graphs, splines):
    # On a connected graph the constrained log-determinants reduce to sums
    # over the non-null eigenvalues of the scaled Laplacian.
    W = graphs.lattice(4, 5)
    mp.mixprior_phi(graph=W, alpha=0.01)
    theta, log_d, kw = splines[0]
    assert kw == {"s": 0} and type(kw["s"]) is int
    np.testing.assert_array_equal(theta, mp._logit(GRAPH_PHI[6:]))
    Qs, var = graphs.scaled(graphs.laplacian(W))
    expected = graph_distance_reference(GRAPH_PHI[6:], Qs, var)
    np.testing.assert_allclose(np.exp(2 * log_d), expected, rtol=1e-8, atol=1e-13)
    # Without the jitter, the closed form of the eigenvalue path.
    plain = squared_distance_reference(GRAPH_PHI[6:], 20, var.mean() - 1, np.linalg.eigvalsh(Qs)[1:], 1)
    np.testing.assert_allclose(np.exp(2 * log_d), plain, rtol=1e-3)


@pytest.mark.needs("scipy")
def test_graph_path_from_Q_equals_graph_path_from_the_adjacency(mp, graphs, splines):
    W = graphs.lattice(3, 4)
    mp.mixprior_phi(graph=W, alpha=0.01)
    mp.mixprior_phi(Q=graphs.laplacian(W), alpha=0.01)
    np.testing.assert_array_equal(splines[0][1], splines[2][1])


@pytest.mark.needs("scipy")
def test_eigenvalue_path_against_a_determinant(mp, splines):
    rng = np.random.default_rng(11)
    X = rng.normal(size=(7, 7))
    S = X @ X.T / 7 + 0.3 * np.eye(7)
    mv = rng.uniform(0.5, 3.0, size=(2, 3))
    mp.mixprior_phi(eigenvalues=np.linalg.eigvalsh(S)[::-1], marginal_variances=mv, rankdef=0, alpha=0.01)
    theta, log_d, _ = splines[0]
    phi = 1 / (1 + np.exp(-theta))
    # Reference: log det((1 - phi) I + phi S^-1) from the matrix itself.
    Sinv = np.linalg.inv(S)
    logdets = np.array([np.linalg.slogdet((1 - p) * np.eye(7) + p * Sinv)[1] for p in phi])
    np.testing.assert_allclose(np.exp(2 * log_d), 7 * phi * (mv.mean() - 1) - logdets, rtol=1e-7, atol=1e-14)


@pytest.mark.needs("scipy")
def test_eigenvalue_path_with_a_null_space_against_the_pseudo_inverse(mp, graphs, splines):
    Qs, var = graphs.scaled(graphs.laplacian(graphs.cycle(9)))
    mp.mixprior_phi(eigenvalues=np.linalg.eigvalsh(Qs), marginal_variances=var, rankdef=1, alpha=0.01)
    theta, log_d, _ = splines[0]
    phi = 1 / (1 + np.exp(-theta))
    P = np.linalg.pinv(Qs)
    logdets = np.array([np.linalg.slogdet((1 - p) * np.eye(9) + p * P)[1] for p in phi])
    np.testing.assert_allclose(np.exp(2 * log_d), 9 * phi * (var.mean() - 1) - logdets, rtol=1e-7, atol=1e-13)
    np.testing.assert_array_equal(theta[:3], EIGEN_THETA[6:9])


@pytest.mark.needs("scipy")
def test_graph_path_and_eigenvalue_path_give_the_same_prior(mp, graphs):
    W = graphs.lattice(4, 4)
    Qs, var = graphs.scaled(graphs.laplacian(W))
    by_graph = mp.mixprior_phi(graph=W, alpha=0.05, u=0.4)
    by_eigen = mp.mixprior_phi(eigenvalues=np.linalg.eigvalsh(Qs), marginal_variances=var, rankdef=1, alpha=0.05,
                               u=0.4)
    # The two grids differ (52 against 1000 points), and so do their splines.
    phi = np.linspace(0.02, 0.98, 49)
    np.testing.assert_allclose(by_graph(phi), by_eigen(phi), rtol=0, atol=1e-2)


def test_eigenvalues_are_flattened_sorted_and_clipped(mp):
    ev = np.array([[0.5, -0.2], [3.0, 1.5]])
    messy = mp.mixprior_phi(eigenvalues=ev, marginal_variances=[[1.2], [1.2]], rankdef=1, alpha=0.1,
                            return_as_table=True)
    tidy = mp.mixprior_phi(eigenvalues=[3.0, 1.5, 0.5, 0.0], marginal_variances=1.2, rankdef=1, alpha=0.1,
                           return_as_table=True)
    np.testing.assert_array_equal(messy["logprior"], tidy["logprior"])


def test_a_clipped_zero_among_the_kept_eigenvalues_leaves_no_point(mp, kept_phi):
    with np.errstate(divide="ignore", invalid="ignore"):
        kept = kept_phi(eigenvalues=[2.0, -1.0, 1.0], marginal_variances=1.0, rankdef=0, alpha=0.1)
    assert kept.shape == (0,) and kept.dtype == np.float64


def test_all_points_finite_keeps_994(mp, kept_phi):
    kept = kept_phi(eigenvalues=np.ones(6), marginal_variances=1.0, rankdef=0, alpha=0.1)
    np.testing.assert_array_equal(kept, 1 / (1 + np.exp(-EIGEN_THETA[6:])))


@pytest.mark.parametrize("finite, kept", [(0, []), (5, [0, 1, 2, 3, 4]), (6, [0, 1, 2, 3, 4, 5]), (7, [6]),
                                          (9, [6, 7, 8])])
def test_non_finite_points_then_the_first_six_are_dropped(mp, monkeypatch, graphs, kept_phi, finite, kept):
    # Points beyond `finite` (counting from 40) get an infinite determinant,
    # so their distance is NaN.
    real = mp.sparse_det_bym
    Qs = mp.varnorm_bym_internal(graphs.laplacian(graphs.path(5)))["Q"]

    def spy(M, **kw):
        shift = M[0, 0] - Qs[0, 0]
        if shift != 0 and not (40 <= np.argmin(np.abs(GRAPH_PHI / (1 - GRAPH_PHI) - shift)) < 40 + finite):
            return np.inf
        return real(M, **kw)

    monkeypatch.setattr(mp, "sparse_det_bym", spy)
    monkeypatch.setenv("QUORVAL_NUM_THREADS", "1")
    np.testing.assert_array_equal(kept_phi(graph=graphs.path(5), alpha=0.1), GRAPH_PHI[[40 + k for k in kept]])


def test_caller_arrays(mp, graphs):
    W = graphs.lattice(2, 3) + 2 * np.eye(6)
    mp.mixprior_phi(graph=W, alpha=0.1)
    np.testing.assert_array_equal(np.diag(W), 0.0)  # the Laplacian's in-place zeroing
    as_list = (graphs.lattice(2, 3) + np.eye(6)).astype(int).tolist()
    mp.mixprior_phi(graph=as_list, alpha=0.1)
    assert as_list[0][0] == 1
    Q = graphs.laplacian(graphs.lattice(2, 3))
    before = Q.copy()
    mp.mixprior_phi(Q=Q, alpha=0.1)
    np.testing.assert_array_equal(Q, before)


@pytest.mark.needs("scipy")
def test_rankdef_on_the_graph_path_shows_only_in_the_debug_line(mp, graphs, splines, capsys, monkeypatch):
    monkeypatch.setenv("QUORVAL_NUM_THREADS", "1")
    mp.mixprior_phi(graph=graphs.path(4), alpha=0.1, debug=True)
    default = capsys.readouterr().out.splitlines()
    mp.mixprior_phi(graph=graphs.path(4), alpha=0.1, debug=True, rankdef=5)
    given = capsys.readouterr().out.splitlines()
    np.testing.assert_array_equal(splines[0][1], splines[2][1])
    assert default[1:] == given[1:]
    assert default[0].startswith("[mixprior_phi] n=4 rankdef=1 f=")
    assert given[0].startswith("[mixprior_phi] n=4 rankdef=5 f=")


# ---------------------------------------------------------------- debug lines

@pytest.mark.parametrize("workers", ["1", "3"])
def test_debug_lines(mp, graphs, monkeypatch, capsys, workers):
    monkeypatch.setenv("QUORVAL_NUM_THREADS", workers)
    W = graphs.cycle(6)
    mp.mixprior_phi(graph=W, alpha=0.1, debug=True)
    lines = capsys.readouterr().out.splitlines()
    assert len(lines) == 53
    f = np.nanmean(mp.varnorm_bym_internal(mp.mixprior_Q(W))["var"]) - 1.0
    assert lines[0] == f"[mixprior_phi] n=6 rankdef=1 f={f:.6g}"
    pattern = re.compile(r"phi=(\d\.\d{4}) aa=(\S+) bb=(\S+) d=(\S+)")
    matches = [pattern.fullmatch(line) for line in lines[1:]]
    assert all(matches)
    phis = [m.group(1) for m in matches]
    expected = [f"{p:.4f}" for p in GRAPH_PHI]
    assert (phis if workers == "1" else sorted(phis)) == (expected if workers == "1" else sorted(expected))
    for m in matches:
        aa, bb, d = (float(m.group(k)) for k in (2, 3, 4))
        if np.isnan(d):
            assert not aa >= bb
        else:
            assert d == pytest.approx(np.sqrt(max(aa - bb, 0.0)), rel=1e-4, abs=1e-6)


def test_no_debug_lines_on_the_eigenvalue_path(mp, capsys):
    mp.mixprior_phi(eigenvalues=[2.0, 1.0, 0.0], marginal_variances=1.1, rankdef=1, alpha=0.1, debug=True)
    assert capsys.readouterr().out == ""


# ---------------------------------------------------------------- the pool

def test_one_worker_and_four_give_the_same_table(mp, graphs, monkeypatch):
    W = graphs.lattice(4, 6)
    tables = []
    for workers in ("1", "4"):
        monkeypatch.setenv("QUORVAL_NUM_THREADS", workers)
        tables.append(mp.mixprior_phi(graph=W, alpha=0.01, return_as_table=True))
    np.testing.assert_array_equal(tables[0]["theta"], tables[1]["theta"])
    # To rounding, not bit for bit: one worker leaves BLAS at the caller's
    # thread count where four share it out, and numpy's own sums and BLAS
    # may add in another order with another thread count or another
    # alignment of an array in memory (seen as 1e-14 apart on numpy 1.24,
    # and 1.2e-11 without scipy, where numpy's routines stand in).
    np.testing.assert_allclose(tables[0]["logprior"], tables[1]["logprior"], rtol=1e-9, atol=0)


@pytest.fixture
def pools(mp, monkeypatch):
    """Records every pool mixprior_phi makes and what it maps."""
    made = []
    real = mp.ThreadPoolExecutor

    class Recording(real):
        def __init__(self, *args, **kwargs):
            made.append(self)
            self.args, self.kwargs, self.mapped = args, kwargs, []
            super().__init__(*args, **kwargs)

        def map(self, fn, *iterables, **kwargs):
            self.mapped.append((fn, [np.array(it, copy=True) for it in iterables], kwargs))
            return super().map(fn, *iterables, **kwargs)

    monkeypatch.setattr(mp, "ThreadPoolExecutor", Recording)
    return made


def test_the_pool_maps_the_distance_over_the_grid(mp, graphs, monkeypatch, pools):
    monkeypatch.setenv("QUORVAL_NUM_THREADS", "5")
    mp.mixprior_phi(graph=graphs.path(4), alpha=0.1)
    (pool,) = pools
    assert pool.args == () and pool.kwargs == {"max_workers": 5}
    (fn, iterables, kwargs), = pool.mapped
    assert kwargs == {} and len(iterables) == 1
    np.testing.assert_array_equal(iterables[0], GRAPH_PHI)
    assert (fn.__name__, fn.__qualname__) == ("_compute_d_for_phi", "mixprior_phi.<locals>._compute_d_for_phi")
    assert fn.__annotations__ == {"phi": "float", "return": "float"}
    # Gone before the call returned.
    assert pool._shutdown and not any(t.is_alive() for t in pool._threads)


def test_no_pool_with_one_worker(mp, graphs, monkeypatch, pools):
    monkeypatch.setenv("QUORVAL_NUM_THREADS", "1")
    mp.mixprior_phi(graph=graphs.path(4), alpha=0.1)
    mp.mixprior_phi(eigenvalues=[1.0, 0.5], marginal_variances=2.0, rankdef=0, alpha=0.1)
    monkeypatch.setenv("QUORVAL_NUM_THREADS", "4")
    mp.mixprior_phi(eigenvalues=[1.0, 0.5], marginal_variances=2.0, rankdef=0, alpha=0.1)
    assert pools == []


def test_each_call_reads_the_worker_count_afresh(mp, graphs, monkeypatch, pools):
    monkeypatch.setenv("QUORVAL_NUM_THREADS", "40")  # beyond the CPU count's cap of 8
    mp.mixprior_phi(graph=graphs.path(4), alpha=0.1)
    monkeypatch.setenv("QUORVAL_NUM_THREADS", "")
    monkeypatch.setenv("OMP_NUM_THREADS", "2")
    mp.mixprior_phi(Q=graphs.laplacian(graphs.path(4)), alpha=0.1)
    monkeypatch.setenv("OMP_NUM_THREADS", "1")
    mp.mixprior_phi(graph=graphs.path(4), alpha=0.1)
    assert [pool.kwargs for pool in pools] == [{"max_workers": 40}, {"max_workers": 2}]


def test_the_distance_function_from_a_pool_behaves_as_declared(mp, graphs, monkeypatch, pools):
    monkeypatch.setenv("QUORVAL_NUM_THREADS", "2")
    mp.mixprior_phi(graph=graphs.path(4), alpha=0.1)
    fn = pools[0].mapped[0][0]
    assert fn(0.5) == fn(phi=np.float32(0.5)) and type(fn(0.5)) is float
    with pytest.raises(TypeError) as info:
        fn("0.5")
    assert str(info.value) == "must be real number, not str"
    with pytest.raises(ZeroDivisionError) as info:
        fn(1.0)
    assert str(info.value) == "float division by zero"


def test_the_earliest_failing_point_is_raised_after_the_running_tasks_finish(mp, graphs, monkeypatch, pools):
    monkeypatch.setenv("QUORVAL_NUM_THREADS", "4")
    real = mp.sparse_det_bym
    Qs = mp.varnorm_bym_internal(graphs.laplacian(graphs.path(4)))["Q"]
    lock = threading.Lock()
    later_failed = threading.Event()
    started, finished, running_when_raised = set(), set(), []

    def spy(M, **kw):
        shift = M[0, 0] - Qs[0, 0]
        if shift == 0:
            return real(M, **kw)
        k = int(np.argmin(np.abs(GRAPH_PHI / (1 - GRAPH_PHI) - shift)))
        with lock:
            started.add(k)
        try:
            if k == 20:  # fails last, but comes first in the grid
                later_failed.wait(10)
                raise ValueError("point 20")
            if k == 30:
                later_failed.set()
                raise ValueError("point 30")
            if k > 30:
                time.sleep(0.2)
            return real(M, **kw)
        finally:
            with lock:
                finished.add(k)

    monkeypatch.setattr(mp, "sparse_det_bym", spy)
    with pytest.raises(ValueError) as info:
        try:
            mp.mixprior_phi(graph=graphs.path(4), alpha=0.1)
        except ValueError:
            with lock:
                running_when_raised.append(started - finished)
            raise
    assert str(info.value) == "point 20"
    assert running_when_raised == [set()]
    assert {20, 30} <= started and len(started) < 52  # tasks not yet started were cancelled
    assert not any(t.is_alive() for t in pools[0]._threads)


def test_a_serial_evaluation_stops_at_the_first_failing_point(mp, graphs, monkeypatch):
    monkeypatch.setenv("QUORVAL_NUM_THREADS", "1")
    real = mp.sparse_det_bym
    seen = []

    def spy(M, **kw):
        seen.append(M[0, 0])
        if len(seen) == 4:
            raise RuntimeError("fourth determinant")
        return real(M, **kw)

    monkeypatch.setattr(mp, "sparse_det_bym", spy)
    with pytest.raises(RuntimeError) as info:
        mp.mixprior_phi(graph=graphs.path(4), alpha=0.1)
    assert str(info.value) == "fourth determinant" and len(seen) == 4


@pytest.mark.needs("scipy")
def test_each_determinant_gets_the_constraints_and_rankdef(mp, graphs, monkeypatch):
    monkeypatch.setenv("QUORVAL_NUM_THREADS", "1")
    real = mp.sparse_det_bym
    kwargs = []

    def spy(M, **kw):
        kwargs.append(kw)
        return real(M, **kw)

    monkeypatch.setattr(mp, "sparse_det_bym", spy)
    W = scipy.linalg.block_diag(graphs.cycle(3), graphs.path(2))
    mp.mixprior_phi(graph=W, alpha=0.1, rankdef=7)
    assert len(kwargs) == 53
    A = mp.bym_constr_internal(mp.mixprior_Q(W.copy()))["constr"]["A"]
    for kw in kwargs:
        assert list(kw) == ["adjust_for_con_comp", "constr", "rankdef"]
        assert kw["adjust_for_con_comp"] is True and kw["rankdef"] == 7
        np.testing.assert_array_equal(kw["constr"]["A"], A)

"""Constraints that leave no free direction: the constrained log-determinant
of the empty matrix is 0.0 without any factorisation being asked to take a
0 x 0 matrix (a library that refuses one changes nothing), and the BYM
scaling and the graph path of the prior give the same answers on every
supported scipy."""
import math
import types
import warnings

import pytest

np = pytest.importorskip("numpy")
try:
    import scipy.linalg
except ImportError:  # the cases that use it are marked needs("scipy")
    scipy = None


class RefusingEmpty:
    """scipy.linalg as a library that refuses empty matrices would be."""
    LinAlgError = scipy and scipy.linalg.LinAlgError
    calls = []

    @classmethod
    def cho_factor(cls, R, lower=False):
        cls.calls.append(np.shape(R))
        if np.size(R) == 0:
            raise ValueError("array must not be empty")
        return scipy.linalg.cho_factor(R, lower=lower)


def cholesky_refusing_empty(R):
    if np.size(R) == 0:
        raise np.linalg.LinAlgError("empty matrix")
    return np.linalg.cholesky(R)


class NumpyRefusingEmpty:
    """numpy whose Cholesky factorisation refuses empty matrices."""
    linalg = types.SimpleNamespace(cholesky=cholesky_refusing_empty, svd=np.linalg.svd,
                                   LinAlgError=np.linalg.LinAlgError)

    def __getattr__(self, name):
        return getattr(np, name)


PAIR = np.array([[1.0, -1.0], [-1.0, 1.0]])


@pytest.mark.parametrize("Q, constr", [
    (PAIR, {"A": np.eye(2)}),
    (PAIR, {"A": [[1.0, 0.0], [0.0, 1.0], [1.0, 1.0]]}),
    (np.eye(3) * 5.0, {"A": np.diag([1.0, 2.0, 3.0])}),
    (np.zeros((0, 0)), None),
    (np.zeros((0, 0)), {"A": np.zeros((1, 0))}),
])
@pytest.mark.parametrize("library", ["scipy", "numpy"])
def test_no_free_direction_is_the_empty_determinant_without_a_factorisation(mp, monkeypatch, Q, constr, library):
    RefusingEmpty.calls.clear()
    if library == "scipy":
        monkeypatch.setattr(mp, "la", RefusingEmpty)
    else:
        monkeypatch.setattr(mp, "HAVE_SCIPY", False)
        monkeypatch.setattr(mp, "np", NumpyRefusingEmpty())
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # the mean of an empty diagonal
        logdet = mp.sparse_det_bym(Q, constr=constr)
        det = mp.sparse_det_bym(Q, constr=constr, log=False)
    assert (logdet, det) == (0.0, 1.0)
    assert type(logdet) is np.float64 and type(det) is float
    assert RefusingEmpty.calls == []


@pytest.mark.needs("scipy")
def test_a_free_direction_still_goes_to_the_factorisation(mp, monkeypatch):
    RefusingEmpty.calls.clear()
    monkeypatch.setattr(mp, "la", RefusingEmpty)
    assert mp.sparse_det_bym(PAIR) == pytest.approx(math.log(2.0 + 1.4901161193847657e-10), rel=1e-14)
    assert RefusingEmpty.calls == [(1, 1)]


def laplacian(W):
    return np.diag(W.sum(axis=1)) - W


def islands():
    """A 2-node island, a 3-node path and two isolated nodes."""
    return scipy.linalg.block_diag(np.array([[0.0, 1.0], [1.0, 0.0]]), np.eye(3, k=1) + np.eye(3, k=-1),
                                   np.zeros((2, 2)))


def scaled_block(L):
    """Plain numpy: a connected Laplacian scaled under one sum-to-zero row,
    jitter eps times the largest diagonal entry."""
    n = L.shape[0]
    U = scipy.linalg.null_space(np.ones((1, n)))
    R = U.T @ (L + 2.0 ** -26 * L.diagonal().max() * np.eye(n)) @ U
    var = np.diag(U @ np.linalg.inv(R) @ U.T)
    fac = math.exp(np.mean(np.log(var)))
    return L * fac, var / fac


@pytest.mark.needs("scipy")
@pytest.mark.parametrize("adjust", [True, False])
def test_bym_scaling_of_islands_and_isolated_nodes(mp, adjust):
    L = laplacian(islands())
    res = mp.varnorm_bym_internal(L, adjust_for_con_comp=adjust)
    for block in (slice(0, 2), slice(2, 5)):
        Q, var = scaled_block(L[block, block])
        np.testing.assert_allclose(res["Q"][block, block], Q, rtol=1e-10, atol=1e-14)
        np.testing.assert_allclose(res["var"][block], var, rtol=1e-10)
    isolated = slice(5, 7)
    if adjust:
        np.testing.assert_array_equal(res["Q"][isolated, isolated], np.eye(2))
        np.testing.assert_array_equal(res["var"][isolated], 1.0)
    else:
        np.testing.assert_array_equal(res["Q"][isolated, isolated], 0.0)
        assert np.isnan(res["var"][isolated]).all()


@pytest.mark.needs("scipy")
def test_graph_path_over_islands_and_isolated_nodes(mp, monkeypatch, splines):
    # One constraint row per island; the isolated nodes keep their free
    # direction. The distances follow from the eigenvalues of each scaled
    # island: d^2 = n phi f - sum over islands (log(1 - phi + phi / mu)) -
    # (rows) log(1 - phi), with f the mean scaled variance minus 1.
    monkeypatch.setenv("QUORVAL_NUM_THREADS", "1")
    W = islands()
    mp.mixprior_phi(graph=W.copy(), alpha=0.1)
    theta, log_d, _ = splines[0]
    phi = 1.0 / (1.0 + np.exp(-theta))
    L = laplacian(W)
    res = mp.varnorm_bym_internal(L)
    n, f = 7, np.nanmean(res["var"]) - 1.0
    mus = np.concatenate([np.linalg.eigvalsh(res["Q"][b, b])[1:] for b in (slice(0, 2), slice(2, 5))])
    d2 = n * phi * f - 2 * np.log1p(-phi) - np.log(1 - phi[:, None] + phi[:, None] / mus).sum(axis=1)
    # The isolated nodes have precision 1: log(1 - phi + phi) = 0.
    np.testing.assert_allclose(np.exp(2 * log_d), d2, rtol=1e-6, atol=1e-12)

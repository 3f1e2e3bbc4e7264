"""Shared fixtures for the quorval.mixprior tests: the module, small graphs,
and spies that the module's late-bound names make possible."""
import importlib
import math

import pytest

# Each test module of the folder skips without numpy; only the cases marked
# needs("scipy") use scipy.
try:
    import numpy as np
except ImportError:
    np = None
try:
    import scipy.linalg
except ImportError:
    scipy = None


@pytest.fixture(scope="session")
def mp():
    return importlib.import_module("quorval.mixprior")


@pytest.fixture(scope="session")
def fresh(run_python):
    """Runs source text in a new interpreter that finds this package; returns
    its standard output as a list of lines (a failure shows its stderr)."""

    def run(code, *flags):
        done = run_python(code, *flags)
        assert done.returncode == 0, done.stderr
        return done.stdout.splitlines()

    return run


def lattice(rows, cols):
    """Adjacency of a rows x cols grid graph (4-neighbourhood)."""
    n = rows * cols
    A = np.zeros((n, n))
    for i in range(rows):
        for j in range(cols):
            a = i * cols + j
            if j + 1 < cols:
                A[a, a + 1] = A[a + 1, a] = 1.0
            if i + 1 < rows:
                A[a, a + cols] = A[a + cols, a] = 1.0
    return A


def cycle(n):
    return np.roll(np.eye(n), 1, axis=0) + np.roll(np.eye(n), -1, axis=0)


def path(n):
    return np.eye(n, k=1) + np.eye(n, k=-1)


def laplacian(W):
    W = np.asarray(W, dtype=float)
    return np.diag(W.sum(axis=1)) - W


def scaled(L, eps=2.0 ** -26):
    """Plain numpy: a connected Laplacian scaled so that the geometric mean of
    its marginal variances under one sum-to-zero row is 1, with eps times the
    largest diagonal entry as jitter. Returns (scaled matrix, variances)."""
    n = L.shape[0]
    U = scipy.linalg.null_space(np.ones((1, n)))
    cov = U @ np.linalg.inv(U.T @ (L + eps * L.diagonal().max() * np.eye(n)) @ U) @ U.T
    var = np.diag(cov)
    fac = math.exp(np.mean(np.log(var)))
    return L * fac, var / fac


@pytest.fixture(scope="session")
def graphs():
    class Graphs:
        pass

    g = Graphs()
    g.lattice, g.cycle, g.path, g.laplacian, g.scaled = lattice, cycle, path, laplacian, scaled
    return g


@pytest.fixture
def splines(mp, monkeypatch):
    """Records the (x, y) of every spline mixprior_phi fits; the first is
    (logit of the kept phi, log of their distances)."""
    real = mp.UnivariateSpline
    calls = []

    def recording(x, y, **kw):
        calls.append((np.array(x, copy=True), np.array(y, copy=True), kw))
        return real(x, y, **kw)

    monkeypatch.setattr(mp, "UnivariateSpline", recording)
    return calls


class Stop(Exception):
    pass


@pytest.fixture
def kept_phi(mp, monkeypatch):
    """Stops mixprior_phi where the prior half starts and hands back the kept
    phi values (the first argument that half gives to _logit)."""
    real = mp._logit

    def run(**kwargs):
        seen = []

        def recording(p):
            seen.append(np.array(p, copy=True))
            raise Stop

        monkeypatch.setattr(mp, "_logit", recording)
        try:
            mp.mixprior_phi(**kwargs)
        except Stop:
            pass
        finally:
            monkeypatch.setattr(mp, "_logit", real)
        return seen[0]

    return run

"""Mixing-parameter prior on the graph path: quorval.mixprior.mixprior_phi with
one worker and with the default worker count, beside a plain numpy/scipy
implementation of the same computation.

    PYTHONPATH=src python3 bench/mixprior.py [--rows 25] [--cols 40] [--repeat 3] [--workers N]

The input is the adjacency matrix of a rows x cols 2-D lattice (first-order
neighbours; 1000 nodes by default). One call builds its Laplacian, the
sum-to-zero constraint, the scaled matrix, the constrained log-determinant of
the scaled matrix and then, at each of 52 grid values of phi, that of the
scaled matrix plus phi / (1 - phi) on its diagonal (a null-space projection
and a Cholesky factorisation of a 999 x 999 matrix), and finally the prior
table. The baseline does the same steps with numpy and scipy calls written
out in Python, one grid value after the other.

BLAS is pinned to one thread (set before numpy loads), so the workers are the
only parallelism; the worker count is set through QUORVAL_NUM_THREADS (the
default is what the module picks on this machine without the pin: the CPU
count, at most 8). Times are the best of --repeat calls, the runs alternated
so that load on the machine hits all alike. Targets: 1 worker at most 1.1 x
the baseline, the default count at least 3 x faster than 1 worker. The script
only prints.
"""
import argparse
import math
import os
import sys
import time


def parse():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--rows", type=int, default=25)
    p.add_argument("--cols", type=int, default=40)
    p.add_argument("--repeat", type=int, default=3)
    p.add_argument("--workers", type=int, default=min(8, os.cpu_count() or 1),
                   help="the default worker count to compare with one worker")
    return p.parse_args()


ARGS = parse()
for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "BLIS_NUM_THREADS"):
    os.environ[var] = "1"

import numpy as np  # noqa: E402
import scipy.linalg as la  # noqa: E402
from scipy.interpolate import UnivariateSpline  # noqa: E402

from quorval.mixprior import mixprior_phi  # noqa: E402


def lattice(rows, cols):
    idx = np.arange(rows * cols).reshape(rows, cols)
    W = np.zeros((rows * cols, rows * cols))
    for a, b in ((idx[:, :-1], idx[:, 1:]), (idx[:-1, :], idx[1:, :])):
        W[a.ravel(), b.ravel()] = W[b.ravel(), a.ravel()] = 1.0
    return W


# ---------------------------------------------------------------- baseline

def free_basis(A):
    """Orthonormal basis of the null space of A's rows (SVD, relative 1e-12)."""
    _, s, Vh = np.linalg.svd(A, full_matrices=True)
    return Vh[int((s > 1e-12 * s.max()).sum()):].T


def constrained_logdet(M, A, eps=0.01 * 2.0 ** -26):
    n = M.shape[0]
    U = free_basis(A)
    R = U.T @ (M + eps * float(np.mean(np.diag(M))) * np.eye(n)) @ U
    try:
        L = la.cho_factor(R, lower=True)[0]
    except la.LinAlgError:
        L = np.linalg.cholesky(R + 1e-12 * np.eye(R.shape[0]))
    return 2.0 * np.sum(np.log(np.diag(L)))


def baseline(W, alpha=0.01, u=0.5, eps=2.0 ** -26):
    """The graph path of mixprior_phi for a connected graph, in numpy."""
    W = W.copy()
    np.fill_diagonal(W, 0.0)
    Q = np.diag(W.sum(axis=1)) - W
    n = Q.shape[0]
    A = np.ones((1, n))
    # Scaling to geometric-mean marginal variance 1 under the sum-to-zero row.
    U = free_basis(A)
    R = U.T @ (Q + eps * float(np.max(np.diag(Q))) * np.eye(n)) @ U
    Sinv = la.cho_solve(la.cho_factor(R, lower=True), np.eye(R.shape[0]))
    mvar = (U * (U @ Sinv)).sum(axis=1)
    fac = math.exp(np.log(mvar).mean())
    Qs, f = fac * Q, float(np.mean(mvar / fac)) - 1.0
    # The distance on the grid.
    phi_s = 1.0 / (1.0 + np.exp(-np.concatenate([np.linspace(-15, 0, 40), np.arange(1, 13)])))
    log_q1 = constrained_logdet(Qs, A)
    I = np.eye(n)
    d = []
    for phi in phi_s:
        aa = n * phi * f
        bb = n * math.log((1 - phi) / phi) + constrained_logdet(Qs + phi / (1 - phi) * I, A) - (log_q1 - n * math.log(phi))
        d.append(math.sqrt(aa - bb) if aa >= bb else math.nan)
    d = np.array(d)
    ok = np.isfinite(d)
    phi_s, d = phi_s[ok][6:], d[ok][6:]
    # The prior.
    theta = np.log(phi_s) - np.log1p(-phi_s)
    spl = UnivariateSpline(theta, np.log(d), s=0)
    grid = np.linspace(theta.min(), theta.max(), 10000)
    lam = -math.log(1 - alpha) / float(np.exp(spl(math.log(u / (1 - u)))))
    dg = np.exp(spl(grid))
    lp = math.log(lam) - lam * dg + np.log(np.abs(dg * spl.derivative(1)(grid)))
    wt = np.full(grid.size, grid[1] - grid[0])
    wt[[0, -1]] /= 2
    top = lp.max()
    return grid, lp - (top + math.log(np.exp(lp - top) @ wt))


# ---------------------------------------------------------------- timing

def timed(fn):
    t0 = time.perf_counter()
    out = fn()
    return time.perf_counter() - t0, out


def ours(W, workers):
    os.environ["QUORVAL_NUM_THREADS"] = str(workers)
    table = mixprior_phi(graph=W.copy(), alpha=0.01, return_as_table=True)
    return table["theta"], table["logprior"]


def main():
    W = lattice(ARGS.rows, ARGS.cols)
    n = W.shape[0]
    print(f"2-D lattice {ARGS.rows} x {ARGS.cols}: n = {n}, 52 grid values, BLAS threads = 1, best of {ARGS.repeat}")
    print(f"python {sys.version.split()[0]}, numpy {np.__version__}, load average {os.getloadavg()[0]:.2f}")
    runs = {"baseline": lambda: baseline(W), "1 worker": lambda: ours(W, 1),
            f"{ARGS.workers} workers": lambda: ours(W, ARGS.workers)}
    best, outs = {}, {}
    for _ in range(ARGS.repeat):
        for name, fn in runs.items():
            t, outs[name] = timed(fn)
            best[name] = min(best.get(name, math.inf), t)
    base = best["baseline"]
    one = best["1 worker"]
    print(f"{'run':<14}{'seconds':>10}{'/ baseline':>12}{'speed-up':>10}{'max |diff| of logprior':>26}")
    for name in runs:
        diff = np.abs(outs[name][1] - outs["baseline"][1]).max()
        print(f"{name:<14}{best[name]:>10.3f}{best[name] / base:>12.3f}{one / best[name]:>10.2f}{diff:>26.3g}")
    print(f"load average after: {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()

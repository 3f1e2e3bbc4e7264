"""Mixing-parameter prior on the graph path: quorval.mixprior.mixprior_phi at
the user's defaults and with BLAS pinned to one thread, with one worker and
with the default worker count, beside a plain numpy/scipy implementation of
the same computation.

    PYTHONPATH=src python3 bench/mixprior.py [--sizes 10x10,20x20,25x40] [--repeat 3]

The input is the adjacency matrix of a rows x cols 2-D lattice (first-order
neighbours; 100, 400 and 1000 nodes by default). One call builds its
Laplacian, the sum-to-zero constraint, the scaled matrix, the constrained
log-determinant of the scaled matrix and then, at each of 52 grid values of
phi, that of the scaled matrix plus phi / (1 - phi) on its diagonal (a
null-space projection and a Cholesky factorisation of an (n-1) x (n-1)
matrix), and finally the prior table. The baseline does the same steps with
numpy and scipy calls written out in Python, one grid value after the other.

The script clears the BLAS and worker variables (OMP_NUM_THREADS,
OPENBLAS_NUM_THREADS, MKL_NUM_THREADS, BLIS_NUM_THREADS, QUORVAL_NUM_THREADS)
before numpy loads, so "defaults" is a call as a user makes it: BLAS at its
own thread count, the module's default worker count (the CPU count, at most
8), BLAS limited by the module while its pool runs (threadpoolctl). The
pinned runs hold BLAS at one thread through threadpoolctl; the worker count
is set through QUORVAL_NUM_THREADS. The last run is the defaults call in a
process of its own started with OPENBLAS_NUM_THREADS=1, BLAS pinned the way
a user without threadpoolctl would pin it (its best of --repeat calls, after
one call that loads what the first call loads). Times are the best of --repeat calls, the
runs alternated so that load on the machine hits all alike. Each call starts
after a pause (--pause): a BLAS library left at several threads keeps them
spinning for a while after a call (OpenBLAS does), and a call started at once
would pay for the previous run's threads rather than its own.

Targets: 1 worker pinned at most 1.1 x the baseline; the default worker count
pinned at least 3 x faster than 1 worker pinned (on 1000 nodes); the call at
the defaults no slower than the same call pinned and no slower than one
worker, within noise, and within 1.3 x of the call under
OPENBLAS_NUM_THREADS=1 (400 and 1000 nodes). The script only prints.
"""
import argparse
import math
import os
import subprocess
import sys
import time


def parse():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--sizes", default="10x10,20x20,25x40",
                   help="lattices as ROWSxCOLS, comma-separated (default: 100, 400 and 1000 nodes)")
    p.add_argument("--repeat", type=int, default=3)
    p.add_argument("--pause", type=float, default=0.5,
                   help="seconds of rest before each timed call (default 0.5)")
    p.add_argument("--once-above", type=float, default=20.0,
                   help="a run that took longer than this many seconds is not repeated")
    # The run under OPENBLAS_NUM_THREADS=1: the script itself, in a process
    # that keeps that variable, prints the best time of the defaults call.
    p.add_argument("--env-pinned-child", action="store_true", help=argparse.SUPPRESS)
    return p.parse_args()


ARGS = parse()
for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "BLIS_NUM_THREADS",
            "QUORVAL_NUM_THREADS"):
    if not (ARGS.env_pinned_child and var == "OPENBLAS_NUM_THREADS"):
        os.environ.pop(var, None)

import numpy as np  # noqa: E402
import scipy.linalg as la  # noqa: E402
try:
    import threadpoolctl  # noqa: E402
except ImportError:
    print("bench/mixprior.py pins BLAS through threadpoolctl, a dependency of the package; it is not installed")
    sys.exit(0)
from scipy.interpolate import UnivariateSpline  # noqa: E402

from quorval.mixprior import _get_num_threads, mixprior_phi  # noqa: E402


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


def ours(W, workers=None):
    if workers is None:
        os.environ.pop("QUORVAL_NUM_THREADS", None)
    else:
        os.environ["QUORVAL_NUM_THREADS"] = str(workers)
    try:
        table = mixprior_phi(graph=W.copy(), alpha=0.01, return_as_table=True)
    finally:
        os.environ.pop("QUORVAL_NUM_THREADS", None)
    return table["theta"], table["logprior"]


def pinned(fn):
    def run():
        with threadpoolctl.threadpool_limits(limits=1, user_api="blas"):
            return fn()
    return run


def blas_threads():
    return sorted({lib["num_threads"] for lib in threadpoolctl.threadpool_info() if lib["user_api"] == "blas"})


def env_pinned(rows, cols):
    """The best time of the defaults call in a process started with
    OPENBLAS_NUM_THREADS=1."""
    args = [sys.executable, os.path.abspath(__file__), "--sizes", f"{rows}x{cols}", "--repeat", str(ARGS.repeat),
            "--pause", str(ARGS.pause), "--once-above", str(ARGS.once_above), "--env-pinned-child"]
    done = subprocess.run(args, env={**os.environ, "OPENBLAS_NUM_THREADS": "1"}, capture_output=True, text=True,
                          check=True)
    return float(done.stdout.split()[-1])


def child(rows, cols):
    W = lattice(rows, cols)
    ours(W)  # loads what the first call loads
    best = math.inf
    for _ in range(ARGS.repeat):
        time.sleep(ARGS.pause)
        best = min(best, timed(lambda: ours(W))[0])
        if best > ARGS.once_above:
            break
    print(f"BLAS threads {blas_threads()}: {best!r}")


def bench(rows, cols, workers):
    W = lattice(rows, cols)
    runs = {
        "baseline, BLAS 1": pinned(lambda: baseline(W)),
        "1 worker, BLAS 1": pinned(lambda: ours(W, 1)),
        f"{workers} workers, BLAS 1": pinned(lambda: ours(W)),
        "1 worker, BLAS default": lambda: ours(W, 1),
        "defaults": lambda: ours(W),
    }
    best, outs = {}, {}
    for round in range(ARGS.repeat):
        for name, fn in runs.items():
            if round > 0 and best[name] > ARGS.once_above:
                continue  # slow enough that noise does not matter
            time.sleep(ARGS.pause)
            t, outs[name] = timed(fn)
            best[name] = min(best.get(name, math.inf), t)
    n = W.shape[0]
    print(f"\n2-D lattice {rows} x {cols}: n = {n}, best of {ARGS.repeat}, load average {os.getloadavg()[0]:.2f}")
    default = best["defaults"]
    print(f"{'run':<24}{'seconds':>10}{'/ baseline':>12}{'defaults /':>12}{'max |diff| of logprior':>26}")
    for name in runs:
        diff = np.abs(outs[name][1] - outs["baseline, BLAS 1"][1]).max()
        print(f"{name:<24}{best[name]:>10.3f}{best[name] / best['baseline, BLAS 1']:>12.3f}"
              f"{default / best[name]:>12.3f}{diff:>26.3g}")
    for name in runs:
        if name != "defaults" and not name.startswith("baseline"):
            same = np.array_equal(outs[name][0], outs["defaults"][0]) and np.array_equal(outs[name][1],
                                                                                         outs["defaults"][1])
            print(f"table of '{name}' identical to that of 'defaults': {same}")
    env = env_pinned(rows, cols)
    name = "defaults, OPENBLAS_NUM_THREADS=1 in its own process"
    print(f"{name}: {env:.3f} s; defaults / it = {default / env:.3f}")


def main():
    if ARGS.env_pinned_child:
        rows, cols = (int(x) for x in ARGS.sizes.lower().split("x"))
        child(rows, cols)
        return
    print(f"python {sys.version.split()[0]}, numpy {np.__version__}, threadpoolctl {threadpoolctl.__version__}, "
          f"{os.cpu_count()} CPUs, BLAS threads by default {blas_threads()}, default workers {_get_num_threads()}")
    for size in ARGS.sizes.split(","):
        rows, cols = (int(x) for x in size.lower().split("x"))
        bench(rows, cols, _get_num_threads())
    print(f"\nload average after: {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()

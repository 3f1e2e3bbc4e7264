"""Precision-matrix scaling and constrained inverse: quorval.varnorm and
quorval.covmat against a plain numpy/scipy implementation of the same
computation.

    PYTHONPATH=src python3 bench/scaling.py [--side 45] [--repeat 3] [--threads 1]

The input is the structure matrix (graph Laplacian) of a side x side 2-D
lattice with first-order neighbours, given as a scipy CSR matrix (45 x 45 =
2025 nodes by default), with one sum-to-zero constraint. varnorm scales it to
unit geometric-mean marginal variance; covmat inverts it on the constrained
subspace. The baseline does the same steps with numpy and scipy calls written
out in Python: densify, component search over the pattern, null-space basis by
SVD, projection, Cholesky solve (or inverse), variance diagonal, scaling.

BLAS runs with --threads threads in both (set before numpy loads), so the
ratio compares the implementations rather than thread scheduling. Time is the
best of --repeat calls; the target is a ratio (quorval / baseline) of at most
1.1.

Peak memory is then measured with tracemalloc, one call at a time, for the
matrix given sparse (CSR) and dense (float64 array), and printed in units of
one n x n float64 matrix: a sparse Q should cost no more than a dense one, and
neither more than the baseline. The script only prints.
"""
import argparse
import math
import os
import sys
import time
import tracemalloc


def parse():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--side", type=int, default=45, help="lattice side (nodes = side**2)")
    p.add_argument("--repeat", type=int, default=3)
    p.add_argument("--threads", type=int, default=1, help="BLAS threads")
    return p.parse_args()


ARGS = parse()
for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "BLIS_NUM_THREADS"):
    os.environ[var] = str(ARGS.threads)

import numpy as np  # noqa: E402
import scipy.linalg as la  # noqa: E402
import scipy.sparse as sp  # noqa: E402

from quorval.covmat import covmat  # noqa: E402
from quorval.varnorm import varnorm_internal  # noqa: E402


def lattice_laplacian(side):
    n = side * side
    idx = np.arange(n).reshape(side, side)
    right = (idx[:, :-1].ravel(), idx[:, 1:].ravel())
    down = (idx[:-1, :].ravel(), idx[1:, :].ravel())
    i = np.concatenate([right[0], down[0]])
    j = np.concatenate([right[1], down[1]])
    W = sp.coo_matrix((np.ones(i.size), (i, j)), shape=(n, n))
    W = (W + W.T).tocsr()
    return (sp.diags(np.asarray(W.sum(axis=1)).ravel()) - W).tocsr()


# ---------------------------------------------------------------- baseline

def to_dense(Q):
    return Q.toarray() if sp.issparse(Q) else np.asarray(Q, dtype=float)


def components(Q):
    A = to_dense(Q)
    n = A.shape[0]
    B = (np.abs(A) > 0).astype(np.int8)
    np.fill_diagonal(B, 0)
    seen = np.zeros(n, dtype=bool)
    comps = []
    for s in range(n):
        if seen[s]:
            continue
        stack, nodes = [s], [s]
        seen[s] = True
        while stack:
            u = stack.pop()
            for v in np.nonzero(B[u])[0]:
                if not seen[v]:
                    seen[v] = True
                    stack.append(v)
                    nodes.append(v)
        comps.append(np.array(sorted(nodes), dtype=np.int64))
    return comps


def nullspace(A, rtol=1e-12):
    if A.size == 0 or A.shape[0] == 0:
        return np.eye(A.shape[1], dtype=float)
    _, s, Vh = np.linalg.svd(A, full_matrices=True)
    rank = int((s > rtol * np.max(s)).sum())
    return Vh[rank:].T


def baseline_varnorm(Q, constr, eps=math.sqrt(np.finfo(float).eps)):
    Qd = np.array(to_dense(Q), dtype=float)
    marg = np.zeros(Qd.shape[0])
    for comp in components(Qd):
        k = len(comp)
        QQ = Qd[np.ix_(comp, comp)]
        if k == 1:
            QQ[0, 0] = 1.0
            marg[comp] = 1.0
            Qd[np.ix_(comp, comp)] = QQ
            continue
        A = np.asarray(constr["A"], dtype=float)[:, comp]
        keep = np.where(np.abs(A).sum(axis=1) > 0)[0]
        A = A[keep] if keep.size else np.empty((0, k))
        U = nullspace(A)
        lam = float(np.max(np.diag(QQ)))
        R = U.T @ (QQ + (lam * eps) * np.eye(k)) @ U
        try:
            c, lower = la.cho_factor(R, lower=True)
            Sinv = la.cho_solve((c, lower), np.eye(R.shape[0]))
        except la.LinAlgError:
            Sinv = np.linalg.inv(R)
        mvar = (U * (U @ Sinv)).sum(axis=1)
        fac = math.exp(np.log(mvar).mean())
        Qd[np.ix_(comp, comp)] = fac * QQ
        marg[comp] = mvar / fac
    return {"Q": Qd, "var": marg}


def baseline_covmat(Q, constr):
    Qd = to_dense(Q)
    n = Qd.shape[0]
    U = nullspace(np.asarray(constr["A"], dtype=float))
    jitter = float(np.trace(Qd)) * 1e-12 / n
    S = U.T @ (Qd + jitter * np.eye(n)) @ U
    return U @ np.linalg.inv(S) @ U.T


# ---------------------------------------------------------------- timing and memory

def best(fn, repeat):
    times = []
    out = None
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t0)
    return min(times), out


def peak(fn):
    """The largest traced allocation total while fn() runs, in bytes."""
    tracemalloc.start()
    try:
        fn()
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


def main():
    Q = lattice_laplacian(ARGS.side)
    n = Q.shape[0]
    constr = {"A": np.ones((1, n)), "e": np.zeros(1)}
    print(f"2-D lattice {ARGS.side} x {ARGS.side}: n = {n}, nnz = {Q.nnz}, one sum-to-zero constraint, "
          f"BLAS threads = {ARGS.threads}, best of {ARGS.repeat}")
    print(f"python {sys.version.split()[0]}, numpy {np.__version__}")
    print(f"{'function':<20}{'quorval s':>12}{'baseline s':>12}{'ratio':>8}{'max |diff|':>14}")
    cases = [
        ("varnorm_internal", lambda: varnorm_internal(Q, constr), lambda: baseline_varnorm(Q, constr),
         lambda a, b: max(np.abs(a["Q"] - b["Q"]).max(), np.abs(a["var"] - b["var"]).max())),
        ("covmat", lambda: covmat(Q, constr), lambda: baseline_covmat(Q, constr),
         lambda a, b: np.abs(a - b).max()),
    ]
    for name, ours, theirs, diff in cases:
        # Alternate the two so that load on the machine hits both alike.
        t_ours, out_ours = best(ours, 1)
        t_base, out_base = best(theirs, 1)
        for _ in range(ARGS.repeat - 1):
            t_ours = min(t_ours, best(ours, 1)[0])
            t_base = min(t_base, best(theirs, 1)[0])
        print(f"{name:<20}{t_ours:>12.3f}{t_base:>12.3f}{t_ours / t_base:>8.3f}{diff(out_ours, out_base):>14.3g}")

    dense = Q.toarray()
    unit = dense.nbytes
    print(f"peak memory (tracemalloc) in n x n float64 matrices ({unit / 2**20:.1f} MiB each)")
    print(f"{'function':<20}{'input':>8}{'quorval':>10}{'baseline':>10}")
    memory = [
        ("varnorm_internal", lambda M: varnorm_internal(M, constr), lambda M: baseline_varnorm(M, constr)),
        ("covmat", lambda M: covmat(M, constr), lambda M: baseline_covmat(M, constr)),
    ]
    for name, ours, theirs in memory:
        for kind, M in (("sparse", Q), ("dense", dense)):
            print(f"{name:<20}{kind:>8}{peak(lambda: ours(M)) / unit:>10.2f}{peak(lambda: theirs(M)) / unit:>10.2f}")


if __name__ == "__main__":
    main()

"""Binary sparse-matrix file: quorval.tripfile against a plain numpy tofile/fromfile.

    PYTHONPATH=src python3 bench/tripfile.py [--n 10000000 ...] [--nodes 2000000] [--repeat 5]

Writes and reads a square matrix of --nodes rows with n stored entries (one
table row per n given) with vesk_tripfile_write / vesk_tripfile_read and with
a plain numpy implementation of the same layout.
Each variant runs in a fresh process, so its peak memory is measured alone:
the peak resident size during one call minus the resident size just before
it (Linux /proc/self/clear_refs and VmHWM), which counts every allocation,
numpy's and the extension's alike. Time is the best of --repeat calls.

"arrays" is the size of the matrix's own arrays (row, col, data): for a write
the input matrix, for a read the matrix returned. The targets: a write at or
below numpy's time whose peak is the file's int32 index section alone (0.5 of
the arrays for int32 input, which it makes before opening the file); a read
within 1.2x of numpy's time and at most the arrays plus one copy.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

def build_matrix(n, nodes):
    import numpy as np
    import scipy.sparse as sp

    rng = np.random.default_rng(12345)
    M = sp.coo_matrix((rng.standard_normal(n), (rng.integers(0, nodes, n, dtype=np.int32),
                                                rng.integers(0, nodes, n, dtype=np.int32))), shape=(nodes, nodes))
    # Canonical once, so both writers time the file layout rather than scipy's sort.
    M.sum_duplicates()
    return M


def numpy_write(A, filename):
    import numpy as np

    M = A.tocoo(copy=False)
    M.sum_duplicates()
    rows = (M.row.astype(np.int64) + 1).astype(np.int32)
    cols = (M.col.astype(np.int64) + 1).astype(np.int32)
    data = M.data.astype(np.float64, copy=False)
    header = np.array([M.shape[0], M.shape[1], M.nnz], dtype=np.int32)
    with open(filename, "wb") as f:
        header.tofile(f)
        rows.tofile(f)
        cols.tofile(f)
        data.tofile(f)
    return filename


def numpy_read(filename):
    import numpy as np
    import scipy.sparse as sp

    with open(filename, "rb") as f:
        header = np.fromfile(f, dtype=np.int32, count=3)
        nrow, ncol, nnz = (int(x) for x in header)
        rows = np.fromfile(f, dtype=np.int32, count=nnz)
        cols = np.fromfile(f, dtype=np.int32, count=nnz)
        data = np.fromfile(f, dtype=np.float64, count=nnz)
    rows = rows.astype(np.int64) - 1
    cols = cols.astype(np.int64) - 1
    return sp.coo_matrix((data, (rows, cols)), shape=(nrow, ncol))


def status_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(field)


def reset_peak():
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def child(variant, n, nodes, repeat, path):
    import quorval.tripfile as tf

    writer = {"native": tf.vesk_tripfile_write, "numpy": numpy_write}
    reader = {"native": tf.vesk_tripfile_read, "numpy": numpy_read}
    kind, impl = variant.split("-")
    if kind == "write":
        M = build_matrix(n, nodes)
        arrays = M.row.nbytes + M.col.nbytes + M.data.nbytes
        target = path + "." + impl

        def op():
            return writer[impl](M, target)

        def before():
            if os.path.exists(target):
                os.unlink(target)
    else:
        arrays = None

        def op():
            return reader[impl](path)

        def before():
            pass

    times = []
    for _ in range(repeat):
        before()
        t0 = time.perf_counter()
        result = op()
        times.append(time.perf_counter() - t0)
        del result
    before()
    base = status_kib("VmRSS")
    reset_peak()
    result = op()
    peak = status_kib("VmHWM") - base
    if arrays is None:
        arrays = result.row.nbytes + result.col.nbytes + result.data.nbytes
    print(json.dumps({"time": min(times), "peak": peak * 1024, "arrays": arrays}))


def run(variant, n, nodes, repeat, path):
    env = dict(os.environ)
    out = subprocess.run([sys.executable, __file__, "--child", variant, "--n", str(n), "--nodes", str(nodes),
                          "--repeat", str(repeat), "--path", path], capture_output=True, text=True, env=env,
                         check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def compare(n, nodes, repeat, d):
    import numpy as np
    import quorval.tripfile as tf

    path = os.path.join(d, "SparseMatrix.dat")
    M = build_matrix(n, nodes)
    nnz = M.nnz
    tf.vesk_tripfile_write(M, path)
    numpy_write(M, path + ".check")
    with open(path, "rb") as a, open(path + ".check", "rb") as b:
        same = a.read() == b.read()
    os.unlink(path + ".check")
    R = tf.vesk_tripfile_read(path)
    S = numpy_read(path)
    same_read = (np.array_equal(R.row, S.row) and np.array_equal(R.col, S.col)
                 and np.array_equal(R.data.view(np.uint64), S.data.view(np.uint64)))
    del M, R, S
    print(f"matrix: {nnz} stored entries, shape ({nodes}, {nodes}), file {os.path.getsize(path) / 2**20:.1f} MiB")
    print(f"identical file bytes: {same}; identical matrices read: {same_read}")
    print(f"{'':8}{'quorval s':>11}{'numpy s':>10}{'ratio':>8}"
          f"{'quorval MiB':>13}{'numpy MiB':>11}{'arrays MiB':>12}{'peak/arrays':>13}")
    for kind in ("write", "read"):
        q = run(kind + "-native", n, nodes, repeat, path)
        b = run(kind + "-numpy", n, nodes, repeat, path)
        mib = 2.0 ** 20
        print(f"{kind:8}{q['time']:11.4f}{b['time']:10.4f}{q['time'] / b['time']:8.2f}"
              f"{q['peak'] / mib:13.1f}{b['peak'] / mib:11.1f}{q['arrays'] / mib:12.1f}"
              f"{q['peak'] / q['arrays']:13.2f}")
    os.unlink(path)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--n", type=int, nargs="+", default=[10_000_000], help="stored entries (several: one table each)")
    ap.add_argument("--nodes", type=int, default=2_000_000, help="rows and columns of the matrix")
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--child")
    ap.add_argument("--path")
    args = ap.parse_args()
    if args.child:
        child(args.child, args.n[0], args.nodes, args.repeat, args.path)
        return

    with tempfile.TemporaryDirectory() as d:
        for n in args.n:
            compare(n, args.nodes, args.repeat, d)


if __name__ == "__main__":
    main()

"""Graph files on a large planar graph: write and read (components included)
in the binary, gzip and ASCII forms, beside a plain numpy parse of the same
file plus scipy.sparse.csgraph.connected_components.

The graph is the Delaunay triangulation of 10^6 random points (seeded), about
3 * 10^6 edges, stored at both ends. Reading with quorval builds the whole
record (a list of int lists per node, every int a Python int) and its
components; the baseline builds only numpy arrays: it loads every int of the
file with numpy, walks the records once in Python to find where each
neighbour list lies (one step per node, none per neighbour), gathers the
lists with numpy and labels the components with scipy.

Times are the best of a few runs; "peak" is the growth of the process's peak
resident memory during one run (Linux). Prints only; never fails.

    python bench/graph.py [n_points]
"""
import ctypes
import gc
import gzip
import itertools
import os
import sys
import tempfile
import time

import numpy as np
import scipy.sparse as sp
from scipy.sparse.csgraph import connected_components
from scipy.spatial import Delaunay

from quorval.load_adjacency import VeskGraph, vesk_load_adjacency, vesk_write_graph

REPEATS = 3


# ---------------------------------------------------------------- memory


def _status(key):
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return None


def _reset_peak():
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def _trim():
    # Give freed heap memory back to the system, so that the next peak
    # counts what the measured call itself needs.
    try:
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except (OSError, AttributeError):
        pass


def measure(fn):
    """(best seconds, peak growth in bytes or None) of fn()."""
    best = float("inf")
    for _ in range(REPEATS):
        gc.collect()
        t0 = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - t0)
        del result
    gc.collect()
    _trim()
    peak = None
    if _reset_peak():
        before = _status("VmRSS")
        result = fn()
        after = _status("VmHWM")
        del result
        if before is not None and after is not None:
            peak = after - before
    gc.collect()
    return best, peak


# ---------------------------------------------------------------- the graph


def delaunay_csr(n_points, seed=20240611):
    rng = np.random.default_rng(seed)
    tri = Delaunay(rng.random((n_points, 2)))
    s = tri.simplices
    e = np.concatenate([s[:, [0, 1]], s[:, [1, 2]], s[:, [2, 0]]])
    e = np.concatenate([e, e[:, ::-1]])
    A = sp.csr_matrix((np.ones(len(e), dtype=np.int8), (e[:, 0], e[:, 1])), shape=(n_points, n_points))
    A.sum_duplicates()
    A.sort_indices()
    return A.indptr.astype(np.int64), A.indices.astype(np.int64)


def record_from_csr(indptr, indices):
    n = len(indptr) - 1
    flat = (indices + 1).tolist()
    bounds = indptr.tolist()
    nbs = [flat[bounds[i]:bounds[i + 1]] for i in range(n)]
    return VeskGraph(n=n, nnbs=np.diff(indptr).tolist(), nbs=nbs)


# ---------------------------------------------------------------- baseline


def layout_from_csr(indptr, indices):
    """The binary file's int32 words, built with numpy."""
    n = len(indptr) - 1
    counts = np.diff(indptr)
    out = np.empty(2 + 2 * n + len(indices), dtype=np.int32)
    out[0], out[1] = -1, n
    starts = 2 + 2 * np.arange(n) + indptr[:-1]
    out[starts] = np.arange(1, n + 1)
    out[starts + 1] = counts
    pos = np.repeat(starts + 2 - indptr[:-1], counts) + np.arange(len(indices))
    out[pos] = indices + 1
    return out


def numpy_write_binary(indptr, indices, path):
    layout_from_csr(indptr, indices).tofile(path)


def numpy_write_ascii(indptr, indices, path):
    """The same words as text: a line for n, then one per record."""
    words = layout_from_csr(indptr, indices)[1:]
    seps = np.full(len(words), " ", dtype="<U1")
    n = len(indptr) - 1
    ends = np.concatenate([[0], 2 + 2 * np.arange(n) + indptr[1:]])
    seps[ends] = "\n"
    with open(path, "w") as f:
        f.write("".join(itertools.chain.from_iterable(zip(map(str, words.tolist()), seps.tolist()))))


def walk_records(words, first):
    """Per node, where its neighbour list starts and how long it is."""
    mv = memoryview(words)
    n = mv[first - 1]
    start = [0] * n
    count = [0] * n
    p = first
    for _ in range(n):
        node, k = mv[p], mv[p + 1]
        start[node - 1] = p + 2
        count[node - 1] = k
        p += 2 + k
    return n, np.array(start, dtype=np.int64), np.array(count, dtype=np.int64)


def numpy_read(words, first):
    n, start, count = walk_records(words, first)
    indptr = np.zeros(n + 1, dtype=np.int64)
    np.cumsum(count, out=indptr[1:])
    pos = np.repeat(start - indptr[:-1], count) + np.arange(indptr[-1])
    indices = np.asarray(words)[pos].astype(np.int64) - 1
    A = sp.csr_matrix((np.ones(len(indices), dtype=np.int8), indices, indptr), shape=(n, n))
    return connected_components(A, directed=False)


def numpy_read_binary(path):
    return numpy_read(np.fromfile(path, dtype=np.int32), 2)


def numpy_read_gzip(path):
    with gzip.open(path, "rb") as f:
        return numpy_read(np.frombuffer(f.read(), dtype=np.int32), 2)


def numpy_read_ascii(path):
    with open(path) as f:
        words = np.fromstring(f.read(), dtype=np.int64, sep=" ")
    return numpy_read(words, 1)


# ---------------------------------------------------------------- run


def row(label, ours, base):
    (t, m), (bt, bm) = ours, base
    mem = lambda x: "   n/a" if x is None else "%6.0f" % (x / 2**20)
    print("%-22s %8.3f s %s MiB   %8.3f s %s MiB   %6.2f x" % (label, t, mem(m), bt, mem(bm), t / bt))


def main():
    n_points = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    t0 = time.perf_counter()
    indptr, indices = delaunay_csr(n_points)
    g = record_from_csr(indptr, indices)
    print("graph: %d nodes, %d neighbour entries (Delaunay, seeded), made in %.1f s"
          % (n_points, len(indices), time.perf_counter() - t0))
    ref = connected_components(sp.csr_matrix((np.ones(len(indices)), indices, indptr)), directed=False)

    with tempfile.TemporaryDirectory() as d:
        paths = {k: os.path.join(d, k) for k in ("bin", "gz", "txt", "nbin", "ngz", "ntxt")}

        def gz_ours():
            vesk_write_graph(g, paths["bin"])
            with open(paths["bin"], "rb") as f, gzip.open(paths["gz"], "wb", compresslevel=6) as z:
                z.write(f.read())

        def gz_numpy():
            data = layout_from_csr(indptr, indices).tobytes()
            with gzip.open(paths["ngz"], "wb", compresslevel=6) as z:
                z.write(data)

        print("%-22s %21s   %21s   %8s" % ("", "quorval", "numpy baseline", "ratio"))
        row("write binary", measure(lambda: vesk_write_graph(g, paths["bin"])),
            measure(lambda: numpy_write_binary(indptr, indices, paths["nbin"])))
        row("write gzip (level 6)", measure(gz_ours), measure(gz_numpy))
        row("write ASCII", measure(lambda: vesk_write_graph(g, paths["txt"], "ascii")),
            measure(lambda: numpy_write_ascii(indptr, indices, paths["ntxt"])))
        for k in ("bin", "gz", "txt"):
            print("  %-6s file: %6.1f MiB" % (k, os.path.getsize(paths[k]) / 2**20))

        readers = [("read binary + cc", "bin", numpy_read_binary), ("read gzip + cc", "gz", numpy_read_gzip),
                   ("read ASCII + cc", "txt", numpy_read_ascii)]
        for label, key, base in readers:
            got = vesk_load_adjacency(paths[key])
            nc, lab = base(paths[key])
            same = got.cc["n"] == ref[0] == nc and got.nbs[0] == g.nbs[0] and got.nbs[-1] == g.nbs[-1]
            del got
            row(label, measure(lambda: vesk_load_adjacency(paths[key])), measure(lambda: base(paths[key])))
            if not same:
                print("  (results differ from the reference!)")
    print("components: %d" % ref[0])


if __name__ == "__main__":
    main()

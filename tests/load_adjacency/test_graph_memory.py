"""Node counts that no memory holds: every reader and inline form that sizes a
graph record from a count in its input refuses it with MemoryError before
anything is built, so that the caller gets an exception instead of the
system ending the process once memory runs out.

The counts are taken from the machine's memory, so that the cases hold on
any machine: a record costs more than 280 bytes a node in every shape a
count alone asks for (measured on CPython 3.9 to 3.13), so a count of
memory // 280 nodes cannot fit, nor can one of memory // 128 + 1 (what a
guard of 128 bytes a node let through); the components alone of a record
cost more than 200 bytes a node."""
import gzip
import os
import struct

import pytest

np = pytest.importorskip("numpy")
pytest.importorskip("scipy")  # quorval.load_adjacency needs it

import quorval.load_adjacency as la

MEMORY = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
TOO_MANY = [9_999_999_999, MEMORY // 128 + 1, MEMORY // 280]
TOO_MANY_COMPONENTS = [9_999_999_999, MEMORY // 200]


def whole_binary_file(path, n):
    """A gzip file holding every one of n records (node 1, no neighbours),
    made of many copies of one compressed member, so that it stays small."""
    per_member = 1 << 17
    member = gzip.compress(struct.pack("=2i", 1, 0) * per_member)
    with open(path, "wb") as f:
        f.write(gzip.compress(struct.pack("=2i", -1, n) + struct.pack("=2i", 1, 0) * (n % per_member)))
        for _ in range(n // per_member):
            f.write(member)


CHILD = """
import os, struct
import numpy as np
import scipy.sparse as sp
import quorval.load_adjacency as la
folder = {folder!r}

def attempt(name, call):
    try:
        r = call()
        print(name, "|", "gives", r if isinstance(r, int) else type(r).__name__)
    except Exception as e:
        print(name, "|", type(e).__name__, "|", e)

for n in {counts!r}:
    text = os.path.join(folder, "count%d" % n)
    with open(text, "w") as f:
        f.write(str(n))
    header = os.path.join(folder, "header%d" % n)
    with open(header, "wb") as f:
        f.write(struct.pack("=2i", -1, min(n, 2**31 - 1)))
    attempt("ascii file", lambda: la.vesk_load_adjacency(text))
    attempt("ascii reader", lambda: la._read_ascii_internal(text))
    attempt("inline int", lambda: la.vesk_load_adjacency(n))
    attempt("inline text", lambda: la.vesk_load_adjacency(str(n), "1 0"))
    attempt("size", lambda: la.vesk_graph_size(text) == n and la.vesk_graph_size(n) == n)
    attempt("binary header", lambda: la.vesk_load_adjacency(header))
    attempt("sparse matrix", lambda: la.vesk_load_adjacency(sp.coo_matrix((n, n))))
    if n * n < 2**63:  # numpy's own limit on the number of items
        attempt("dense matrix", lambda: la.vesk_load_adjacency(np.broadcast_to(np.int8(1), (n, n))))
for n in {component_counts!r}:
    attempt("components", lambda: la.add_graph_cc(la.VeskGraph(n=n, nnbs=[], nbs=[])))
attempt("whole binary file", lambda: la.vesk_load_adjacency(os.path.join(folder, "whole.gz")))
with open("/proc/self/status") as f:
    print("peak", [int(l.split()[1]) * 1024 for l in f if l.startswith("VmHWM:")][0] < (1 << 30))
"""


def test_counts_no_memory_holds_are_memory_errors_with_a_small_peak(run_python, tmp_path):
    whole_binary_file(tmp_path / "whole.gz", MEMORY // 280)
    r = run_python(CHILD.format(folder=str(tmp_path), counts=TOO_MANY, component_counts=TOO_MANY_COMPONENTS),
                   timeout=300)
    assert r.returncode == 0, r.stderr
    refused = "MemoryError | "
    expected = []
    for n in TOO_MANY:
        expected += [f"ascii file | {refused}", f"ascii reader | {refused}", f"inline int | {refused}",
                     f"inline text | {refused}", "size | gives True",
                     # the file cannot back its count: its own error, as for any short file
                     "binary header | error | unpack requires a buffer of 4 bytes",
                     f"sparse matrix | {refused}"] + [f"dense matrix | {refused}"] * (n * n < 2**63)
    expected += [f"components | {refused}"] * len(TOO_MANY_COMPONENTS)
    expected += [f"whole binary file | {refused}", "peak True"]
    assert r.stdout.splitlines() == expected


@pytest.mark.parametrize("view", [
    lambda a: a.T,
    lambda a: a[::-1, ::-1],
    lambda a: np.asfortranarray(a),
    lambda a: a.astype(">f8"),
    lambda a: np.broadcast_to(a[2], a.shape),
    lambda a: np.lib.stride_tricks.as_strided(a, shape=a.shape, strides=(0, a.strides[1])),
], ids=["transposed", "reversed", "fortran", "swapped", "one row broadcast", "zero row stride"])
def test_a_dense_matrix_in_any_layout_reads_as_its_copy(view):
    # The items are read where they lie; the graph is that of a contiguous copy.
    a = (np.arange(49).reshape(7, 7) % 3 == 0).astype(float) * np.arange(1, 8)
    m = view(a)
    got, want = la._matrix_to_graph_internal(m), la._matrix_to_graph_internal(np.ascontiguousarray(m))
    assert (got.n, got.nnbs, got.nbs, got.cc) == (want.n, want.nnbs, want.nbs, want.cc)
    assert want.nbs == [[j + 1 for j in range(7) if j != i and m[i, j] != 0] for i in range(7)]

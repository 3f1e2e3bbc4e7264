"""A daemon thread reading a graph while the interpreter ends.

Reading a large file works without the interpreter lock (the ascii and
binary passes, the reads of the file), and so do the walks of a large
matrix and the labelling of the connected components. When the main thread
ends while a
daemon thread is inside such a call, the host ends that thread as it asks
for the lock back: the process must end as the main thread ends it
(return code 0, nothing on standard error), not abort in the thread."""
import gzip
import struct

import pytest

pytest.importorskip("numpy")
pytest.importorskip("scipy")  # quorval.load_adjacency needs it

N = 200_000  # nodes of a path graph: each call reads a few megabytes


def neighbours(i):
    return [j for j in (i - 1, i + 1) if 1 <= j <= N]


@pytest.fixture(scope="module")
def graph_files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("graphs")
    ascii_text = "%d\n" % N + "".join(
        "%d %d %s\n" % (i, len(neighbours(i)), " ".join(map(str, neighbours(i)))) for i in range(1, N + 1))
    words = [-1, N]
    for i in range(1, N + 1):
        words += [i, len(neighbours(i))] + neighbours(i)
    binary = struct.pack("=%di" % len(words), *words)
    files = {"ascii": ascii_text.encode(), "binary": binary, "gzip": gzip.compress(binary, 1)}
    for kind, content in files.items():
        (folder / kind).write_bytes(content)
    return folder


@pytest.mark.parametrize("kind", ["ascii", "binary", "gzip"])
def test_a_daemon_thread_reading_a_graph_file_lets_the_process_end(daemon_exit, graph_files, kind):
    path = str(graph_files / kind)
    setup = "import quorval.load_adjacency as la\npath = %r\nassert la.vesk_load_adjacency(path).n == %d" % (path, N)
    assert daemon_exit(setup, "la.vesk_load_adjacency(path)") == [(0, "")] * 3


# The path graph as a sparse matrix of N nodes, as a dense one of 2,000, and
# as a graph record whose components are labelled.
MATRICES = """
import numpy as np
import scipy.sparse as sp
import quorval.load_adjacency as la
def path_graph(n):
    return sp.diags([np.ones(n - 1), np.ones(n - 1)], [-1, 1], format="coo")
sparse = path_graph(%d)
dense = path_graph(2000).toarray()
graph = la.vesk_load_adjacency(sparse)
""" % N


@pytest.mark.parametrize("call", ["la.vesk_load_adjacency(sparse)", "la.vesk_load_adjacency(dense)",
                                  "la.add_graph_cc(graph)"], ids=["sparse", "dense", "components"])
def test_a_daemon_thread_reading_a_matrix_or_labelling_components_lets_the_process_end(daemon_exit, call):
    assert daemon_exit(MATRICES, call) == [(0, "")] * 3

"""The graph module against hostile objects: conversions that change between
calls, arrays whose shape lies, lists whose length changes or fails, and
replaced module attributes that hand back the wrong kind or size. Each call
must end in a clean exception or in the result that the plain Python
formulation of the same steps gives for the same objects."""
import struct
import types

import pytest

from tests.conftest import result_or_error
from tests.load_adjacency.conftest import graph_parts

np = pytest.importorskip("numpy")
pytest.importorskip("scipy")  # quorval.load_adjacency needs it
import scipy.sparse as sp

import quorval.load_adjacency as la
import quorval.tripfile as tf

VeskGraph = la.VeskGraph


def test_a_list_cleared_while_packed_is_written_from_its_snapshot(run_python, tmp_path):
    # The binary writer against a replaced struct module that changes a
    # neighbour list while it is packed: the entries come from one snapshot,
    # as *nbrs unpacks them, never from the changing list.
    path = str(tmp_path / "g.bin")
    r = run_python(f"""
        import struct as real
        import quorval.load_adjacency as la

        nbrs = [2, 2**40, 3, 1, 2]

        class ClearingStruct:
            @staticmethod
            def pack(fmt, value):
                nbrs.clear()
                return real.pack(fmt, 7)

        la.struct = ClearingStruct
        la._write_graph_binary_internal(la.VeskGraph(3, [5, 0, 0], [nbrs, [], []]), {path!r})
        data = open({path!r}, "rb").read()
        print(real.unpack("=%di" % (len(data) // 4), data))
    """)
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == "(-1, 3, 1, 5, 2, 7, 3, 1, 2, 2, 0, 3, 0)\n"


# ---------------------------------------------------------------- matrix to graph


def reference(Q, np_=np, sp_=sp, as_coo=tf.vesk_as_dgTMatrix, size_only=False):
    """Matrix to graph in plain Python, step by step: (n, nnbs, nbs), or n for a size."""
    if Q is None:
        raise ValueError("Q must be provided")
    if sp_ is not None and sp_.issparse(Q):
        M = as_coo(Q)
        n = M.shape[0]
        if size_only:
            return n
        rows, cols, data = M.row.astype(int), M.col.astype(int), M.data
        nbs = [[] for _ in range(n)]
        for i, j, v in zip(rows, cols, data):
            if i == j or v == 0.0:
                continue
            nbs[i].append(j + 1)
        nbs = [sorted(set(row)) for row in nbs]
    else:
        A = np_.asarray(Q)
        if A.ndim != 2 or A.shape[0] != A.shape[1]:
            raise ValueError(f"Matrix must be square; got shape {A.shape}")
        n = A.shape[0]
        if size_only:
            return n
        nbs = [[j + 1 for j in range(n) if j != i and A[i, j] != 0] for i in range(n)]
    return n, [len(row) for row in nbs], nbs


@pytest.mark.parametrize("make", [
    lambda h: h.Changing(2, 400),
    lambda h: h.Changing(400, 2),
    lambda h: h.Changing(3, 0),
], ids=["growing", "shrinking", "emptying"])
@pytest.mark.parametrize("size_only", [False, True])
def test_a_conversion_that_changes_between_calls_is_made_once(hostile, make, size_only):
    # Each matrix comes from one conversion: the result is that of the first.
    want = result_or_error(lambda: reference(make(hostile), size_only=size_only), graph_parts)
    assert result_or_error(lambda: la._matrix_to_graph_internal(make(hostile), size_only=size_only), graph_parts) == want
    assert result_or_error(lambda: la.vesk_load_adjacency(make(hostile), size_only=size_only), graph_parts) == want
    assert want in (2, 400, 3) or want[0] in (2, 400, 3)


@pytest.mark.parametrize("true_shape, told", [
    ((4, 4), (4000, 4000)),      # more than the buffer: read through the host, numpy's IndexError
    ((4, 4), (2, 2)),            # less: the told rows and columns only
    ((2, 2), (3, 3)),
    ((3, 3), (3, 4)),            # not square by its own account
    ((3, 3), (3,)),
    ((2, 3), (2, 2)),            # a square claim over a non-square buffer
    ((0, 0), (2, 2)),
])
@pytest.mark.parametrize("size_only", [False, True])
def test_an_array_whose_shape_lies(monkeypatch, hostile, true_shape, told, size_only):
    base = np.arange(np.prod(true_shape), dtype=float).reshape(true_shape) % 3
    fake_np = hostile.With(np, asarray=np.asanyarray)
    want = result_or_error(lambda: reference(hostile.lying(base, told), np_=fake_np, size_only=size_only), graph_parts)
    monkeypatch.setattr(la, "np", fake_np)
    assert result_or_error(lambda: la._matrix_to_graph_internal(hostile.lying(base, told), size_only=size_only), graph_parts) == want


@pytest.mark.parametrize("asarray", [
    lambda Q, *a, **k: [[0, 1], [1, 0]],                                     # a list: no ndim
    lambda Q, *a, **k: "text",
    lambda Q, *a, **k: np.zeros((3, 3), dtype=object),
    lambda Q, *a, **k: np.array([[0, 1], [1, 0]], dtype=">i8"),               # other byte order
    lambda Q, *a, **k: np.asarray(Q)[:, ::-1].T,                             # another layout
    lambda Q, *a, **k: memoryview(np.ascontiguousarray(np.asarray(Q))),      # no numpy array at all
])
def test_a_replaced_asarray_that_hands_back_another_kind(monkeypatch, hostile, asarray):
    Q = hostile.path_matrix(3)
    fake_np = hostile.With(np, asarray=asarray)
    want = result_or_error(lambda: reference(Q, np_=fake_np), graph_parts)
    monkeypatch.setattr(la, "np", fake_np)
    assert result_or_error(lambda: la._matrix_to_graph_internal(Q), graph_parts) == want


@pytest.mark.parametrize("replacement", [
    lambda a, *args, **kw: np.zeros((1, 1)),
    lambda a, *args, **kw: np.zeros((40, 40)),
    lambda a, *args, **kw: [[1.0]],
    lambda a, *args, **kw: np.ones((3, 3), dtype=np.float32),
])
def test_a_replaced_contiguous_copy_is_never_trusted(monkeypatch, hostile, replacement):
    # A strided input is copied into one piece; a copy that is not the
    # matrix's size sends the reading back to the array itself.
    Q = np.asfortranarray(hostile.path_matrix(3))[:, ::-1]
    want = result_or_error(lambda: reference(Q), graph_parts)
    monkeypatch.setattr(la, "np", hostile.With(np, ascontiguousarray=replacement))
    got = result_or_error(lambda: la._matrix_to_graph_internal(Q), graph_parts)
    assert got == want or got == (3, [2, 2, 2], [[2, 3], [1, 3], [1, 2]])


class Cast:
    """An index array stand-in whose astype hands back what it holds, whatever is asked for."""

    def __init__(self, held):
        self.held = held

    def astype(self, dtype):
        return self.held


def coordinates(shape=(3, 3), row=(0, 1, 2), col=(1, 2, 0), data=(1.0, 1.0, 1.0)):
    def wrap(v, dtype):
        return v if not isinstance(v, tuple) else np.array(v, dtype=dtype)
    return types.SimpleNamespace(shape=shape, row=wrap(row, np.int32), col=wrap(col, np.int32),
                                 data=wrap(data, np.float64))


@pytest.mark.parametrize("make", [
    lambda h: coordinates(shape=(5, 5)),                                      # more rows than entries name
    lambda h: coordinates(shape=(1, 1)),                                      # a row beyond the count
    lambda h: coordinates(shape=(3.0, 3)),                                    # a count of the wrong kind
    lambda h: coordinates(shape=()),
    lambda h: coordinates(shape="3"),
    lambda h: coordinates(row=(0, 1), col=(1, 2, 0, 1), data=(1.0,) * 5),   # zip stops with the shortest
    lambda h: coordinates(row=Cast(np.zeros((2, 2), dtype=np.int64))),        # two-dimensional indices
    lambda h: coordinates(row=Cast(np.array([0, 1, 2], dtype=np.int64))),     # index types that differ
    lambda h: coordinates(row=Cast([0, 1, 2])),                               # a list, read by the host
    lambda h: coordinates(row=Cast(h.LenRaising([0, 1, 2]))),
    lambda h: coordinates(col=Cast(h.LenChanging([1, 2, 0]))),
    lambda h: coordinates(data=h.LenRaising([1.0, 0.0, 1.0])),
    lambda h: coordinates(data=np.array([1.0, 0.0, 1.0], dtype=np.float32)),
    lambda h: coordinates(data=np.array([[1.0, 0.0, 1.0]])),
    lambda h: coordinates(row=Cast(np.array([-1, -3, -4]))),                  # from the end, then too far
    lambda h: coordinates(col=Cast(np.array([2**63 - 1, 0, 1]))),             # numpy's wrap of j + 1
    lambda h: coordinates(col=Cast(np.array([2**31 - 1, 0, 1], dtype=np.int32))),
    lambda h: types.SimpleNamespace(shape=(2, 2)),                            # no coordinates at all
], ids=lambda f: "")
@pytest.mark.parametrize("size_only", [False, True])
def test_a_replaced_coordinate_conversion_that_hands_back_odd_parts(monkeypatch, hostile, make, size_only):
    monkeypatch.setattr(la, "add_graph_cc", lambda g: None)
    with np.errstate(over="ignore"):
        want = result_or_error(lambda: reference(sp.eye(3), as_coo=lambda Q: make(hostile), size_only=size_only), graph_parts)
        monkeypatch.setattr(la, "vesk_as_dgTMatrix", lambda Q: make(hostile))
        assert result_or_error(lambda: la._matrix_to_graph_internal(sp.eye(3), size_only=size_only), graph_parts) == want


@pytest.mark.parametrize("empty, message", [
    (lambda n, dtype: np.empty(n + 1, dtype=dtype), "np.empty did not give a native array of the index type"),
    (lambda n, dtype: np.empty(n, dtype=np.int8), "np.empty did not give a native array of the index type"),
    (lambda n, dtype: [0] * n, "a bytes-like object is required, not 'list'"),
])
def test_a_replaced_empty_for_the_neighbour_numbers_is_never_trusted(monkeypatch, hostile, empty, message):
    monkeypatch.setattr(la, "np", hostile.With(np, empty=empty))
    with pytest.raises(TypeError) as e:
        la._matrix_to_graph_internal(sp.csr_matrix(hostile.path_matrix(4)))
    assert str(e.value) == message


@pytest.mark.parametrize("issparse", [lambda Q: 1, lambda Q: [], lambda Q: np.bool_(True)])
def test_a_replaced_issparse_is_taken_by_its_truth(monkeypatch, hostile, issparse):
    Q = sp.coo_matrix(hostile.path_matrix(3))
    fake_sp = types.SimpleNamespace(issparse=issparse)
    want = result_or_error(lambda: reference(Q, sp_=fake_sp), graph_parts)
    monkeypatch.setattr(la, "sp", fake_sp)
    assert result_or_error(lambda: la._matrix_to_graph_internal(Q), graph_parts) == want


# ---------------------------------------------------------------- components and writers


def test_a_node_count_whose_repetition_list_is_shortened_meanwhile():
    # [0] * n may hand back a list the count keeps; code run while the
    # neighbour lists are read may shorten it.
    held = [0, 0, 0]

    class Count:
        def __rmul__(self, other):
            return held

    class Shrinking:
        def __sub__(self, one):
            held.clear()
            return 1

    class Dropping:
        def __del__(self):
            held.clear()

    with pytest.raises(IndexError) as e:
        la._add_graph_cc_impl(VeskGraph(Count(), None, [[Shrinking()], [], []]))
    assert str(e.value) == "list index out of range"
    held[:] = [Dropping(), 0, 0]
    with pytest.raises(IndexError) as e:
        la._add_graph_cc_impl(VeskGraph(Count(), None, [[], [], []]))
    assert str(e.value) == "list assignment index out of range"


@pytest.mark.parametrize("kind", ["LenRaising", "LenChanging"], ids=["raising", "changing"])
def test_lists_whose_length_misbehaves(tmp_path, hostile, kind):
    # The components walk lists without asking their length; the writers ask
    # it once per list, as len() does, and compare it with the items.
    wrap = getattr(hostile, kind)
    plain = [[2, 3], [1], [1]]
    g = VeskGraph(3, [2, 1, 1], wrap([wrap(x) for x in plain]))
    assert la.add_graph_cc(g) == la.add_graph_cc(VeskGraph(3, [2, 1, 1], plain))
    assert la.vesk_graph_summary(VeskGraph(3, wrap([2, 1, 1]), [], {"n": 1})) == \
        la.vesk_graph_summary(VeskGraph(3, [2, 1, 1], [], {"n": 1}))
    for writer in (la._write_graph_ascii_internal, la._write_graph_binary_internal):
        path = tmp_path / "keep"
        path.write_bytes(b"earlier")
        g = VeskGraph(3, [2, 1, 1], [wrap(x) for x in plain])
        if wrap is hostile.LenRaising:
            with pytest.raises(RuntimeError, match="no length"):
                writer(g, str(path))
            assert path.read_bytes() == b"earlier"
        elif writer is la._write_graph_binary_internal:
            with pytest.raises(struct.error) as e:
                writer(g, str(path))
            with pytest.raises(struct.error) as host:
                struct.pack("=7i", *plain[0])
            assert str(e.value) == str(host.value)
        else:
            writer(g, str(path))
            assert path.read_text() == "3\n1 7 2 3\n2 7 1\n3 7 1\n"

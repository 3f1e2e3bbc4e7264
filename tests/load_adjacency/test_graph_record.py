"""The VeskGraph record (a host dataclass with a native with_cc) and its connected components."""
import collections
import dataclasses
import operator
import sys
from typing import List, Optional

import pytest

from tests.conftest import result_or_error

np = pytest.importorskip("numpy")
pytest.importorskip("scipy")  # quorval.load_adjacency needs it
import scipy.sparse as sp
from scipy.sparse.csgraph import connected_components

import quorval.load_adjacency as la

VeskGraph = la.VeskGraph


@dataclasses.dataclass
class Reference:
    """A class statement with the same fields, to compare with what the host generates."""

    n: "int"
    nnbs: "List[int]"
    nbs: "List[List[int]]"
    cc: "Optional[dict]" = None
    graph_file: "Optional[str]" = None


# ---------------------------------------------------------------- the class


def test_class_identity():
    cls = VeskGraph
    assert (cls.__name__, cls.__qualname__, cls.__module__) == ("VeskGraph", "VeskGraph", "quorval.load_adjacency")
    assert cls.__bases__ == (object,)
    assert list(cls.__annotations__.items()) == [
        ("n", "int"), ("nnbs", "List[int]"), ("nbs", "List[List[int]]"),
        ("cc", "Optional[dict]"), ("graph_file", "Optional[str]"),
    ]
    assert cls.cc is None and cls.graph_file is None
    assert cls.__hash__ is None


def test_namespace_doc_and_init_signature_match_a_class_statement():
    @dataclasses.dataclass
    class VeskGraph:
        n: "int"
        nnbs: "List[int]"
        nbs: "List[List[int]]"
        cc: "Optional[dict]" = None
        graph_file: "Optional[str]" = None

        def with_cc(self) -> "'VeskGraph'":
            self.cc = la.add_graph_cc(self)
            return self

    assert la.VeskGraph.__doc__ == VeskGraph.__doc__
    assert str(dataclasses.fields(la.VeskGraph)) == str(dataclasses.fields(VeskGraph))
    assert la.VeskGraph.__init__.__globals__ is vars(la)
    # The namespace in the order a class statement builds it. A class
    # statement also records its first source line (3.13 on); a native class
    # has none.
    expected = [name for name in vars(VeskGraph) if name != "__firstlineno__"]
    assert list(vars(la.VeskGraph)) == expected
    assert getattr(la.VeskGraph, "__static_attributes__", None) == getattr(
        VeskGraph, "__static_attributes__", None
    )


def test_constructor_stores_its_arguments_unchanged():
    nnbs, nbs = [1], [[1]]
    g = VeskGraph("three", nnbs, nbs)
    assert g.n == "three" and g.nnbs is nnbs and g.nbs is nbs and g.cc is None and g.graph_file is None
    k = VeskGraph(nbs=nbs, n=1, nnbs=nnbs, graph_file="f", cc={"n": 1})
    assert (k.cc, k.graph_file) == ({"n": 1}, "f")
    with pytest.raises(TypeError):
        VeskGraph(1, [0])


def test_repr_equality_hash_and_dataclass_functions():
    a = VeskGraph(3, [0, 0, 0], [[], [], []])
    b = VeskGraph(3, [0, 0, 0], [[], [], []])
    assert repr(a) == "VeskGraph(n=3, nnbs=[0, 0, 0], nbs=[[], [], []], cc=None, graph_file=None)"
    assert a == b and a is not b
    assert a != Reference(3, [0, 0, 0], [[], [], []])
    assert a.__eq__(Reference(3, [0, 0, 0], [[], [], []])) is NotImplemented
    with pytest.raises(TypeError):
        hash(a)
    a.n = 4
    assert a != b
    assert [f.name for f in dataclasses.fields(a)] == ["n", "nnbs", "nbs", "cc", "graph_file"]
    assert dataclasses.asdict(b) == {"n": 3, "nnbs": [0, 0, 0], "nbs": [[], [], []], "cc": None, "graph_file": None}
    assert dataclasses.replace(b, graph_file="x").graph_file == "x"


def test_with_cc_function_object():
    fn = VeskGraph.with_cc
    assert (fn.__name__, fn.__qualname__, fn.__doc__) == ("with_cc", "VeskGraph.with_cc", None)
    assert fn.__annotations__ == {"return": "'VeskGraph'"}


def test_with_cc_sets_cc_on_the_record_itself():
    g = VeskGraph(2, [1, 1], [[2], [1]])
    assert g.with_cc() is g
    first = g.cc
    assert first == {"id": [1, 1], "n": 1, "nodes": [[1, 2]], "mean": [1, 1]}
    assert g.with_cc().cc == first and g.cc is not first


def test_with_cc_failure_keeps_the_earlier_cc():
    g = VeskGraph(2, [1, 1], [[3], [1]], cc="earlier")
    with pytest.raises(IndexError):
        g.with_cc()
    assert g.cc == "earlier"


class SubGraph(VeskGraph):
    pass


def test_add_graph_cc_leaves_its_argument_alone():
    g = VeskGraph(3, [1, 1, 0], [[2], [1], []])
    assert la.add_graph_cc(g) == {"id": [1, 1, 2], "n": 2, "nodes": [[1, 2], [3]], "mean": [1, 1, None]}
    assert g.cc is None
    assert la.add_graph_cc(SubGraph(1, [0], [[]]))["n"] == 1


def test_add_graph_cc_reads_other_descriptions_through_the_loader(monkeypatch):
    assert la.add_graph_cc([[0, 1], [1, 0]]) == {"id": [1, 1], "n": 1, "nodes": [[1, 2]], "mean": [1, 1]}
    seen = []
    monkeypatch.setattr(la, "vesk_load_adjacency", lambda *a, **k: seen.append((a, k)) or VeskGraph(1, [0], [[]]))
    assert la.add_graph_cc("3 1 0")["n"] == 1
    assert seen == [(("3 1 0",), {})]


# ---------------------------------------------------------------- components


@pytest.mark.parametrize("n, nbs, expected", [
    (0, [], {"id": [], "n": 0, "nodes": [], "mean": []}),
    (3, [[2], [1], []], {"id": [1, 1, 2], "n": 2, "nodes": [[1, 2], [3]], "mean": [1, 1, None]}),
    (3, [[], [], []], {"id": [1, 2, 3], "n": 3, "nodes": [[1], [2], [3]], "mean": [None, None, None]}),
    (4, [[4], [3], [2], [1]], {"id": [1, 2, 2, 1], "n": 2, "nodes": [[1, 4], [2, 3]], "mean": [1, 2, 2, 1]}),
    (2, [[2], []], {"id": [1, 1], "n": 1, "nodes": [[1, 2]], "mean": [1, 1]}),
    (2, [[], [1]], {"id": [1, 2], "n": 2, "nodes": [[1], [2]], "mean": [None, None]}),
    (2, [[1, 2, 2], [1]], {"id": [1, 1], "n": 1, "nodes": [[1, 2]], "mean": [1, 1]}),
    (2, [[2], [1], [99, -4]], {"id": [1, 1], "n": 1, "nodes": [[1, 2]], "mean": [1, 1]}),
    # one-directional entries reach forward from the lowest start only
    (4, [[], [1], [4], []], {"id": [1, 2, 3, 3], "n": 3, "nodes": [[1], [2], [3, 4]], "mean": [None, None, 3, 3]}),
])
def test_component_cases(n, nbs, expected):
    assert la.add_graph_cc(VeskGraph(n, [len(x) for x in nbs], nbs)) == expected


def reference_components(n, nbs):
    """Components of a symmetric graph from scipy, numbered by their lowest node."""
    rows = [i for i, lst in enumerate(nbs) for _ in lst]
    cols = [v - 1 for lst in nbs for v in lst]
    _, labels = connected_components(sp.csr_matrix((np.ones(len(rows)), (rows, cols)), shape=(n, n)), directed=False)
    number = {}
    ids = [number.setdefault(lab, len(number) + 1) for lab in labels.tolist()]
    nodes = [[] for _ in number]
    for i, c in enumerate(ids):
        nodes[c - 1].append(i + 1)
    return {"id": ids, "n": len(number), "nodes": nodes, "mean": [c if len(nodes[c - 1]) > 1 else None for c in ids]}


def random_symmetric(n, edges, seed):
    rng = np.random.default_rng(seed)
    nbs = [[] for _ in range(n)]
    for a, b in rng.integers(0, n, size=(edges, 2)).tolist():
        nbs[a].append(b + 1)
        nbs[b].append(a + 1)
    return nbs


@pytest.mark.parametrize("n, edges, seed", [(1, 0, 0), (50, 10, 1), (400, 300, 2), (2000, 1500, 3), (3000, 6000, 4)])
def test_components_of_symmetric_graphs_match_scipy(n, edges, seed):
    nbs = random_symmetric(n, edges, seed)
    cc = la.add_graph_cc(VeskGraph(n, [len(x) for x in nbs], nbs))
    assert cc == reference_components(n, nbs)
    assert all(type(v) is int for v in cc["id"] + [x for lst in cc["nodes"] for x in lst])


def test_results_share_nothing_with_the_graph():
    nbs = [[2], [1]]
    g = VeskGraph(2, [1, 1], nbs)
    a, b = la.add_graph_cc(g), la.add_graph_cc(g)
    assert a == b and a["id"] is not b["id"] and a["nodes"][0] is not b["nodes"][0]
    assert g.nbs is nbs and nbs == [[2], [1]]


def plain_components(g):
    """The labelling as written for the record (breadth-first, first-in first-out, labelled when taken),
    with one difference: a neighbour number below 1 is refused like one above n."""
    n = g.n
    labels = [0] * n

    def at(v):
        if not isinstance(v, slice) and hasattr(type(v), "__index__") and -sys.maxsize - 1 <= operator.index(v) < 0:
            raise IndexError("list index out of range")
        return labels[v]

    count = 0
    adj = [[v - 1 for v in lst] for lst in g.nbs]
    for i in range(n):
        if labels[i] == 0:
            count += 1
            queue = collections.deque([i])
            while queue:
                u = queue.popleft()
                if at(u) != 0:
                    continue
                labels[u] = count
                for v in adj[u]:
                    if at(v) == 0:
                        queue.append(v)
    nodes = [[] for _ in range(count)]
    for i in range(n):
        nodes[labels[i] - 1].append(i + 1)
    mean = [None] * n
    for c in range(1, count + 1):
        if len(nodes[c - 1]) > 1:
            for k in nodes[c - 1]:
                mean[k - 1] = c
    return {"id": labels, "n": count, "nodes": nodes, "mean": mean}


class Minus:
    """An entry whose subtraction hands back whatever it was given."""

    def __init__(self, result):
        self.result = result

    def __sub__(self, other):
        return self.result


class Wrecker:
    """An entry whose subtraction empties the list being read and drops every later list."""

    def __init__(self, box):
        self.box = box

    def __sub__(self, other):
        self.box[0].clear()
        del self.box[1:]
        return 1


def wrecked():
    nbs = [[None, 2, 2], [1], [1]]
    nbs[0][0] = Wrecker(nbs)
    return nbs


ODD_GRAPHS = {
    "neighbour 0": lambda: (2, [[0], []]),
    "negative neighbour": lambda: (3, [[2], [-1], []]),
    "neighbour n+1": lambda: (2, [[3], [1]]),
    "huge neighbour": lambda: (2, [[2**70], []]),
    "huge negative neighbour": lambda: (2, [[-2**70], []]),
    "float neighbour": lambda: (2, [[1.0], []]),
    "text neighbour, after a bad one": lambda: (2, [[9], ["2"]]),
    "text in an extra list, n 0": lambda: (0, [["x"]]),
    "fewer lists than nodes": lambda: (3, [[2], [1]]),
    "lists not iterable": lambda: (2, [3, 4]),
    "nbs None": lambda: (2, None),
    "n float": lambda: (2.0, [[2], [1]]),
    "n text": lambda: ("2", [[2], [1]]),
    "n negative": lambda: (-3, [[1]]),
    "n True": lambda: (True, [[1]]),
    "n numpy": lambda: (np.int64(2), [[2], [1]]),
    "numpy entries": lambda: (3, [np.array([2, 3]), np.array([1]), np.array([1])]),
    "numpy entry out of range": lambda: (2, [np.array([5]), np.array([1])]),
    "bool entries": lambda: (2, [[True], [True, 2]]),
    "tuples and a generator": lambda: (3, ((2,), (x for x in [1, 3]), [2])),
    "entry giving a slice": lambda: (2, [[Minus(slice(0, 1))], [1]]),
    "entry giving a float": lambda: (2, [[Minus(0.5)], [1]]),
    "entry giving text": lambda: (2, [[Minus("a")], [1]]),
    "entry changing the lists, 1 node": lambda: (1, wrecked()),
    "entry changing the lists, 2 nodes": lambda: (2, wrecked()),
}


@pytest.mark.parametrize("name", list(ODD_GRAPHS))
def test_odd_records_give_what_the_plain_labelling_gives(name):
    n, nbs = ODD_GRAPHS[name]()
    ours = result_or_error(lambda: la.add_graph_cc(VeskGraph(n, None, nbs)))
    n, nbs = ODD_GRAPHS[name]()  # afresh: the first reading may have changed or used it up
    assert ours == result_or_error(lambda: plain_components(VeskGraph(n, None, nbs)))


@pytest.mark.parametrize("nbs", [[[0], []], [[-1], [1]], [[2], [-2]]])
def test_neighbour_numbers_below_one_are_refused(nbs):
    with pytest.raises(IndexError) as e:
        la.add_graph_cc(VeskGraph(2, [1, 1], nbs))
    assert str(e.value) == "list index out of range"


@pytest.mark.parametrize("g, kind, message", [
    (object(), AttributeError, "'object' object has no attribute 'n'"),
    (VeskGraph(1.5, [], []), TypeError, "can't multiply sequence by non-int of type 'float'"),
    (VeskGraph(2, [], [[2], ["1"]]), TypeError, "unsupported operand type(s) for -: 'str' and 'int'"),
    (VeskGraph(2, [], [[2], 5]), TypeError, "'int' object is not iterable"),
    (VeskGraph(2, [], [[2.5], [1]]), TypeError, "list indices must be integers or slices, not float"),
    (VeskGraph(3, [], [[2], [1]]), IndexError, "list index out of range"),
])
def test_errors(g, kind, message):
    with pytest.raises(kind) as e:
        la._add_graph_cc_impl(g)
    assert str(e.value) == message


def test_large_graph_has_as_many_components_as_scipy_finds():
    rng = np.random.default_rng(7)
    n = 200_000
    a = rng.integers(0, n, 150_000)
    b = rng.integers(0, n, 150_000)
    A = sp.coo_matrix((np.ones(len(a)), (a, b)), shape=(n, n)).tocsr()
    A = (A + A.T).tocsr()
    nbs = [(A.indices[A.indptr[i]:A.indptr[i + 1]] + 1).tolist() for i in range(n)]
    cc = la.add_graph_cc(VeskGraph(n, None, nbs))
    count, labels = connected_components(A, directed=False)
    assert cc["n"] == count
    # the same partition: each of our components is exactly one of scipy's
    assert all(len({labels[k - 1] for k in nodes}) == 1 for nodes in cc["nodes"])
    assert [nodes[0] for nodes in cc["nodes"]] == sorted(nodes[0] for nodes in cc["nodes"])

"""The five-line graph summary."""
import collections
import types

import pytest

np = pytest.importorskip("numpy")
pytest.importorskip("scipy")  # quorval.load_adjacency needs it

import quorval.load_adjacency as la

summary = la.vesk_graph_summary


def record(n, nnbs, cc=None):
    return types.SimpleNamespace(n=n, nnbs=nnbs, cc=cc)


@pytest.mark.parametrize("g, text", [
    (record(4, [2, 1, 2, 10], {"n": 2}),
     "\tn = 4\n\tncc = 2\n\tnnbs =\n\t  (names)  1  2 10\n\t  (count)  1  2  1"),
    (record(12, [1] * 12), "\tn = 12\n\tncc = NA\n\tnnbs =\n\t  (names) 1\n\t  (count) 12"),
    (record(0, [], {}), "\tn = 0\n\tncc = NA\n\tnnbs =\n\t  (names) \n\t  (count) "),
    (record("five", (x for x in [3, 3]), {"n": "one"}),
     "\tn = five\n\tncc = one\n\tnnbs =\n\t  (names) 3\n\t  (count) 2"),
    (record(2.5, [True, 1, 2.0, -1]),
     "\tn = 2.5\n\tncc = NA\n\tnnbs =\n\t  (names)   -1 True  2.0\n\t  (count)    1    2    1"),
    (record(np.int64(3), np.array([0, 0, 1])), "\tn = 3\n\tncc = NA\n\tnnbs =\n\t  (names) 0 1\n\t  (count) 2 1"),
])
def test_texts(g, text):
    assert summary(g) == text


def test_a_graph_read_from_a_file_shows_its_components(write):
    g = la.vesk_load_adjacency(write("3\n1 1 2\n2 1 1\n"))
    assert summary(g).split("\n")[1] == "\tncc = 2"
    g.cc = None
    assert summary(g).split("\n")[1] == "\tncc = NA"
    assert g.cc is None


def test_a_large_graph_against_a_plain_count():
    rng = np.random.default_rng(11)
    nnbs = rng.integers(0, 120, size=100_000).tolist()
    counts = collections.Counter(nnbs)
    names = sorted(counts)
    width = max(len(str(k)) for k in names)
    expected = "\n".join([
        "\tn = 100000", "\tncc = 7", "\tnnbs =",
        "\t  (names) " + " ".join(str(k).rjust(width) for k in names),
        "\t  (count) " + " ".join(str(counts[k]).rjust(width) for k in names),
    ])
    assert summary(record(100_000, nnbs, {"n": 7})) == expected


@pytest.mark.parametrize("g, kind, message", [
    (types.SimpleNamespace(n=1, cc=None), AttributeError, "'types.SimpleNamespace' object has no attribute 'nnbs'"),
    (types.SimpleNamespace(nnbs=[], cc=None), AttributeError, "'types.SimpleNamespace' object has no attribute 'n'"),
    (record(1, [[1]]), TypeError, "unhashable type: 'list'"),
    (record(2, [1, "1"]), TypeError, "'<' not supported between instances of 'str' and 'int'"),
    (record(1, [1], {"count": 1}), KeyError, "'n'"),
])
def test_errors(g, kind, message):
    with pytest.raises(kind) as e:
        summary(g)
    assert str(e.value) == message

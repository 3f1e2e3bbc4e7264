"""One entry for every graph description, the node count of any of them, and writing them."""
import gzip
import os
import pathlib
import struct
import tempfile
import types

import pytest

np = pytest.importorskip("numpy")
pytest.importorskip("scipy")  # quorval.load_adjacency needs it
import scipy.sparse as sp

import quorval.load_adjacency as la

VeskGraph = la.VeskGraph
load = la.vesk_load_adjacency
PATH = (3, [1, 2, 1], [[2], [1, 3], [2]])
BINARY_PATH = struct.pack("=14i", -1, 3, 1, 1, 2, 2, 2, 1, 3, 3, 1, 2, 0, 0)[:-8]


def shape_of(g):
    return g.n, g.nnbs, g.nbs


def error_of(fn, *args, **kwargs):
    try:
        fn(*args, **kwargs)
    except Exception as e:
        return type(e), str(e)
    return None


# ---------------------------------------------------------------- inline definitions


@pytest.mark.parametrize("args", [
    (3, "1 1 2", "2 2 1 3", "3 1 2"),
    ("3 1 1 2 2 2 1 3 3 1 2",),
    ("3", "1 1 2\n2 2 1 3", 3, 1, 2),
    (np.int64(3), "1 1 2 # a comment", "2 2 1 3", "3 1 2"),
])
def test_inline_definitions(no_temp_left, args):
    g = load(*args)
    assert shape_of(g) == PATH and g.cc["n"] == 1
    assert os.path.dirname(g.graph_file) == tempfile.gettempdir() and not os.path.exists(g.graph_file)
    assert load(*args, size_only=True) == 3
    assert no_temp_left() == []


@pytest.mark.parametrize("arg, expected", [(0, (0, [], [])), (2, (2, [0, 0], [[], []]))])
def test_a_single_int_is_an_inline_definition(no_temp_left, arg, expected):
    assert shape_of(load(arg)) == expected
    assert load(arg, size_only=True) == expected[0]
    assert no_temp_left() == []


@pytest.mark.parametrize("args, message", [
    ((True,), "invalid literal for int() with base 10: 'True'"),
    ((2.5,), "invalid literal for int() with base 10: '2.5'"),
    ((3, [1, 1, 2]), "invalid literal for int() with base 10: '[1,'"),
    ((3, "9 0"), "Index out of bounds in ASCII graph file."),
])
def test_inline_definitions_that_do_not_read(no_temp_left, args, message):
    assert error_of(load, *args) == (ValueError, message)
    assert no_temp_left() == []


def test_inline_definition_without_tokens(no_temp_left):
    kind, message = error_of(load, "# nothing here")
    assert kind is ValueError and message.startswith("Unrecognized graph file: " + tempfile.gettempdir())
    assert no_temp_left() == []


def test_an_argument_whose_text_fails_leaves_no_file(no_temp_left):
    class NoText:
        def __str__(self):
            raise RuntimeError("no text")

    with pytest.raises(RuntimeError):
        load(3, NoText())
    assert no_temp_left() == []


def test_temporary_file_as_the_host_makes_it(monkeypatch, no_temp_left):
    calls = []
    real = tempfile.NamedTemporaryFile
    monkeypatch.setattr(la, "tempfile", types.SimpleNamespace(
        NamedTemporaryFile=lambda *a, **k: calls.append((a, k)) or real(*a, **k)))
    load(1)
    assert calls == [(("w",), {"delete": False, "encoding": "utf-8"})]
    assert no_temp_left() == []


def test_a_failing_write_still_removes_the_file(monkeypatch, no_temp_left):
    real = tempfile.NamedTemporaryFile

    class Failing:
        def __init__(self, *a, **k):
            self.inner = real(*a, **k)
            self.name = self.inner.name

        def write(self, text):
            raise OSError(28, "No space left on device")

        def close(self):
            self.inner.close()

    monkeypatch.setattr(la, "tempfile", types.SimpleNamespace(NamedTemporaryFile=Failing))
    assert error_of(load, 3, "1 0") == (OSError, "[Errno 28] No space left on device")
    assert no_temp_left() == []


def test_a_failing_removal_is_ignored(monkeypatch, no_temp_left):
    def refuse(path):
        raise PermissionError("kept")

    monkeypatch.setattr(la, "os", types.SimpleNamespace(path=os.path, unlink=refuse))
    assert shape_of(load(3, "1 1 2", "2 2 1 3", "3 1 2")) == PATH
    assert len(no_temp_left()) == 1


# ---------------------------------------------------------------- files, records and matrices


def test_binary_ascii_and_compressed_files_give_the_same_graph(write):
    for content, name in [(BINARY_PATH, "g.dat"), ("3\n1 1 2\n2 2 1 3\n3 1 2\n", "g.txt"),
                          (gzip.compress(BINARY_PATH), "anything")]:
        path = write(content, name)
        g = load(path)
        assert shape_of(g) == PATH and g.graph_file == path
        assert load(path, size_only=True) == 3


def test_a_file_path_ignores_further_arguments(write):
    path = write("3\n1 1 2\n2 2 1 3\n3 1 2\n")
    assert shape_of(load(path, "ignored", 5)) == PATH


def test_a_path_that_is_no_regular_file_is_an_inline_definition(tmp_path, no_temp_left):
    assert error_of(load, str(tmp_path)) == (ValueError, "invalid literal for int() with base 10: %r" % str(tmp_path))
    assert error_of(load, str(tmp_path / "absent"), "1 0")[0] is ValueError
    assert no_temp_left() == []


def test_an_empty_file_is_unrecognised(write):
    path = write(b"")
    assert error_of(load, path) == (ValueError, "Unrecognized graph file: " + path)


def test_a_path_given_as_a_str_subclass(write):
    class Text(str):
        pass

    kind, message = error_of(load, Text(write(BINARY_PATH)))
    assert kind is TypeError and message.startswith("Argument 'filename' has incorrect type (expected str, got Text)")


def test_a_record_is_returned_itself():
    g = VeskGraph("any n", "any nnbs", "any nbs")
    assert load(g) is g and g.cc is None
    assert load(g, size_only=True) == "any n"


@pytest.mark.parametrize("arg, expected", [
    ([[0, 1], [1, 0]], (2, [1, 1], [[2], [1]])),
    (np.array([[0, 2], [0, 0]]), (2, [1, 0], [[2], []])),
    (sp.csr_matrix([[0, 2], [2, 0]]), (2, [1, 1], [[2], [1]])),
])
def test_matrices(arg, expected):
    assert shape_of(load(arg)) == expected


@pytest.mark.parametrize("arg, message", [
    ([3, "1 1 2"], "Matrix must be square; got shape (2,)"),
    (None, "Q must be provided"),
    (np.float64(2.0), "Matrix must be square; got shape ()"),
])
def test_descriptions_taken_as_matrices(arg, message):
    assert error_of(load, arg) == (ValueError, message)


def test_arguments():
    assert error_of(load) == (ValueError, "Provide a graph description (file, matrix, or inline sequence)")
    assert load(np.eye(2), size_only=[]).n == 2
    assert load(np.eye(2), size_only=None).n == 2
    assert load(np.eye(2), size_only="yes") == 2


def test_numbers_with_a_shape_are_matrices():
    class Shaped(float):
        shape = (3,)

    assert error_of(load, Shaped(1.0)) == (ValueError, "Matrix must be square; got shape ()")

    class Broken(int):
        @property
        def shape(self):
            raise KeyError("shape")

    assert error_of(load, Broken(1)) == (KeyError, "'shape'")


# ---------------------------------------------------------------- size


@pytest.mark.parametrize("arg, expected", [
    (np.eye(4), 4),
    ("3 1 0", 3),
    (VeskGraph(4.0, [], []), 4),
    (VeskGraph(np.int32(5), [], []), 5),
    (VeskGraph(None, [], []), None),
])
def test_graph_size(arg, expected):
    n = la.vesk_graph_size(arg)
    assert n == expected and type(n) is type(expected)


def test_graph_size_of_a_file_and_a_refused_result(write):
    assert la.vesk_graph_size(write(BINARY_PATH)) == 3
    assert error_of(la.vesk_graph_size, VeskGraph("4", [], [])) == (TypeError, "Expected int, got str")


# ---------------------------------------------------------------- writing


def test_write_defaults_to_binary_graph_dat(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert la.vesk_write_graph(VeskGraph(3, None, PATH[2])) == "graph.dat"
    assert (tmp_path / "graph.dat").read_bytes() == BINARY_PATH


@pytest.mark.parametrize("mode", ["ascii", "ASCII", "Ascii"])
def test_write_ascii_in_any_letter_case(tmp_path, mode):
    path = str(tmp_path / "g.txt")
    assert la.vesk_write_graph([[0, 1, 0], [1, 0, 1], [0, 1, 0]], path, mode) is path
    assert pathlib.Path(path).read_text() == "3\n1 1 2\n2 2 1 3\n3 1 2\n"


def test_write_converts_a_file(write, tmp_path):
    out = str(tmp_path / "out.dat")
    la.vesk_write_graph(write("3\n1 1 2\n2 2 1 3\n3 1 2\n"), out, mode="BINARY", extra="ignored")
    assert pathlib.Path(out).read_bytes() == BINARY_PATH


@pytest.mark.parametrize("args, kwargs, kind, message", [
    ((np.eye(2), "g", " ascii"), {}, ValueError, "mode must be 'binary' or 'ascii'"),
    ((None, None), {}, TypeError, "Argument 'filename' has incorrect type (expected str, got NoneType)"),
    ((None, pathlib.Path("g")), {}, TypeError, "Argument 'filename' has incorrect type (expected str, got PosixPath)"),
    ((None, b"g", b"ascii"), {}, TypeError, "Argument 'filename' has incorrect type (expected str, got bytes)"),
    ((None, "g", b"ascii"), {}, TypeError, "Argument 'mode' has incorrect type (expected str, got bytes)"),
    ((None, "g"), {}, ValueError, "Q must be provided"),
])
def test_write_errors_leave_no_file(tmp_path, monkeypatch, args, kwargs, kind, message):
    monkeypatch.chdir(tmp_path)
    assert error_of(la.vesk_write_graph, *args, **kwargs) == (kind, message)
    assert list(tmp_path.iterdir()) == []


def test_writer_result_is_checked(monkeypatch, tmp_path):
    monkeypatch.setattr(la, "_write_graph_binary_internal", lambda g, f: pathlib.Path(f))
    assert error_of(la.vesk_write_graph, np.eye(1), str(tmp_path / "g")) == (TypeError, "Expected str, got PosixPath")

"""Loading quorval.load_adjacency: its namespace, documentation and function objects."""
import gzip
import inspect
import os
import struct
import tempfile

import pytest

np = pytest.importorskip("numpy")
pytest.importorskip("scipy")  # quorval.load_adjacency needs it
import scipy.sparse

import quorval.load_adjacency as la
import quorval.tripfile as tf

MODULE_DOC = "\n".join([
    "",
    "Read/write VESK graph objects (ASCII or binary), and build graphs from matrices.",
    "",
    "Graph object mirrors R's structure:",
    "- n      : number of nodes (int)",
    "- nnbs   : list[int] number of neighbors for each node (1-based nodes)",
    "- nbs    : list[list[int]] neighbor lists (1-based indices)",
    "- cc     : dict with connected component info:",
    " " * 11 + "{ 'id': list[int], 'n': int, 'nodes': list[list[int]], 'mean': list[int|None] }",
    "",
    "Binary format matches the R writer (1-based indices):",
    "  int32 magic = -1",
    "  int32 n",
    "  repeat i=1..n:",
    "    int32 i",
    "    int32 nnbs[i]",
    "    int32 neighbors[nnbs[i]]",
    "",
])

OWN_NAMES = [
    "gzip", "os", "struct", "tempfile", "np", "sp", "vesk_as_dgTMatrix", "VeskGraph",
    "vesk_graph_binary_file_magic", "_add_graph_cc_impl", "add_graph_cc", "vesk_graph_size",
    "_read_ascii_internal", "_is_gzip_file", "_read_binary_internal", "_matrix_to_graph_internal",
    "vesk_load_adjacency", "vesk_write_graph", "_write_graph_ascii_internal", "_write_graph_binary_internal",
    "vesk_graph_summary",
]


def test_namespace_in_load_order_without_all():
    assert [k for k in vars(la) if not (k.startswith("__") and k.endswith("__"))] == OWN_NAMES
    assert not hasattr(la, "__all__")
    assert la.__doc__ == MODULE_DOC


def test_host_objects_are_bound():
    assert (la.gzip, la.os, la.struct, la.tempfile, la.np, la.sp) == (gzip, os, struct, tempfile, np, scipy.sparse)
    assert la.vesk_as_dgTMatrix is tf.vesk_as_dgTMatrix


ADD_DOC = "\n    Add connected components info; accept VeskGraph or a graph-like input.\n    "
LOAD_DOC = (
    "\n    Read a graph from:\n"
    "      - filename (str): ASCII or (gz) binary detected automatically\n"
    "      - VeskGraph: returned as-is (or size)\n"
    "      - matrix (numpy or scipy.sparse)\n"
    "      - definition (sequence of ints/strings) -> treated as inline ASCII\n    "
)
WRITE_DOC = "\n    Write graph to ASCII or binary file. Returns filename.\n    "
READER = "(filename: 'str', offset: 'int' = 0, size_only: 'bool' = False) -> 'Optional[VeskGraph]'"
WRITER = "(g: 'VeskGraph', filename: 'str') -> 'str'"


@pytest.mark.parametrize("name, signature, doc", [
    ("vesk_graph_binary_file_magic", "() -> 'int'", None),
    ("_add_graph_cc_impl", "(g: 'VeskGraph') -> 'dict'", None),
    ("add_graph_cc", "(graph: 'Union[VeskGraph, Any]') -> 'dict'", ADD_DOC),
    ("vesk_graph_size", "(graph_like: 'Any') -> 'int'", None),
    ("_read_ascii_internal", READER, None),
    ("_is_gzip_file", "(path: 'str') -> 'bool'", None),
    ("_read_binary_internal", READER, None),
    ("_matrix_to_graph_internal", "(Q: 'Any', size_only: 'bool' = False) -> 'VeskGraph'", None),
    ("vesk_load_adjacency", "(*args, size_only: 'bool' = False) -> 'VeskGraph'", LOAD_DOC),
    ("vesk_write_graph",
     "(graph_like: 'Any', filename: 'str' = 'graph.dat', mode: 'str' = 'binary', **kwargs) -> 'str'", WRITE_DOC),
    ("_write_graph_ascii_internal", WRITER, None),
    ("_write_graph_binary_internal", WRITER, None),
    ("vesk_graph_summary", "(g: 'VeskGraph') -> 'str'", None),
])
def test_function_attributes(name, signature, doc):
    fn = getattr(la, name)
    assert (fn.__name__, fn.__qualname__, fn.__module__) == (name, name, "quorval.load_adjacency")
    assert str(inspect.signature(fn)) == signature
    assert fn.__doc__ == doc


def test_defaults_live_on_the_function_objects():
    assert la.vesk_write_graph.__defaults__ == ("graph.dat", "binary")
    assert la.vesk_load_adjacency.__kwdefaults__ == {"size_only": False}
    assert la._matrix_to_graph_internal.__defaults__ == (False,)
    assert la._read_binary_internal.__defaults__ == (0, False)


def test_magic():
    assert la.vesk_graph_binary_file_magic() == -1


def test_replaced_module_attributes_are_used_by_later_calls(monkeypatch, write):
    path = write(struct.pack("=4i", 5, 1, 1, 0))
    assert la._read_binary_internal(path) is None
    monkeypatch.setattr(la, "vesk_graph_binary_file_magic", lambda: 5)
    assert la._read_binary_internal(path).nbs == [[]]
    monkeypatch.setattr(la, "_add_graph_cc_impl", lambda g: {"replaced": g.n})
    assert la.add_graph_cc(la.VeskGraph(2, [], [])) == {"replaced": 2}
    monkeypatch.setattr(la, "add_graph_cc", lambda g: {"outer": True})
    assert la.VeskGraph(1, [0], [[]]).with_cc().cc == {"outer": True}


def test_load_needs_numpy_and_tripfile(run_python):
    for blocked in ("numpy", "quorval.tripfile"):
        out = run_python(f"""
            import sys
            sys.modules[{blocked!r}] = None
            try:
                import quorval.load_adjacency
            except ImportError as e:
                print(type(e).__name__, e, 'quorval.load_adjacency' in sys.modules)
        """)
        expected = f"ModuleNotFoundError import of {blocked} halted; None in sys.modules False\n"
        assert (out.returncode, out.stdout, out.stderr) == (0, expected, "")


def test_scipy_sparse_that_fails_to_import_leaves_sp_none(run_python):
    # tripfile is loaded first (it needs scipy); then scipy.sparse stops importing.
    out = run_python("""
        import sys
        import quorval.tripfile
        sys.modules['scipy.sparse'] = None
        import quorval.load_adjacency as la
        print(la.sp, la.vesk_load_adjacency([[0, 2], [2, 0]]).nbs)
    """)
    assert (out.returncode, out.stdout, out.stderr) == (0, "None [[2], [1]]\n", "")

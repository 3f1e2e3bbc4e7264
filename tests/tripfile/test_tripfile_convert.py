"""Module loading, coordinate-form conversion, shape checks and triplet text files."""
import contextlib
import math
import os
import typing

import pytest

from tests.conftest import SUBCLASS_NOTE

np = pytest.importorskip("numpy")
pytest.importorskip("scipy")  # quorval.tripfile needs it
import scipy.sparse as sp

import quorval.tripfile as tf

NAN = float("nan")
NOT_SQUARE_LIST = "Define matrix using scipy.sparse constructors instead; list/dict format is obsolete!"


def entries(M):
    return list(zip(M.row.tolist(), M.col.tolist(), M.data.tolist()))


def same_entries(got, want):
    """Entry lists equal, NaN equal to NaN."""
    assert len(got) == len(want)
    for (gi, gj, gv), (wi, wj, wv) in zip(got, want):
        assert (gi, gj) == (wi, wj)
        assert (math.isnan(gv) and math.isnan(wv)) or gv == wv


# ---------------------------------------------------------------- loading


def test_namespace_in_binding_order():
    names = [n for n in vars(tf) if not n.startswith("__") or n == "__all__"]
    assert names == [
        "os", "Any", "Dict", "Optional", "Tuple", "Union", "np", "sp", "__all__", "ArrayLike",
        "_to_coo", "vesk_as_sparse", "vesk_as_dgTMatrix", "_dim_from_triplet_text_file",
        "vesk_sparse_dim", "vesk_sparse_check", "vesk_sparse_get", "vesk_tripfile_write",
        "vesk_tripfile_read",
    ]
    assert tf.os is os and tf.np is np and tf.sp is sp
    assert (tf.Any, tf.Dict, tf.Optional, tf.Tuple, tf.Union) == (
        typing.Any, typing.Dict, typing.Optional, typing.Tuple, typing.Union)
    assert tf.__all__ == [
        "vesk_as_sparse", "vesk_as_dgTMatrix", "vesk_sparse_dim", "vesk_sparse_check",
        "vesk_sparse_get", "vesk_tripfile_write", "vesk_tripfile_read",
    ]
    assert tf.ArrayLike == typing.Union[np.ndarray, "sp.spmatrix", list]


COO = "'sp.coo_matrix'"


@pytest.mark.parametrize("name, annotations, defaults", [
    ("_to_coo", {"A": "ArrayLike", "return": COO}, None),
    ("vesk_as_sparse", {"A": "ArrayLike", "unique": "bool", "na_rm": "bool", "zeros_rm": "bool",
                        "return": COO}, (True, False, False)),
    ("vesk_as_dgTMatrix", {"return": COO}, None),
    ("_dim_from_triplet_text_file", {"path": "str", "return": "Tuple[int, int]"}, None),
    ("vesk_sparse_dim", {"A": "Union[str, ArrayLike]", "return": "Tuple[int, int]"}, None),
    ("vesk_sparse_check", {"A": "Union[str, ArrayLike]", "must_be_squared": "bool",
                           "return": "Union[str, 'sp.coo_matrix']"}, (True,)),
    ("vesk_sparse_get", {"A": "'sp.coo_matrix'", "row": "Optional[int]", "col": "Optional[int]",
                         "return": "Dict[str, np.ndarray]"}, (None, None)),
    ("vesk_tripfile_write", {"A": "ArrayLike", "filename": "str", "return": "str"}, ("SparseMatrix.dat",)),
    ("vesk_tripfile_read", {"filename": "str", "return": COO}, ("SparseMatrix.dat",)),
])
def test_function_attributes(name, annotations, defaults):
    f = getattr(tf, name)
    assert f.__name__ == name and f.__qualname__ == name
    assert f.__module__ == "quorval.tripfile"
    assert f.__annotations__ == annotations
    assert f.__defaults__ == defaults


def test_docstrings():
    assert tf.__doc__.startswith("Sparse-matrix utilities compatible with VESK's R helpers.")
    assert tf.__doc__.endswith("SciPy COO (coordinate) format plays the role of R's Matrix::dgTMatrix.")
    assert tf._to_coo.__doc__ == "Convert dense/sparse array-likes to COO with float64 dtype."
    assert tf.vesk_as_sparse.__doc__.startswith(
        "Convert a dense/sparse matrix into SciPy COO (dgTMatrix analogue).\n")
    for text in ("The matrix to convert.", "If True, coalesce duplicate (i, j) entries (sum them).",
                 "Replace NaNs in the matrix values with zeros.",
                 "Remove explicitly stored zeros from the sparse representation.", "coo_matrix"):
        assert text in tf.vesk_as_sparse.__doc__
    assert tf.vesk_sparse_check.__doc__ == (
        "Validate and normalize A into a COO matrix (or return filename).\n\nMirrors R's vesk.sparse.check().")
    for name in ("vesk_as_dgTMatrix", "vesk_sparse_get", "vesk_tripfile_write", "vesk_tripfile_read"):
        assert getattr(tf, name).__doc__ is None


LOAD_WITHOUT = """
import sys
sys.modules[{blocked!r}] = None
try:
    import quorval.tripfile
except ImportError as e:
    print(type(e).__name__, '|', e, '|', type(e.__cause__).__name__, '|', e.__suppress_context__)
else:
    print('loaded')
"""


@pytest.mark.parametrize("blocked", ["scipy", "scipy.sparse"])
def test_refuses_to_load_without_scipy(run_python, blocked):
    done = run_python(LOAD_WITHOUT.format(blocked=blocked))
    done.check_returncode()
    out = done.stdout.strip()
    assert out == ("ImportError | scipy is required for tripfile (scipy.sparse). "
                   "Install it with 'pip install scipy'. | ModuleNotFoundError | True")


SCIPY_FAILS_WITH = """
import sys
class Finder:
    def find_spec(self, name, path=None, target=None):
        if name in ("scipy", "scipy.sparse"):
            raise {exc}
sys.meta_path.insert(0, Finder())
try:
    import quorval.tripfile
except BaseException as e:
    print(type(e).__name__, '|', e, '|', repr(e.__cause__), '|', e.__suppress_context__)
"""


@pytest.mark.parametrize("exc, want", [
    ("RuntimeError('broken build')",
     "ImportError | scipy is required for tripfile (scipy.sparse). Install it with 'pip install scipy'. | "
     "RuntimeError('broken build') | True"),
    ("KeyboardInterrupt()", "KeyboardInterrupt |  | None | False"),
])
def test_only_ordinary_scipy_failures_become_the_import_error(run_python, exc, want):
    done = run_python(SCIPY_FAILS_WITH.format(exc=exc))
    done.check_returncode()
    out = done.stdout.strip()
    assert out == want


def test_numpy_missing_is_the_hosts_own_error(run_python):
    code = LOAD_WITHOUT.replace("except ImportError", "except ModuleNotFoundError").format(blocked="numpy")
    done = run_python(code)
    done.check_returncode()
    out = done.stdout.strip()
    assert out.startswith("ModuleNotFoundError | import of numpy halted; None in sys.modules |")


# ---------------------------------------------------------------- _to_coo / vesk_as_sparse


@pytest.mark.parametrize("A, shape_text", [
    ((1.0, 2.0, 3.0), "(3,)"),
    (5, "()"),
    (None, "()"),
    (np.zeros((2, 3, 4)), "(2, 3, 4)"),
])
@pytest.mark.parametrize("fname", ["_to_coo", "vesk_as_sparse", "vesk_as_dgTMatrix", "vesk_sparse_check"])
def test_not_two_dimensional(fname, A, shape_text):
    with pytest.raises(ValueError) as e:
        getattr(tf, fname)(A)
    assert str(e.value) == "Expected a 2-D array; got shape " + shape_text + "."


@pytest.mark.parametrize("A, want", [
    ([[0, 2], [3, 0]], [(0, 1, 2.0), (1, 0, 3.0)]),
    (((0, 2), (3, 0)), [(0, 1, 2.0), (1, 0, 3.0)]),
    (np.zeros((2, 2)), []),
    ([[NAN, 1]], [(0, 0, NAN), (0, 1, 1.0)]),
    (np.array([[1, 0], [0, 4]], dtype=np.int8), [(0, 0, 1.0), (1, 1, 4.0)]),
])
def test_dense_input_in_row_major_order(A, want):
    M = tf.vesk_as_sparse(A)
    assert type(M) is sp.coo_matrix and M.dtype == np.float64
    same_entries(entries(M), want)


def coo(entries_, shape=(2, 2), dtype=np.float64):
    r, c, v = zip(*entries_) if entries_ else ((), (), ())
    return sp.coo_matrix((np.array(v, dtype=dtype), (np.array(r, dtype=np.int32), np.array(c, dtype=np.int32))),
                         shape=shape)


@pytest.mark.parametrize("stored, flags, want", [
    ([(0, 0, 1.0), (0, 0, -1.0)], {}, [(0, 0, 0.0)]),
    ([(0, 0, 1.0), (0, 0, -1.0)], {"zeros_rm": True}, []),
    ([(0, 0, 1.0), (0, 0, -1.0)], {"unique": False}, [(0, 0, 1.0), (0, 0, -1.0)]),
    ([(0, 0, NAN), (0, 0, 1.0)], {}, [(0, 0, NAN)]),
    ([(0, 0, NAN), (0, 0, 1.0)], {"na_rm": True}, [(0, 0, 1.0)]),
    ([(0, 0, NAN), (0, 1, 1.0)], {"na_rm": True, "unique": False}, [(0, 0, 0.0), (0, 1, 1.0)]),
    ([(0, 0, NAN), (0, 1, 1.0)], {"na_rm": True, "zeros_rm": True}, [(0, 1, 1.0)]),
    ([(0, 0, -0.0), (0, 1, NAN)], {"zeros_rm": True}, [(0, 1, NAN)]),
    ([(1, 1, 2.0), (0, 1, 3.0), (1, 1, 4.0)], {}, [(0, 1, 3.0), (1, 1, 6.0)]),
    ([(0, 0, NAN)], {"na_rm": 1}, [(0, 0, 0.0)]),
    ([(0, 0, NAN)], {"na_rm": None}, [(0, 0, NAN)]),
])
def test_flags_on_coordinate_input(stored, flags, want):
    same_entries(entries(tf.vesk_as_sparse(coo(stored), **flags)), want)


def test_float64_coo_is_changed_in_place_and_returned():
    A = coo([(1, 1, 2.0), (0, 1, NAN), (1, 1, 4.0)])
    M = tf.vesk_as_sparse(A, na_rm=True)
    assert M is A
    assert entries(A) == [(0, 1, 0.0), (1, 1, 6.0)]


def test_zero_removal_builds_a_new_matrix_only_when_needed():
    A = coo([(0, 0, 1.0), (1, 1, 0.0)])
    M = tf.vesk_as_sparse(A, zeros_rm=True)
    assert M is not A and entries(M) == [(0, 0, 1.0)] and M.shape == (2, 2)
    B = coo([(0, 0, 1.0)])
    assert tf.vesk_as_sparse(B, zeros_rm=True) is B


@pytest.mark.parametrize("make", [
    lambda: coo([(0, 0, 1), (0, 0, 2)], dtype=np.int64),
    lambda: coo([(0, 0, 1.0), (0, 0, 2.0)], dtype=np.float32),
])
def test_other_dtypes_give_a_new_float64_matrix(make):
    A = make()
    before = entries(A)
    M = tf.vesk_as_sparse(A)
    assert M is not A and M.dtype == np.float64
    assert entries(M) == [(0, 0, 3.0)]
    assert entries(A) == before


def test_other_layouts_convert_and_leave_the_argument_alone():
    A = sp.csr_matrix(np.array([[0.0, NAN], [2.0, 0.0]]))
    M = tf.vesk_as_sparse(A)
    assert type(M) is sp.coo_matrix
    same_entries(entries(M), [(0, 1, NAN), (1, 0, 2.0)])
    D = np.array([[0.0, NAN]])
    tf.vesk_as_sparse(D, na_rm=True)
    assert np.isnan(D[0, 1])


def test_flag_truth_test_error_propagates():
    flag = np.array([1, 2])
    with pytest.raises(ValueError) as numpy_error:
        bool(flag)
    for name in ("unique", "na_rm", "zeros_rm"):
        with pytest.raises(ValueError) as e:
            tf.vesk_as_sparse([[1.0]], **{name: flag})
        assert str(e.value) == str(numpy_error.value)


def test_nan_replacement_reaches_a_float64_csr_sharing_its_values():
    A = sp.csr_matrix(np.array([[0.0, NAN], [2.0, 0.0]]))
    M = tf.vesk_as_sparse(A, na_rm=True)
    assert entries(M) == [(0, 1, 0.0), (1, 0, 2.0)]
    assert A.data.tolist() == [0.0, 2.0]
    B = sp.csr_matrix(np.array([[0.0, NAN]], dtype=np.float32))
    tf.vesk_as_sparse(B, na_rm=True)
    assert np.isnan(B.data[0])


def test_as_dgTMatrix_forwards_everything():
    A = coo([(0, 0, 1.0), (0, 0, -1.0)])
    assert entries(tf.vesk_as_dgTMatrix(A=A, zeros_rm=True)) == entries(
        tf.vesk_as_sparse(coo([(0, 0, 1.0), (0, 0, -1.0)]), zeros_rm=True))
    with pytest.raises(TypeError) as e:
        tf.vesk_as_dgTMatrix()
    assert str(e.value) == "vesk_as_sparse() takes at least 1 positional argument (0 given)"


def test_module_attributes_are_looked_up_at_call_time(monkeypatch):
    calls = []

    def fake_as_sparse(*args, **kwargs):
        calls.append((args, kwargs))
        return "sentinel"

    monkeypatch.setattr(tf, "vesk_as_sparse", fake_as_sparse)
    assert tf.vesk_as_dgTMatrix(1, zeros_rm=True) == "sentinel"
    assert calls == [((1,), {"zeros_rm": True})]
    monkeypatch.undo()

    class FakeSp:
        coo_matrix = sp.coo_matrix

        @staticmethod
        def issparse(A):
            raise RuntimeError("replaced sp")

    monkeypatch.setattr(tf, "sp", FakeSp)
    with pytest.raises(RuntimeError, match="replaced sp"):
        tf.vesk_as_sparse([[1.0]])


# ---------------------------------------------------------------- vesk_sparse_check / vesk_sparse_dim


def test_sparse_check_paths(tmp_path):
    f = tmp_path / "m.txt"
    f.write_text("1 1 1\n")
    for path in (str(f), str(tmp_path)):
        assert tf.vesk_sparse_check(path) is path
    missing = str(tmp_path / "nope")
    with pytest.raises(FileNotFoundError) as e:
        tf.vesk_sparse_check(missing)
    assert str(e.value) == "File not found: " + missing


@pytest.mark.parametrize("A", [[[1.0]], [], {"i": 1}, type("L", (list,), {})([[1.0]])])
def test_sparse_check_refuses_list_and_dict(A):
    with pytest.raises(TypeError) as e:
        tf.vesk_sparse_check(A)
    assert str(e.value) == NOT_SQUARE_LIST


def test_sparse_check_square_rule():
    with pytest.raises(ValueError) as e:
        tf.vesk_sparse_check(np.zeros((2, 3)))
    assert str(e.value) == "Matrix is not square: 2 x 3"
    M = tf.vesk_sparse_check(np.zeros((2, 3)), must_be_squared=False)
    assert M.shape == (2, 3) and M.nnz == 0
    assert entries(tf.vesk_sparse_check(((1, 0), (0, 2)))) == [(0, 0, 1.0), (1, 1, 2.0)]
    A = coo([(0, 0, 1.0), (0, 0, 2.0)])
    assert tf.vesk_sparse_check(A) is A and entries(A) == [(0, 0, 3.0)]


def test_sparse_dim_of_matrices():
    assert tf.vesk_sparse_dim(np.zeros((2, 3))) == (2, 3)
    dims = tf.vesk_sparse_dim(sp.coo_matrix((4, 5)))
    assert dims == (4, 5) and all(type(d) is int for d in dims)


@pytest.mark.parametrize("content, want", [
    ("1 1 0.5\n3 2 1.0\n", (3, 2)),
    ("0 0 1\n2 1 1\n", (3, 2)),
    ("1 0 1\n3 2 1\n", (4, 3)),
    ("4 5 1\n", (4, 5)),
    ("2\n3\n1\n", (2, 3)),
    ("1 2\n3 1\n", (3, 2)),
    ("2.9 1 1\n", (2, 1)),
    ("# header comment\n1 1 1\n2 7 1 # trailing\n", (2, 7)),
    ("1 1 1 9 9\n2 3 1 9 9\n", (2, 3)),
])
def test_triplet_text_file_dimensions(tmp_path, content, want):
    f = tmp_path / "triplets.txt"
    f.write_text(content)
    dims = tf.vesk_sparse_dim(str(f))
    assert dims == want and all(type(d) is int for d in dims)
    assert tf._dim_from_triplet_text_file(str(f)) == want


@pytest.mark.parametrize("content, count", [
    ("4 5\n", 2),
    ("1 2 3 4\n", 4),
    ("", 0),
    ("# only a comment\n", 0),
])
def test_triplet_text_file_wrong_width(tmp_path, content, count):
    f = tmp_path / "bad.txt"
    f.write_text(content)
    with pytest.warns(UserWarning) if count == 0 else contextlib.nullcontext():
        with pytest.raises(ValueError) as e:
            tf.vesk_sparse_dim(str(f))
    assert str(e.value) == "Expected 3 columns in " + str(f) + "; got " + str(count) + "."


def test_triplet_text_file_errors(tmp_path):
    missing = str(tmp_path / "none.txt")
    with pytest.raises(FileNotFoundError) as e:
        tf._dim_from_triplet_text_file(missing)
    assert str(e.value) == "File not found: " + missing
    with pytest.raises(FileNotFoundError) as e:
        tf.vesk_sparse_dim(missing)
    assert str(e.value) == "File not found: " + missing


@pytest.mark.parametrize("content", ["a b c\n", "1 2 3\n4 5\n", None])
def test_triplet_text_file_loader_errors_are_numpys_own(tmp_path, content):
    # None: a directory passes the existence test and then fails in the loader.
    path = tmp_path
    if content is not None:
        path = tmp_path / "text.txt"
        path.write_text(content)
    with pytest.raises(Exception) as numpy_error:
        np.loadtxt(str(path), dtype=float)
    with pytest.raises(Exception) as e:
        tf.vesk_sparse_dim(str(path))
    assert type(e.value) is type(numpy_error.value) and str(e.value) == str(numpy_error.value)


class StrSub(str):
    pass


@pytest.mark.parametrize("path, message", [
    (None, "Argument 'path' has incorrect type (expected str, got NoneType)"),
    (b"x.txt", "Argument 'path' has incorrect type (expected str, got bytes)"),
    (StrSub("x"), "Argument 'path' has incorrect type (expected str, got StrSub)" + SUBCLASS_NOTE),
])
def test_path_must_be_exactly_str(path, message):
    with pytest.raises(TypeError) as e:
        tf._dim_from_triplet_text_file(path)
    assert str(e.value) == message


def test_sparse_dim_on_str_subclass(tmp_path):
    f = tmp_path / "t.txt"
    f.write_text("1 1 1\n")
    p = StrSub(str(f))
    assert tf.vesk_sparse_check(p) is p
    with pytest.raises(TypeError) as e:
        tf.vesk_sparse_dim(p)
    assert str(e.value) == "Argument 'path' has incorrect type (expected str, got StrSub)" + SUBCLASS_NOTE

"""The dense-matrix helpers against hostile objects, in every module that holds
them: array-likes that change between conversions, list subclasses with odd
lengths, arrays whose reported shape is not their buffer's, and module names
(`np`, `_to_dense`) replaced by ones that hand back the wrong kind or size.
Each gives a clean Python exception or a result consistent with the data the
helper actually walked."""
import importlib
import types

import numpy as np
import pytest

from quorval import covmat as cm
from quorval import varnorm as vn

mp = importlib.import_module("quorval.mixprior")

PATH3 = np.array([[1.0, -1.0, 0.0], [-1.0, 2.0, -1.0], [0.0, -1.0, 1.0]])


class Changing:
    """An array-like that gives the next of its matrices at each conversion."""

    def __init__(self, *matrices):
        self.matrices = matrices
        self.calls = 0

    def __array__(self, dtype=None, copy=None):
        matrix = self.matrices[min(self.calls, len(self.matrices) - 1)]
        self.calls += 1
        return np.asarray(matrix, dtype=dtype)


class NoLength(list):
    def __len__(self):
        raise RuntimeError("no length")


class Shifting(list):
    """A list whose len() gives another answer at each call."""

    def __init__(self, items):
        super().__init__(items)
        self.answers = iter([1, 50, 0] * 100)

    def __len__(self):
        return next(self.answers)


class Claims(np.ndarray):
    """An array whose shape attribute says (4000, 4000) whatever its buffer holds."""

    @property
    def shape(self):
        return (4000, 4000)


def nested(kind, matrix):
    return kind([kind(row) for row in np.asarray(matrix).tolist()])


def as_lists(comps):
    return [np.asarray(c).tolist() for c in comps]


def with_numpy(**names):
    fake = types.SimpleNamespace(**{k: getattr(np, k) for k in dir(np) if not k.startswith("__")})
    for name, value in names.items():
        setattr(fake, name, value)
    return fake


def same_as_numpy(call, convert, check, raised):
    """call() fails as convert() does when numpy refuses the object, and
    otherwise passes check(call())."""
    try:
        convert()
    except Exception:  # noqa: BLE001 - numpy refuses the object: so does the helper, alike
        assert raised(call) == raised(convert)
        return
    check(call())


# ---------------------------------------------------------------- _to_dense

@pytest.mark.parametrize("module", [vn, cm])
@pytest.mark.parametrize("make", [
    lambda: nested(NoLength, PATH3), lambda: nested(Shifting, PATH3), lambda: PATH3.copy().view(Claims),
    lambda: NoLength([1.0, 2.0]),
])
def test_to_dense_converts_as_numpy_does(module, make, raised):
    def check(got):
        assert type(got) is np.ndarray and got.dtype == np.float64
        np.testing.assert_array_equal(got, np.asarray(make(), dtype=float))

    same_as_numpy(lambda: module._to_dense(make()), lambda: np.asarray(make(), dtype=float), check, raised)


@pytest.mark.parametrize("module", [vn, cm])
def test_to_dense_converts_once(module):
    Q = Changing(PATH3, np.eye(300))
    np.testing.assert_array_equal(module._to_dense(Q), PATH3)
    assert Q.calls == 1


# ---------------------------------------------------------------- _connected_components_from_Q

@pytest.mark.parametrize("module", [vn, mp])
def test_component_search_converts_once(module):
    Q = Changing(PATH3, np.eye(300))
    assert as_lists(module._connected_components_from_Q(Q)) == [[0, 1, 2]]
    assert Q.calls == 1


@pytest.mark.parametrize("module", [vn, mp])
@pytest.mark.parametrize("kind", [NoLength, Shifting])
def test_component_search_of_list_subclasses(module, kind, raised):
    def check(comps):
        assert as_lists(comps) == [[0, 1, 2]]

    same_as_numpy(lambda: module._connected_components_from_Q(nested(kind, PATH3)),
                  lambda: np.asarray(nested(kind, PATH3), dtype=float), check, raised)


@pytest.mark.parametrize("module", [vn, mp])
@pytest.mark.parametrize("dense, outcome", [
    # The search walks the buffer, whatever the shape attribute says.
    (lambda: PATH3.copy().view(Claims), [[0, 1, 2]]),
    (lambda: np.block([[PATH3, np.zeros((3, 1))], [np.zeros((1, 3)), np.ones((1, 1))]]).view(Claims),
     [[0, 1, 2], [3]]),
    # A pattern that numpy makes for other element types is checked against
    # the row count that the search was told.
    (lambda: (PATH3 != 0).view(Claims), (TypeError, "np.ascontiguousarray did not give an int8 matrix")),
    (lambda: PATH3.tolist(), (AttributeError, "'list' object has no attribute 'shape'")),
])
def test_component_search_with_a_replaced_conversion(module, dense, outcome, monkeypatch, raised):
    monkeypatch.setattr(module, "_to_dense", lambda Q: dense())
    if isinstance(outcome, tuple):
        assert raised(lambda: module._connected_components_from_Q(PATH3)) == outcome
    else:
        assert as_lists(module._connected_components_from_Q(PATH3)) == outcome


@pytest.mark.parametrize("module", [vn, mp])
@pytest.mark.parametrize("names, outcome", [
    ({"ascontiguousarray": lambda a, dtype=None: np.ascontiguousarray(a, dtype=np.int16)},
     (TypeError, "np.ascontiguousarray did not give an int8 matrix")),
    ({"ascontiguousarray": lambda a, dtype=None: np.ascontiguousarray(a, dtype=dtype)[:1]},
     (TypeError, "np.ascontiguousarray did not give an int8 matrix")),
    # Fewer columns: the pattern walked is the one handed back.
    ({"ascontiguousarray": lambda a, dtype=None: np.ascontiguousarray(np.asarray(a, dtype=dtype)[:, 1:])},
     [[0], [1], [2]]),
    ({"empty": lambda k, dtype=None: np.empty(k)}, (TypeError, "np.empty did not give a native int64 array")),
    ({"empty": lambda k, dtype=None: np.empty(max(k - 1, 0), dtype=dtype)},
     (TypeError, "np.empty did not give a native int64 array")),
])
def test_component_search_checks_what_numpy_hands_back(module, names, outcome, monkeypatch, raised):
    monkeypatch.setattr(module, "np", with_numpy(**names))
    Q = PATH3
    if "ascontiguousarray" in names:
        # An integer matrix goes through numpy's pattern; a float one is walked directly.
        Q = PATH3.astype(np.int64)
        monkeypatch.setattr(module, "_to_dense", lambda Q: Q)
    if isinstance(outcome, tuple):
        assert raised(lambda: module._connected_components_from_Q(Q)) == outcome
    else:
        assert as_lists(module._connected_components_from_Q(Q)) == outcome


# ---------------------------------------------------------------- _nullspace

def nullspace_of(A, svd, rtol=1e-12):
    """The null-space basis by the numpy steps the helper follows, on the
    decomposition that `svd` gives."""
    if A.size == 0 or A.shape[0] == 0:
        return np.eye(A.shape[1], dtype=float)
    _, s, Vh = svd(A, full_matrices=True)
    rank = int(np.sum(s > rtol * np.max(s)))
    return Vh[rank:].T


@pytest.mark.parametrize("module", [vn, cm, mp])
def test_nullspace_of_an_array_with_a_lying_shape(module):
    U = np.asarray(module._nullspace(np.ones((1, 3)).view(Claims)))
    np.testing.assert_allclose(U @ U.T, np.eye(3) - np.ones((3, 3)) / 3, atol=1e-12)


@pytest.mark.parametrize("module", [vn, cm, mp])
@pytest.mark.parametrize("svd", [
    lambda A, full_matrices: (np.eye(1), np.ones(10), np.eye(3)),  # more singular values than rows
    lambda A, full_matrices: (np.eye(1), [3.0], np.eye(3)),
    lambda A, full_matrices: (np.eye(1), np.ones(1, dtype=np.float32), np.eye(3)),
    lambda A, full_matrices: (np.eye(1), np.ones((1, 1)), np.eye(3)),
    lambda A, full_matrices: (np.eye(1), np.array([np.nan, 1.0]), np.eye(3)),
    lambda A, full_matrices: (np.eye(1), [3.0]),
    lambda A, full_matrices: (np.eye(1), np.ones(1), [[1.0] * 3] * 3),
])
def test_nullspace_with_a_replaced_decomposition(module, svd, monkeypatch, raised):
    A = np.ones((1, 3))
    monkeypatch.setattr(module, "np", with_numpy(linalg=types.SimpleNamespace(svd=svd)))

    def check(U):
        np.testing.assert_array_equal(U, nullspace_of(A, svd))

    same_as_numpy(lambda: module._nullspace(A), lambda: nullspace_of(A, svd), check, raised)

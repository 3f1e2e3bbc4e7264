"""The dense-matrix helpers, in every module that holds them, and varnorm and
covmat that are built on them, against hostile objects: array-likes that
change between conversions, list subclasses with odd lengths, arrays whose
reported shape is not their buffer's, and module names (`np`, `_to_dense`,
`_nullspace`, `la`, ...) replaced by ones that hand back the wrong kind or
size. Each gives a clean Python exception or a result consistent with the
data actually walked."""
import importlib
import os
import types

import pytest

np = pytest.importorskip("numpy")
try:
    import scipy.linalg as la
except ImportError:  # the cases that use it are marked needs("scipy")
    la = None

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


def endless(dtype, n):
    """n index items that all read 0: a zero-stride view over one item."""
    return np.lib.stride_tricks.as_strided(np.zeros(1, dtype), shape=(n,), strides=(0,))


# A component longer than any index list can be (more items than a vector of
# them can hold, or than memory can) is a failed allocation: MemoryError,
# whichever limit it meets first.
@pytest.mark.parametrize("comp", [
    lambda: endless(np.int8, 2**60), lambda: endless(np.uint8, 2**61), lambda: endless(np.int16, 2**60),
    pytest.param(lambda: endless(np.int64, 2**59), marks=pytest.mark.skipif(
        bool(os.environ.get("QUORVAL_SANITIZER")),
        reason="the sanitizer's allocator ends the process where an allocation fails, instead of throwing")),
], ids=["int8", "uint8", "int16", "int64"])
@pytest.mark.parametrize("call", [
    lambda: vn.varnorm(np.eye(3)), lambda: mp.bym_constr_internal(np.eye(3)),
    lambda: mp.varnorm_bym_internal(np.eye(3), adjust_for_con_comp=False),
], ids=["varnorm", "bym_constr_internal", "varnorm_bym_internal"])
def test_a_component_longer_than_memory_is_a_memory_error(comp, call, monkeypatch):
    for module in (vn, mp):
        monkeypatch.setattr(module, "_connected_components_from_Q", lambda Q: [comp()])
    with pytest.raises(MemoryError):
        call()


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


# ---------------------------------------------------------------- varnorm_internal and varnorm

def path(n):
    return np.diag(np.r_[1.0, 2 * np.ones(n - 2), 1.0]) - np.eye(n, k=1) - np.eye(n, k=-1)


def same_scaling(a, b):
    assert list(a) == list(b) == ["Q", "var"]
    np.testing.assert_array_equal(np.asarray(a["Q"]), b["Q"])
    np.testing.assert_array_equal(a["var"], b["var"])


@pytest.mark.parametrize("name", ["varnorm_internal", "varnorm"])
def test_scaling_converts_q_and_constraints_once(name):
    Q = Changing(path(3), path(300))
    A = Changing(np.ones((1, 3)), np.ones((1, 300)))
    got = getattr(vn, name)(Q, {"A": A})
    want = getattr(vn, name)(path(3), {"A": np.ones((1, 3))})
    assert (Q.calls, A.calls) == (1, 1)
    if name == "varnorm":
        np.testing.assert_array_equal(got, want)
    else:
        same_scaling(got, want)


def test_scaling_with_a_component_that_changes_between_conversions(monkeypatch):
    comp = Changing([0, 1, 2], list(range(300)))
    monkeypatch.setattr(vn, "_connected_components_from_Q", lambda Q: [comp])
    got = vn.varnorm_internal(path(3), {"A": np.ones((1, 3))})
    monkeypatch.undo()
    same_scaling(got, vn.varnorm_internal(path(3), {"A": np.ones((1, 3))}))


@pytest.mark.parametrize("kind", [NoLength, Shifting])
@pytest.mark.parametrize("where", ["Q", "A", "component"])
def test_scaling_of_list_subclasses(kind, where, monkeypatch, raised):
    Q, A = path(3), np.ones((1, 3))
    want = vn.varnorm_internal(Q, {"A": A})
    if where == "component":
        monkeypatch.setattr(vn, "_connected_components_from_Q", lambda Q: kind([kind([0, 1, 2])]))
        call = lambda: vn.varnorm_internal(Q, {"A": A})  # noqa: E731
        # The component is read as numpy's ix_ reads it.
        convert = lambda: np.ix_(kind([0, 1, 2]), kind([0, 1, 2]))  # noqa: E731
    elif where == "Q":
        call = lambda: vn.varnorm_internal(nested(kind, Q), {"A": A})  # noqa: E731
        convert = lambda: np.asarray(nested(kind, Q), dtype=float)  # noqa: E731
    else:
        call = lambda: vn.varnorm_internal(Q, {"A": nested(kind, A)})  # noqa: E731
        convert = lambda: np.asarray(nested(kind, A), dtype=float)  # noqa: E731
    same_as_numpy(call, convert, lambda got: same_scaling(got, want), raised)


def assign(target, index, value):
    target[index] = value


def unpack_two(value):
    first, second = value
    return first, second


_nullspace = vn._nullspace
ALL = [0, 1, 2, 3]


# name, replacement, and the numpy (or host) operation that fails alike, or
# the module's own refusal of what it was handed
@pytest.mark.parametrize("name, value, reference", [
    ("_nullspace", lambda A: np.eye(A.shape[1] + 1)[:, :2], lambda: np.ones((2, 5)) @ np.ones((4, 4))),
    ("_nullspace", lambda A: None, lambda: None.T),
    ("_nullspace", lambda A: [[1.0]] * A.shape[1], lambda: [].T),
    ("_rowwise_diag_of_USUt", lambda U, S: np.ones(U.shape[0] + 1), lambda: assign(np.zeros(4), ALL, np.ones(5))),
    ("_rowwise_diag_of_USUt", lambda U, S: np.ones(U.shape[0] - 1), lambda: assign(np.zeros(4), ALL, np.ones(3))),
    ("_rowwise_diag_of_USUt", lambda U, S: np.ones((U.shape[0], 2)), lambda: assign(np.zeros(4), ALL, np.ones((4, 2)))),
    ("_rowwise_diag_of_USUt", lambda U, S: [1.0] * U.shape[0], lambda: [1.0] / 1.0),
    ("_to_dense", lambda Q: np.ones((2, 2, 2)), (ValueError, "Q must be a square matrix; got shape (2, 2, 2)")),
    ("_to_dense", lambda Q: "text", lambda: np.array("text", dtype=float)),
    ("_connected_components_from_Q", lambda Q: [[0, 1], [[2, 3]]], lambda: np.ix_([[2, 3]], [[2, 3]])),
    ("math", types.SimpleNamespace(exp=lambda x: np.ones(3)), lambda: float(np.ones(3))),
    ("math", types.SimpleNamespace(exp=lambda x: "x"), lambda: float("x")),
    pytest.param("la", types.SimpleNamespace(cho_factor=lambda R, lower: (np.eye(7), lower),
                                             cho_solve=lambda factor, b: factor[0], LinAlgError=la and la.LinAlgError),
                 lambda: np.ones((4, 3)) @ np.eye(7), marks=pytest.mark.needs("scipy")),
    pytest.param("la", types.SimpleNamespace(cho_factor=lambda R, lower: 5, LinAlgError=la and la.LinAlgError),
                 lambda: unpack_two(5), marks=pytest.mark.needs("scipy")),
    ("np", with_numpy(asarray=lambda x, dtype=None: np.asarray(x, dtype=dtype)[:1]),
     (ValueError, "Q must be a square matrix; got shape (1, 4)")),
    # Float arrays the module makes for itself are checked as it gets them.
    ("np", with_numpy(empty=lambda shape, dtype=None: np.empty(shape, dtype)[..., :1] if dtype is float
                      else np.empty(shape, dtype)),
     (TypeError, "np.empty did not give an array of the asked shape")),
    ("np", with_numpy(empty=lambda shape, dtype=None: np.empty(shape, np.float32 if dtype is float else dtype)),
     (TypeError, "np.empty did not give a native float64 array")),
    pytest.param("np", with_numpy(eye=lambda n, dtype=None: np.eye(n + 1)),
                 lambda: la.cho_solve((np.eye(3), True), np.eye(4)), marks=pytest.mark.needs("scipy")),
])
def test_scaling_with_names_that_give_the_wrong_kind_or_size(name, value, reference, monkeypatch, raised):
    want = reference if isinstance(reference, tuple) else raised(reference)
    monkeypatch.setattr(vn, name, value)
    assert raised(lambda: vn.varnorm_internal(path(4), {"A": np.ones((1, 4))})) == want


@pytest.mark.parametrize("name, value, Q, constr, want", [
    # A float32 basis and a scalar variance diagonal still give numbers of
    # the right size; a dense form of another size is scaled as it is.
    ("_nullspace", lambda A: _nullspace(A).astype(np.float32), path(4), {"A": np.ones((1, 4))}, None),
    ("_rowwise_diag_of_USUt", lambda U, S: 2.0, path(4), None, {"Q": 2.0 * path(4), "var": np.ones(4)}),
    ("_to_dense", lambda Q: np.array([[2, -1], [-1, 2]]), path(4), {"A": np.ones((1, 4))},
     lambda: vn.varnorm_internal(np.array([[2.0, -1.0], [-1.0, 2.0]]), {"A": np.ones((1, 2))})),
])
def test_scaling_with_names_that_still_give_a_consistent_result(name, value, Q, constr, want, monkeypatch):
    honest = vn.varnorm_internal(Q, constr)
    monkeypatch.setattr(vn, name, value)
    got = vn.varnorm_internal(Q, constr)
    monkeypatch.undo()
    if want is None:
        np.testing.assert_allclose(got["Q"], honest["Q"], rtol=1e-5)
        np.testing.assert_allclose(got["var"], honest["var"], rtol=1e-5)
    elif callable(want):
        same_scaling(got, want())
    else:
        np.testing.assert_allclose(got["Q"], want["Q"], rtol=1e-15)
        np.testing.assert_array_equal(got["var"], want["var"])


# ---------------------------------------------------------------- covmat

SPD = np.array([[4.0, 1.0, 0.0], [1.0, 3.0, -1.0], [0.0, -1.0, 2.0]])
SUM_TO_ZERO = {"A": np.ones((1, 3))}


@pytest.mark.parametrize("constrained", [False, True])
def test_covmat_converts_q_and_constraints_once(constrained):
    Q = Changing(SPD, np.eye(300))
    constr = {"A": Changing(np.ones((1, 3)), np.ones((1, 300)))} if constrained else None
    got = cm.covmat(Q, constr)
    np.testing.assert_array_equal(got, cm.covmat(SPD, SUM_TO_ZERO if constrained else None))
    assert Q.calls == 1 and (not constrained or constr["A"].calls == 1)


@pytest.mark.parametrize("kind", [NoLength, Shifting])
@pytest.mark.parametrize("where", ["Q", "A"])
def test_covmat_of_list_subclasses(kind, where, raised):
    Q, A = SPD, np.ones((1, 3))
    given = nested(kind, Q if where == "Q" else A)
    if where == "Q":
        Q = given
    else:
        A = given

    def check(got):
        np.testing.assert_array_equal(got, cm.covmat(SPD, SUM_TO_ZERO))

    same_as_numpy(lambda: cm.covmat(Q, {"A": A}), lambda: np.asarray(given, dtype=float), check, raised)


@pytest.mark.parametrize("constr, jitter", [(None, None), (SUM_TO_ZERO, 0.5)])
def test_covmat_of_a_dense_form_whose_shape_lies(constr, jitter, monkeypatch):
    monkeypatch.setattr(cm, "_to_dense", lambda Q: np.array(Q, dtype=float).view(Claims))
    got = np.asarray(cm.covmat(SPD, constr, jitter))
    monkeypatch.undo()
    np.testing.assert_array_equal(got, cm.covmat(SPD, constr, jitter))


@pytest.mark.parametrize("name, value, reference", [
    ("_nullspace", lambda A: np.eye(A.shape[1] + 1)[:, :2], lambda: np.ones((2, 4)) @ np.ones((3, 3))),
    ("_nullspace", lambda A: None, lambda: None.shape),
    ("_nullspace", lambda A: np.ones(3), lambda: ()[1]),
    ("_to_dense", lambda Q: np.ones((2, 2, 2)), (ValueError, "Q must be a square matrix; got shape (2, 2, 2)")),
    ("_to_dense", lambda Q: "text", lambda: "text".shape),
    ("np", with_numpy(asarray=lambda x, dtype=None: np.asarray(x, dtype=dtype)[:1]),
     (ValueError, "Q must be a square matrix; got shape (1, 3)")),
    ("np", with_numpy(linalg=types.SimpleNamespace(svd=np.linalg.svd, inv=lambda S: np.eye(5))),
     lambda: np.ones((3, 2)) @ np.eye(5)),
    # Arrays the module makes for itself are checked as it gets them.
    ("np", with_numpy(empty=lambda shape, dtype=None: np.empty(shape, dtype=np.float32)),
     (TypeError, "np.empty did not give a native float64 array")),
    ("np", with_numpy(empty=lambda shape, dtype=None: np.empty((1, 1))),
     (TypeError, "np.empty did not give an array of the asked shape")),
])
def test_covmat_with_names_that_give_the_wrong_kind_or_size(name, value, reference, monkeypatch, raised):
    want = reference if isinstance(reference, tuple) else raised(reference)
    monkeypatch.setattr(cm, name, value)
    assert raised(lambda: cm.covmat(SPD, SUM_TO_ZERO)) == want


@pytest.mark.needs("scipy")
def test_covmat_returns_a_replaced_librarys_sparse_form_as_given(monkeypatch):
    monkeypatch.setattr(cm, "sp", types.SimpleNamespace(
        issparse=lambda Q: False, csr_matrix=lambda M: ("csr", np.asarray(M).shape)))
    assert cm.covmat(SPD, SUM_TO_ZERO, return_sparse=True) == ("csr", (3, 3))

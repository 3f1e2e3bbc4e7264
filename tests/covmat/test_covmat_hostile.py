"""covmat against hostile objects: array-likes that change between
conversions, list subclasses with odd lengths, arrays whose reported shape is
not their buffer's, and module names replaced by ones that hand back the wrong
kind or size. Each gives a clean Python exception or a result consistent with
the data actually used."""
import types

import numpy as np
import pytest

from quorval import covmat as cm

SPD = np.array([[4.0, 1.0, 0.0], [1.0, 3.0, -1.0], [0.0, -1.0, 2.0]])
SUM_TO_ZERO = {"A": np.ones((1, 3))}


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


def with_numpy(**names):
    fake = types.SimpleNamespace(**{k: getattr(np, k) for k in dir(np) if not k.startswith("__")})
    for name, value in names.items():
        setattr(fake, name, value)
    return fake


@pytest.mark.parametrize("constr", [None, SUM_TO_ZERO])
def test_q_and_constraints_are_converted_once(constr):
    Q = Changing(SPD, np.eye(300))
    if constr is not None:
        constr = {"A": Changing(np.ones((1, 3)), np.ones((1, 300)))}
    got = cm.covmat(Q, constr)
    np.testing.assert_array_equal(got, cm.covmat(SPD, None if constr is None else SUM_TO_ZERO))
    assert Q.calls == 1 and (constr is None or constr["A"].calls == 1)


@pytest.mark.parametrize("kind", [NoLength, Shifting])
@pytest.mark.parametrize("where", ["Q", "A"])
def test_list_subclasses_with_odd_lengths(kind, where, raised):
    Q, A = SPD, np.ones((1, 3))
    if where == "Q":
        Q = nested(kind, Q)
    else:
        A = nested(kind, A)
    given = Q if where == "Q" else A
    try:
        np.asarray(given, dtype=float)
    except Exception:  # noqa: BLE001 - numpy refuses the object: so does covmat, alike
        assert raised(lambda: cm.covmat(Q, {"A": A})) == raised(lambda: np.asarray(given, dtype=float))
        return
    np.testing.assert_array_equal(cm.covmat(Q, {"A": A}), cm.covmat(SPD, SUM_TO_ZERO))


@pytest.mark.parametrize("constr, jitter", [(None, None), (SUM_TO_ZERO, 0.5)])
def test_a_dense_form_whose_shape_lies_is_used_by_its_buffer(constr, jitter, monkeypatch):
    monkeypatch.setattr(cm, "_to_dense", lambda Q: np.array(Q, dtype=float).view(Claims))
    got = np.asarray(cm.covmat(SPD, constr, jitter))
    monkeypatch.undo()
    np.testing.assert_array_equal(got, cm.covmat(SPD, constr, jitter))


def assign(target, index, value):
    target[index] = value


@pytest.mark.parametrize("name, value, reference", [
    ("_nullspace", lambda A: np.eye(A.shape[1] + 1)[:, :2], lambda: np.ones((2, 4)) @ np.ones((3, 3))),
    ("_nullspace", lambda A: None, lambda: None.shape),
    ("_nullspace", lambda A: np.ones(3), lambda: ()[1]),
    ("_to_dense", lambda Q: np.ones((2, 2, 2)), lambda: cm.covmat(np.ones((2, 2, 2)))),
    ("_to_dense", lambda Q: "text", lambda: "text".shape),
    ("np", with_numpy(asarray=lambda x, dtype=None: np.asarray(x, dtype=dtype)[:1]),
     lambda: cm.covmat(np.ones((1, 3)))),
    ("np", with_numpy(linalg=types.SimpleNamespace(svd=np.linalg.svd, inv=lambda S: np.eye(5))),
     lambda: np.ones((3, 2)) @ np.eye(5)),
    # Arrays the module makes for itself are checked as it gets them.
    ("np", with_numpy(empty=lambda shape, dtype=None: np.empty(shape, dtype=np.float32)),
     (TypeError, "np.empty did not give a native float64 array")),
    ("np", with_numpy(empty=lambda shape, dtype=None: np.empty((1, 1))),
     (TypeError, "np.empty did not give an array of the asked shape")),
])
def test_replaced_names_that_give_the_wrong_kind_or_size(name, value, reference, monkeypatch, raised):
    want = reference if isinstance(reference, tuple) else raised(reference)
    monkeypatch.setattr(cm, name, value)
    assert raised(lambda: cm.covmat(SPD, SUM_TO_ZERO)) == want


def test_a_sparse_result_from_a_replaced_library_is_returned_as_given(monkeypatch):
    monkeypatch.setattr(cm, "sp", types.SimpleNamespace(
        issparse=lambda Q: False, csr_matrix=lambda M: ("csr", np.asarray(M).shape)))
    assert cm.covmat(SPD, SUM_TO_ZERO, return_sparse=True) == ("csr", (3, 3))

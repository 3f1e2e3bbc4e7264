"""varnorm_internal and varnorm against hostile objects: arrays whose reported
shape is not their buffer's, array-likes that change between conversions,
list subclasses with odd lengths, and module names replaced by functions that
hand back the wrong kind or size. Each gives a clean Python exception or a
result consistent with the data actually walked, never a stray write."""
import ast
import types

import numpy as np
import pytest
import scipy.linalg as la

from quorval import varnorm as vn


def path(n):
    return np.diag(np.r_[1.0, 2 * np.ones(n - 2), 1.0]) - np.eye(n, k=1) - np.eye(n, k=-1)


def same(a, b):
    assert list(a) == list(b) == ["Q", "var"]
    np.testing.assert_array_equal(np.asarray(a["Q"]), b["Q"])
    np.testing.assert_array_equal(a["var"], b["var"])


# ---------------------------------------------------------------- reported shape against the buffer

# Run in a child: before sizes came from the buffer, a shape claiming more
# than the buffer holds made the scaling write far outside it. With only the
# working copy lying, the result is the honest one; when every array numpy
# makes lies, a size that reaches numpy or scipy itself may be refused there.
LYING_SHAPE = """
import types
import numpy as np
from quorval import varnorm as vn

class Claims(np.ndarray):
    claimed = None

    @property
    def shape(self):
        return Claims.claimed

def lying(make):
    return lambda *args, **kwargs: make(*args, **kwargs).view(Claims)

fake = types.SimpleNamespace(**{k: getattr(np, k) for k in dir(np) if not k.startswith("__")})
Q = np.diag([1.0, 2.0, 2.0, 1.0]) - np.eye(4, k=1) - np.eye(4, k=-1)
for claimed in [(4000, 4000), (2, 2), (0,), ()]:
    for names in [("array",), ("array", "asarray", "empty", "ascontiguousarray")]:
        Claims.claimed = claimed
        for name in names:
            setattr(fake, name, lying(getattr(np, name)))
        vn.np = fake
        for constr in (None, {"A": np.ones((1, 4))}):
            try:
                result = vn.varnorm_internal(Q, constr)
                outcome = (np.asarray(result["Q"]).tolist(), np.asarray(result["var"]).tolist())
            except Exception as e:
                outcome = type(e).__name__
            print(repr((len(names), constr is None, outcome)))
        vn.np = np
        for name in names:
            setattr(fake, name, getattr(np, name))
fake.array = lambda *args, **kwargs: np.ones((2, 3)).view(Claims)
Claims.claimed = (3, 3)
vn.np = fake
try:
    vn.varnorm_internal(Q)
except ValueError as e:
    print(e)
"""


def test_sizes_come_from_the_buffer_not_from_a_reported_shape(run_python):
    done = run_python(LYING_SHAPE, timeout=120)
    assert done.returncode == 0, done.stderr
    *lines, last = done.stdout.splitlines()
    honest = {constr is None: vn.varnorm_internal(path(4), constr) for constr in (None, {"A": np.ones((1, 4))})}
    honest = {k: (r["Q"].tolist(), r["var"].tolist()) for k, r in honest.items()}
    outcomes = [ast.literal_eval(line) for line in lines]
    assert len(outcomes) == 16
    for count, unconstrained, outcome in outcomes:
        if count == 1:
            assert outcome == honest[unconstrained]
        else:
            assert outcome == honest[unconstrained] or outcome in ("TypeError", "ValueError", "IndexError")
    assert last == "Q must be a square matrix; got shape (2, 3)"


# ---------------------------------------------------------------- array-likes that change

class Changing:
    """An array-like that gives the next of its matrices at each conversion."""

    def __init__(self, *matrices):
        self.matrices = matrices
        self.calls = 0

    def __array__(self, dtype=None, copy=None):
        matrix = self.matrices[min(self.calls, len(self.matrices) - 1)]
        self.calls += 1
        return np.asarray(matrix, dtype=dtype)


@pytest.mark.parametrize("name", ["varnorm_internal", "varnorm"])
def test_q_and_constraints_are_converted_once(name):
    Q = Changing(path(3), path(300))
    A = Changing(np.ones((1, 3)), np.ones((1, 300)))
    got = getattr(vn, name)(Q, {"A": A})
    want = getattr(vn, name)(path(3), {"A": np.ones((1, 3))})
    assert (Q.calls, A.calls) == (1, 1)
    if name == "varnorm":
        np.testing.assert_array_equal(got, want)
    else:
        same(got, want)


def test_a_component_that_changes_between_conversions(monkeypatch):
    comp = Changing([0, 1, 2], list(range(300)))
    monkeypatch.setattr(vn, "_connected_components_from_Q", lambda Q: [comp])
    got = vn.varnorm_internal(path(3), {"A": np.ones((1, 3))})
    monkeypatch.undo()
    same(got, vn.varnorm_internal(path(3), {"A": np.ones((1, 3))}))


# ---------------------------------------------------------------- list subclasses with odd lengths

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


def nested(kind, matrix):
    return kind([kind(row) for row in np.asarray(matrix).tolist()])


@pytest.mark.parametrize("kind", [NoLength, Shifting])
@pytest.mark.parametrize("where", ["Q", "A", "component"])
def test_list_subclasses_with_odd_lengths(kind, where, monkeypatch, raised):
    Q, A = path(3), np.ones((1, 3))
    if where == "component":
        monkeypatch.setattr(vn, "_connected_components_from_Q", lambda Q: kind([kind([0, 1, 2])]))
        call = lambda: vn.varnorm_internal(Q, {"A": A})  # noqa: E731
        convert = lambda: np.ix_(kind([0, 1, 2]), kind([0, 1, 2]))  # noqa: E731
    elif where == "Q":
        call = lambda: vn.varnorm_internal(nested(kind, Q), {"A": A})  # noqa: E731
        convert = lambda: np.asarray(nested(kind, Q), dtype=float)  # noqa: E731
    else:
        call = lambda: vn.varnorm_internal(Q, {"A": nested(kind, A)})  # noqa: E731
        convert = lambda: np.asarray(nested(kind, A), dtype=float)  # noqa: E731
    try:
        convert()
    except Exception:  # noqa: BLE001 - numpy refuses the object: so does the call, alike
        assert raised(call) == raised(convert)
        return
    got = call()
    monkeypatch.undo()
    same(got, vn.varnorm_internal(Q, {"A": A}))


# ---------------------------------------------------------------- replaced module names

def with_numpy(**names):
    fake = types.SimpleNamespace(**{k: getattr(np, k) for k in dir(np) if not k.startswith("__")})
    for name, value in names.items():
        setattr(fake, name, value)
    return fake


def assign(target, index, value):
    target[index] = value


def unpack_two(value):
    first, second = value
    return first, second


_nullspace = vn._nullspace


ALL = [0, 1, 2, 3]

# name, replacement, the numpy (or host) operation that fails alike
REFUSED = [
    ("_nullspace", lambda A: np.eye(A.shape[1] + 1)[:, :2], lambda: np.ones((2, 5)) @ np.ones((4, 4))),
    ("_nullspace", lambda A: None, lambda: None.T),
    ("_nullspace", lambda A: [[1.0]] * A.shape[1], lambda: [].T),
    ("_rowwise_diag_of_USUt", lambda U, S: np.ones(U.shape[0] + 1), lambda: assign(np.zeros(4), ALL, np.ones(5))),
    ("_rowwise_diag_of_USUt", lambda U, S: np.ones(U.shape[0] - 1), lambda: assign(np.zeros(4), ALL, np.ones(3))),
    ("_rowwise_diag_of_USUt", lambda U, S: np.ones((U.shape[0], 2)), lambda: assign(np.zeros(4), ALL, np.ones((4, 2)))),
    ("_rowwise_diag_of_USUt", lambda U, S: [1.0] * U.shape[0], lambda: [1.0] / 1.0),
    ("_to_dense", lambda Q: np.ones((2, 2, 2)), lambda: vn.varnorm_internal(np.ones((2, 2, 2)))),
    ("_to_dense", lambda Q: "text", lambda: np.array("text", dtype=float)),
    ("_connected_components_from_Q", lambda Q: [[0, 1], [[2, 3]]], lambda: np.ix_([[2, 3]], [[2, 3]])),
    ("math", types.SimpleNamespace(exp=lambda x: np.ones(3)), lambda: float(np.ones(3))),
    ("math", types.SimpleNamespace(exp=lambda x: "x"), lambda: float("x")),
    ("la", types.SimpleNamespace(cho_factor=lambda R, lower: (np.eye(7), lower),
                                 cho_solve=lambda factor, b: factor[0], LinAlgError=la.LinAlgError),
     lambda: np.ones((4, 3)) @ np.eye(7)),
    ("la", types.SimpleNamespace(cho_factor=lambda R, lower: 5, LinAlgError=la.LinAlgError),
     lambda: unpack_two(5)),
    ("np", with_numpy(asarray=lambda x, dtype=None: np.asarray(x, dtype=dtype)[:1]),
     lambda: vn.varnorm_internal(np.ones((1, 4)))),
    ("np", with_numpy(empty=lambda shape, dtype=None: np.empty(shape, dtype=dtype)[..., :1]), None),
    ("np", with_numpy(eye=lambda n, dtype=None: np.eye(n + 1)), None),
]


@pytest.mark.parametrize("name, value, reference", REFUSED)
def test_replaced_names_that_give_the_wrong_kind_or_size(name, value, reference, monkeypatch, raised):
    Q, constr = path(4), {"A": np.ones((1, 4))}
    if reference is not None:
        want = raised(reference)
    monkeypatch.setattr(vn, name, value)
    got = raised(lambda: vn.varnorm_internal(Q, constr))
    if reference is None:
        # Arrays the module makes for itself are checked as it gets them.
        assert got[0] in (TypeError, ValueError), got
    else:
        assert got == want


@pytest.mark.parametrize("name, value, Q, constr, want", [
    # A float32 basis and a scalar variance diagonal still give numbers of
    # the right size; a dense form of another size is scaled as it is.
    ("_nullspace", lambda A: _nullspace(A).astype(np.float32), path(4), {"A": np.ones((1, 4))}, None),
    ("_rowwise_diag_of_USUt", lambda U, S: 2.0, path(4), None,
     {"Q": 2.0 * path(4), "var": np.ones(4)}),
    ("_to_dense", lambda Q: np.array([[2, -1], [-1, 2]]), path(4), {"A": np.ones((1, 4))},
     lambda: vn.varnorm_internal(np.array([[2.0, -1.0], [-1.0, 2.0]]), {"A": np.ones((1, 2))})),
])
def test_replaced_names_that_still_give_a_consistent_result(name, value, Q, constr, want, monkeypatch):
    honest = vn.varnorm_internal(Q, constr)
    monkeypatch.setattr(vn, name, value)
    got = vn.varnorm_internal(Q, constr)
    monkeypatch.undo()
    if want is None:
        np.testing.assert_allclose(got["Q"], honest["Q"], rtol=1e-5)
        np.testing.assert_allclose(got["var"], honest["var"], rtol=1e-5)
    elif callable(want):
        same(got, want())
    else:
        np.testing.assert_allclose(got["Q"], want["Q"], rtol=1e-15)
        np.testing.assert_array_equal(got["var"], want["var"])

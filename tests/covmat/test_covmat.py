"""quorval.covmat: loading, entry checks, and the constrained inverse against
independent references."""
import math
import tracemalloc
import typing
import warnings

import pytest

from tests.conftest import SUBCLASS_NOTE

np = pytest.importorskip("numpy")
try:
    import scipy.sparse as sp
except ImportError:  # the cases that use it are marked needs("scipy")
    sp = None

from quorval import covmat as cm


def ring(n):
    return 2 * np.eye(n) - np.roll(np.eye(n), 1, axis=0) - np.roll(np.eye(n), -1, axis=0)


def constrained_inverse(Q, A, jitter):
    """The pseudo-inverse of (Q + jitter I) restricted to the null space of A."""
    A = np.atleast_2d(np.asarray(A, dtype=float))
    P = np.eye(Q.shape[0]) - np.linalg.pinv(A) @ A
    return np.linalg.pinv(P @ (Q + jitter * np.eye(Q.shape[0])) @ P, hermitian=True)


# ---------------------------------------------------------------- module

@pytest.mark.needs("scipy")
def test_namespace_in_load_order():
    names = [k for k in vars(cm) if not (k.startswith("__") and k.endswith("__"))]
    assert names == ["math", "Dict", "Optional", "Union", "np", "sp", "HAVE_SCIPY", "_to_dense", "_nullspace",
                     "covmat"]
    assert cm.math is math and cm.np is np and cm.sp is sp and cm.HAVE_SCIPY is True
    assert (cm.Dict, cm.Optional, cm.Union) == (typing.Dict, typing.Optional, typing.Union)
    assert not hasattr(cm, "__all__")
    assert cm.__doc__ is None


def test_function_attributes():
    f = cm.covmat
    assert (f.__name__, f.__qualname__, f.__module__) == ("covmat", "covmat", "quorval.covmat")
    assert f.__annotations__ == {"Q": "Union[np.ndarray, 'sp.spmatrix']", "constr": "Optional[Dict[str, np.ndarray]]",
                                 "jitter": "Optional[float]", "return_sparse": "bool",
                                 "return": "Union[np.ndarray, 'sp.csr_matrix']"}
    assert f.__defaults__ == (None, None, False)
    assert f.__kwdefaults__ is None
    for text in ("Q :", "constr :", "jitter :", "return_sparse :", "csr_matrix", "1e-12", 'constr["e"] is ignored'):
        assert text in f.__doc__


@pytest.mark.parametrize("setup", [
    "sys.modules['scipy.sparse'] = None",
    "class F:\n    def find_spec(self, name, path=None, target=None):\n"
    "        if name.startswith('scipy'): raise RuntimeError('broken')\nsys.meta_path.insert(0, F())",
])
def test_loads_without_scipy_and_answers_densely(run_python, setup):
    code = (f"import sys\n{setup}\nimport quorval.covmat as cm\n"
            "names = [k for k in vars(cm) if not k.startswith('__')]\n"
            "print(names[names.index('np') + 1:names.index('_to_dense')], cm.sp)\n"
            "r = cm.covmat([[2.0, 0.0], [0.0, 4.0]], return_sparse=True)\n"
            "print(type(r).__name__, r.tolist())")
    done = run_python(code)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["['HAVE_SCIPY', 'sp'] None", "ndarray [[0.5, 0.0], [0.0, 0.25]]"]


# ---------------------------------------------------------------- entry checks

class Constraints(dict):
    pass


class Truthless:
    def __bool__(self):
        raise RuntimeError("no truth")


@pytest.mark.parametrize("kwargs, error, message", [
    ({"jitter": "1e-9"}, TypeError, "Argument 'jitter' has incorrect type (expected float, got str)"),
    ({"jitter": [1.0]}, TypeError, "Argument 'jitter' has incorrect type (expected float, got list)"),
    ({"jitter": 10 ** 400}, OverflowError, "int too large to convert to float"),
    ({"return_sparse": Truthless()}, RuntimeError, "no truth"),
    ({"constr": [[1.0, 1.0]]}, TypeError, "Argument 'constr' has incorrect type (expected dict, got list)"),
    ({"constr": Constraints(A=[[1.0, 1.0]])}, TypeError,
     "Argument 'constr' has incorrect type (expected dict, got Constraints)" + SUBCLASS_NOTE),
    # Order: jitter, then the truth of return_sparse, then constr; all before Q.
    ({"constr": [], "return_sparse": Truthless(), "jitter": "x"}, TypeError,
     "Argument 'jitter' has incorrect type (expected float, got str)"),
    ({"constr": [], "return_sparse": Truthless()}, RuntimeError, "no truth"),
])
def test_arguments_are_checked_on_entry(kwargs, error, message):
    with pytest.raises(error) as info:
        cm.covmat(object(), **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize("Q, shape", [
    (np.ones((2, 3)), "(2, 3)"), (np.ones(3), "(3,)"), (np.array(2.0), "()"), (np.ones((2, 2, 2)), "(2, 2, 2)"),
    pytest.param(sp and sp.csr_array(np.ones((3, 1))), "(3, 1)", marks=pytest.mark.needs("scipy")),
])
@pytest.mark.parametrize("constr", [None, {"A": [[1.0, 1.0, 1.0]]}])
def test_a_matrix_that_is_not_square_is_refused(Q, shape, constr):
    with pytest.raises(ValueError) as info:
        cm.covmat(Q, constr)
    assert str(info.value) == f"Q must be a square matrix; got shape {shape}"


# ---------------------------------------------------------------- results

SPD = np.array([[4.0, 1.0, 0.0], [1.0, 3.0, -1.0], [0.0, -1.0, 2.0]])


@pytest.mark.parametrize("constr", [None, {}, {"e": [0.0]}, {"A": None, "e": [1.0]}])
@pytest.mark.parametrize("jitter", [None, 0.0, 5.0])
def test_without_a_constraint_matrix_the_result_is_the_inverse(constr, jitter):
    np.testing.assert_array_equal(cm.covmat(SPD, constr, jitter), np.linalg.inv(SPD))


@pytest.mark.needs("scipy")
@pytest.mark.parametrize("n", [4, 9])
def test_ring_with_sum_to_zero_is_the_pseudo_inverse(n):
    Q = ring(n)
    R = cm.covmat(sp.csr_matrix(Q), {"A": np.ones((1, n)), "e": [7.0]})
    A = np.ones((1, n))
    np.testing.assert_allclose(A @ R, 0.0, atol=1e-12)
    np.testing.assert_allclose(R @ A.T, 0.0, atol=1e-12)
    np.testing.assert_allclose(R, R.T, atol=1e-13)
    np.testing.assert_allclose(R, np.linalg.pinv(Q), rtol=1e-9, atol=1e-10)
    np.testing.assert_allclose(np.diag(R), (n * n - 1) / (12 * n), rtol=1e-9)


def test_general_constraints_against_the_restricted_pseudo_inverse():
    rng = np.random.default_rng(8)
    n = 12
    B = rng.standard_normal((n, n))
    Q = B @ B.T
    A = rng.standard_normal((3, n))
    R = cm.covmat(Q, {"A": A}, jitter=0.0)
    np.testing.assert_allclose(R, constrained_inverse(Q, A, 0.0), rtol=1e-9, atol=1e-11)
    np.testing.assert_allclose(cm.covmat(Q, {"A": A}, jitter=0.5), constrained_inverse(Q, A, 0.5),
                               rtol=1e-9, atol=1e-11)
    # Redundant rows leave the same free space.
    np.testing.assert_allclose(cm.covmat(Q, {"A": np.vstack([A, A[0] + A[1]])}, jitter=0.0), R,
                               rtol=1e-9, atol=1e-11)


def test_default_jitter_is_the_mean_diagonal_times_1e_minus_12():
    Q = np.diag([2.0, 4.0])
    R = cm.covmat(Q, {"A": [[1.0, 0.0]]})
    assert R[1, 1] == 1.0 / (4.0 + 6.0 * 1e-12 / 2)
    assert R[1, 1] != 0.25
    assert cm.covmat(Q, {"A": [[1.0, 0.0]]}, jitter=0.0)[1, 1] == 0.25
    assert cm.covmat(Q, {"A": [[1.0, 0.0]]}, jitter=1)[1, 1] == 0.2
    assert cm.covmat(Q, {"A": [[1.0, 0.0]]}, jitter=np.float32(1.0))[1, 1] == 0.2


def test_constraint_rows_absent_mean_the_jittered_inverse():
    A = np.zeros((0, 3))
    np.testing.assert_allclose(cm.covmat(SPD, {"A": A}, jitter=0.0), np.linalg.inv(SPD), rtol=1e-13)
    np.testing.assert_allclose(cm.covmat(SPD, {"A": A}, jitter=1.0), np.linalg.inv(SPD + np.eye(3)), rtol=1e-13)
    jitter = np.trace(SPD) * 1e-12 / 3
    np.testing.assert_allclose(cm.covmat(SPD, {"A": A}), np.linalg.inv(SPD + jitter * np.eye(3)), rtol=1e-13)


@pytest.mark.parametrize("A", [np.eye(3), np.zeros((2, 0)), np.vstack([np.eye(3), np.ones(3)])])
def test_no_free_direction_gives_zeros_even_for_a_singular_q(A):
    R = cm.covmat(np.zeros((3, 3)), {"A": A})
    assert R.dtype == np.float64 and R.tolist() == np.zeros((3, 3)).tolist()


@pytest.mark.needs("scipy")
@pytest.mark.parametrize("truthy", [True, 1, "yes"])
def test_return_sparse_gives_the_csr_form(truthy, monkeypatch):
    constr = {"A": np.ones((1, 3))}
    dense = cm.covmat(ring(3), constr)
    got = cm.covmat(ring(3), constr, return_sparse=truthy)
    assert type(got) is sp.csr_matrix
    np.testing.assert_array_equal(got.toarray(), dense)
    monkeypatch.setattr(cm, "HAVE_SCIPY", False)
    got = cm.covmat(ring(3), constr, return_sparse=truthy)
    assert type(got) is np.ndarray
    np.testing.assert_array_equal(got, dense)


@pytest.mark.parametrize("convert", [
    lambda Q: Q.tolist(), np.asfortranarray,
    pytest.param(sp and sp.csr_matrix, marks=pytest.mark.needs("scipy")),
    pytest.param(sp and sp.csr_array, marks=pytest.mark.needs("scipy")),
    pytest.param(sp and sp.coo_array, marks=pytest.mark.needs("scipy")),
    pytest.param(lambda Q: sp.csr_matrix(Q.astype(np.int64)), marks=pytest.mark.needs("scipy")),
])
@pytest.mark.parametrize("constr", [None, {"A": [[1.0, 1.0, 1.0]]}])
def test_every_matrix_form_gives_the_same_result(convert, constr):
    Q = np.array([[4.0, 1.0, 0.0], [1.0, 3.0, -1.0], [0.0, -1.0, 2.0]])
    np.testing.assert_allclose(cm.covmat(convert(Q), constr), cm.covmat(Q, constr), rtol=1e-14)


@pytest.mark.needs("scipy")
def test_a_sparse_matrix_needs_no_more_memory_than_a_dense_one_under_constraints():
    # The dense form of a sparse Q is let go once the jittered matrix is made.
    Q = ring(60)
    constr = {"A": np.ones((1, 60))}
    S = sp.csr_matrix(Q)
    peaks = []
    for given in (Q, S):
        tracemalloc.start()
        try:
            cm.covmat(given, constr)
            peaks.append(tracemalloc.get_traced_memory()[1])
        finally:
            tracemalloc.stop()
    assert peaks[1] <= peaks[0] + 0.05 * Q.nbytes, [p / Q.nbytes for p in peaks]


@pytest.mark.needs("scipy")
def test_a_float32_sparse_matrix_keeps_its_type_only_for_the_plain_inverse():
    Q = sp.csr_matrix(SPD.astype(np.float32))
    assert cm.covmat(Q).dtype == np.float32
    assert cm.covmat(Q, {"A": [[1.0, 1.0, 1.0]]}).dtype == np.float64


@pytest.mark.parametrize("constr", [None, {"A": [[1.0, 1.0, 1.0]]}, {"A": np.zeros((0, 3))}, {"A": np.eye(3)}])
def test_the_callers_matrix_is_never_changed(constr):
    Q = SPD.copy()
    R = cm.covmat(Q, constr)
    np.testing.assert_array_equal(Q, SPD)
    assert not np.shares_memory(R, Q)


def test_singular_or_unsized_inputs_meet_numpys_errors(raised):
    singular = np.array([[1.0, -1.0], [-1.0, 1.0]])
    assert raised(lambda: cm.covmat(singular)) == raised(lambda: np.linalg.inv(singular))
    assert raised(lambda: cm.covmat(SPD, {"A": [1.0, 1.0, 1.0]})) == raised(
        lambda: np.linalg.svd(np.ones(3), full_matrices=True))
    assert raised(lambda: cm.covmat(SPD, {"A": [[1.0, 1.0]]})) == raised(
        lambda: np.ones((1, 2)) @ (SPD + np.eye(3)))
    assert raised(lambda: cm.covmat(np.zeros((0, 0)), {"A": np.zeros((0, 2))})) == (
        ZeroDivisionError, "float division by zero")
    assert cm.covmat(np.zeros((0, 0))).shape == (0, 0)


def test_infinite_jitter_is_reported_as_numpy_reports_it():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with np.errstate(invalid="warn"):
            try:
                cm.covmat(SPD, {"A": [[1.0, 1.0, 1.0]]}, jitter=math.inf)
            except np.linalg.LinAlgError:
                pass
    assert (RuntimeWarning, "invalid value encountered in multiply") in [(w.category, str(w.message)) for w in caught]
    with np.errstate(invalid="raise"), pytest.raises(FloatingPointError) as info:
        cm.covmat(SPD, {"A": [[1.0, 1.0, 1.0]]}, jitter=math.inf)
    assert str(info.value) == "invalid value encountered in multiply"


def test_names_are_looked_up_at_call_time(monkeypatch):
    calls = []
    monkeypatch.setattr(cm, "_to_dense", lambda Q: calls.append("dense") or np.asarray(Q, dtype=float))
    monkeypatch.setattr(cm, "_nullspace", lambda A: calls.append("null") or np.array([[1.0], [-1.0]]) / math.sqrt(2))
    R = cm.covmat([[1.0, -1.0], [-1.0, 1.0]], {"A": [[5.0, 5.0]]}, jitter=0.0)
    assert calls == ["dense", "null"]
    np.testing.assert_allclose(R, [[0.25, -0.25], [-0.25, 0.25]], rtol=1e-14)

"""mixprior against hostile objects: matrices that convert differently each
time, arrays whose `shape` lies, components whose length changes or fails,
and module attributes replaced by functions that hand back the wrong kind or
size. Each gives a clean exception or a result consistent with one reading
of its input, never a stray write. Calls that corrupted memory before run in
a child process."""
import math
import types
import weakref

import pytest

np = pytest.importorskip("numpy")
try:
    import scipy.linalg
except ImportError:  # the cases that use it are marked needs("scipy")
    scipy = None

EPS = 0.01 * 2.0 ** -26  # sparse_det_bym's default

GROWING = """
    import numpy as np
    import quorval.mixprior as mp

    class Growing:
        # A path Laplacian of 2 nodes at the first conversion, of 400 after.
        calls = 0
        def __array__(self, dtype=None, copy=None):
            Growing.calls += 1
            n = 2 if Growing.calls == 1 else 400
            return (2 * np.eye(n) - np.eye(n, k=1) - np.eye(n, k=-1)).astype(dtype or float)
"""


def lying(a, shape):
    """A view of `a` whose `shape` attribute answers `shape`."""
    cls = type("Lying", (np.ndarray,), {"shape": property(lambda self: shape)})
    return np.asarray(a, dtype=float).view(cls)


def path_laplacian(n):
    return 2 * np.eye(n) - np.eye(n, k=1) - np.eye(n, k=-1) - np.diag([1.0] + [0.0] * (n - 2) + [1.0])


def assert_same_result(a, b):
    """Equal dicts of arrays (nested dicts too), each array read through its
    buffer, whatever its `shape` attribute says."""
    assert list(a) == list(b)
    for key in a:
        if isinstance(b[key], dict):
            assert_same_result(a[key], b[key])
        else:
            np.testing.assert_array_equal(np.asarray(a[key]), np.asarray(b[key]))


# ---------------------------------------------------------------- conversions

def test_a_matrix_converted_once_gives_one_consistent_scaling(run_python):
    r = run_python(GROWING + """
    res = mp.varnorm_bym_internal(Growing(), adjust_for_con_comp=False)
    ref = mp.varnorm_bym_internal(2 * np.eye(2) - np.eye(2, k=1) - np.eye(2, k=-1), adjust_for_con_comp=False)
    print(Growing.calls, res["Q"].shape, res["var"].shape)
    print(np.array_equal(res["Q"], ref["Q"]), np.array_equal(res["var"], ref["var"]))
    """, timeout=60)
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == "1 (2, 2) (2,)\nTrue True\n"


@pytest.mark.parametrize("call", [
    "mp.varnorm_bym_internal(Growing())",
    "mp.bym_constr_internal(Growing())",
    "mp.bym_constr_internal(Growing(), False)",
    "mp.sparse_det_bym(Growing())",
    "mp.mixprior_Q(Growing())",
    "mp.mixprior_phi(Q=Growing(), alpha=0.1)",
    "mp.mixprior_phi(graph=Growing(), alpha=0.1)",
])
def test_matrices_that_convert_differently_each_time(run_python, call):
    r = run_python(GROWING + f"""
    try:
        out = {call}
    except Exception as exc:
        print("raised", type(exc).__name__)
    else:
        print("returned")
    """, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout in ("returned\n", "raised IndexError\n", "raised ValueError\n"), r.stdout


def test_constraints_read_the_components_of_the_one_conversion(mp, monkeypatch):
    seen = []
    real = mp._connected_components_from_Q

    def spy(Q):
        seen.append(Q)
        return real(Q)

    monkeypatch.setattr(mp, "_connected_components_from_Q", spy)
    Q = [[1, -1, 0], [-1, 1, 0], [0, 0, 0]]
    info = mp.bym_constr_internal(Q)
    assert len(seen) == 1 and isinstance(seen[0], np.ndarray) and seen[0].dtype == np.float64
    np.testing.assert_array_equal(seen[0], Q)
    np.testing.assert_array_equal(info["constr"]["A"], [[1, 1, 0]])


# ---------------------------------------------------------------- component lengths

LENGTHS = """
    import numpy as np
    import quorval.mixprior as mp

    class Changing(list):
        # One node at the first question, two after.
        asked = 0
        def __len__(self):
            Changing.asked += 1
            return 1 if Changing.asked == 1 else 2

    def failing_later(base):
        class FailingLater(base):
            # Two nodes, then an error at every later question.
            asked = 0
            def __len__(self):
                FailingLater.asked += 1
                if FailingLater.asked > 1:
                    raise RuntimeError("length unavailable")
                return 2
        return FailingLater
"""


def test_a_component_length_that_changes_is_asked_once(run_python):
    r = run_python(LENGTHS + """
    mp._connected_components_from_Q = lambda Q: [Changing([0, 1])]
    info = mp.bym_constr_internal(np.ones((2, 2)))
    print(Changing.asked, info["rankdef"], info["constr"]["A"].shape, info["cc_n"].tolist(), info["cc_n1"], info["cc_n2"])
    """, timeout=60)
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == "1 0 (0, 2) [1] 1 0\n"


@pytest.mark.parametrize("made, expected", [
    # An array's nodes are read from its buffer: the one answer of two nodes
    # gives the row of ones.
    ("np.array([0, 1]).view(failing_later(np.ndarray))", "1 1 [[1.0, 1.0]] [2]\n"),
    # numpy's own reading of a list asks the length again and fails.
    ("failing_later(list)([0, 1])", "raised\n"),
])
def test_a_component_length_that_fails_later_is_not_asked_again(run_python, made, expected):
    r = run_python(LENGTHS + f"""
    comp = {made}
    mp._connected_components_from_Q = lambda Q: [comp]
    try:
        info = mp.bym_constr_internal(np.ones((2, 2)))
    except (RuntimeError, ValueError, IndexError):
        print("raised")
    else:
        print(type(comp).asked, info["rankdef"], info["constr"]["A"].tolist(), info["cc_n"].tolist())
    """, timeout=60)
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == expected


@pytest.mark.parametrize("adjust", [True, False])
def test_a_component_length_that_fails_raises_its_error(mp, monkeypatch, adjust):
    class Failing(list):
        def __len__(self):
            raise RuntimeError("length unavailable")

    monkeypatch.setattr(mp, "_connected_components_from_Q", lambda Q: [[0], Failing([1, 2])])
    with pytest.raises(RuntimeError) as info:
        mp.bym_constr_internal(np.eye(3), adjust)
    assert str(info.value) == "length unavailable"


@pytest.mark.parametrize("comps, error, message", [
    ([[0, 5]], IndexError, "index 5 is out of bounds for axis 1 with size 2"),
    ([[0, -3]], IndexError, "index -3 is out of bounds for axis 1 with size 2"),
    ([[0.0, 1.0]], IndexError, "arrays used as indices must be of integer (or boolean) type"),
    (7, TypeError, "'int' object is not iterable"),
    ([3], TypeError, "object of type 'int' has no len()"),
])
def test_components_of_the_wrong_kind_or_range(mp, monkeypatch, comps, error, message):
    monkeypatch.setattr(mp, "_connected_components_from_Q", lambda Q: comps)
    with pytest.raises(error) as info:
        mp.bym_constr_internal(np.ones((2, 2)))
    assert str(info.value) == message


# ---------------------------------------------------------------- lying shapes

@pytest.mark.parametrize("name, call", [
    ("bym_constr_internal", lambda mp, Q: mp.bym_constr_internal(Q)),
    ("bym_constr_internal global", lambda mp, Q: mp.bym_constr_internal(Q, False)),
    ("varnorm_bym_internal", lambda mp, Q: mp.varnorm_bym_internal(Q)),
    ("varnorm_bym_internal block", lambda mp, Q: mp.varnorm_bym_internal(Q, adjust_for_con_comp=False)),
    ("mixprior_Q", lambda mp, Q: {"L": mp.mixprior_Q(Q)}),
])
def test_a_converted_matrix_with_a_lying_shape_is_read_by_its_buffer(mp, monkeypatch, name, call):
    Q = path_laplacian(4)
    expected = call(mp, Q.copy())
    real = mp._to_dense
    monkeypatch.setattr(mp, "_to_dense", lambda Q: lying(real(Q), (4000, 4000)))
    assert_same_result(call(mp, Q.copy()), expected)


def test_a_log_determinant_over_a_lying_shape_is_numpys_reading(mp, monkeypatch):
    # The mean of the diagonal is numpy's own, which reads the attribute.
    real = mp._to_dense
    monkeypatch.setattr(mp, "_to_dense", lambda Q: lying(real(Q), (4000, 4000)))
    assert np.isfinite(mp.sparse_det_bym(path_laplacian(4)))


def test_the_node_count_of_the_prior_comes_from_the_matrix_itself(mp, monkeypatch, graphs):
    monkeypatch.setenv("QUORVAL_NUM_THREADS", "1")
    W = graphs.path(5)
    expected = mp.mixprior_phi(graph=W.copy(), alpha=0.1, return_as_table=True)
    real = mp.mixprior_Q
    monkeypatch.setattr(mp, "mixprior_Q", lambda M: lying(real(M), (50, 50)))
    got = mp.mixprior_phi(graph=W.copy(), alpha=0.1, return_as_table=True)
    np.testing.assert_array_equal(got["logprior"], expected["logprior"])


# ---------------------------------------------------------------- replaced names

class NumpyWith:
    """numpy with some of its functions replaced."""

    def __init__(self, **replaced):
        self.__dict__.update(replaced)

    def __getattr__(self, name):
        return getattr(np, name)


BLOCK = {"adjust_for_con_comp": False}


@pytest.mark.parametrize("replaced, call, kwargs, error, message", [
    ({"empty": lambda shape, dtype=None: np.empty(1)}, "varnorm_bym_internal", BLOCK, TypeError,
     "np.empty did not give an array of the asked shape"),
    ({"empty": lambda shape, dtype=None: np.empty((1, 1))}, "varnorm_bym_internal", {}, TypeError,
     "np.empty did not give an array of the asked shape"),
    ({"empty": lambda shape, dtype=None: np.empty(shape, dtype=np.float32)}, "varnorm_bym_internal", BLOCK,
     TypeError, "np.empty did not give a native float64 array"),
    ({"empty": lambda shape, dtype=None: np.empty(shape)}, "bym_constr_internal", {}, TypeError,
     "np.empty did not give a native int64 array"),
    ({"asarray": lambda Q, dtype=None: [[1.0, -1.0], [-1.0, 1.0]]}, "bym_constr_internal", {}, AttributeError,
     "'list' object has no attribute 'shape'"),
    ({"asarray": lambda Q, dtype=None: [[1.0, -1.0], [-1.0, 1.0]]}, "varnorm_bym_internal", {}, AttributeError,
     "'list' object has no attribute 'shape'"),
])
def test_a_replaced_numpy_that_answers_wrongly_is_refused(mp, monkeypatch, replaced, call, kwargs, error, message):
    monkeypatch.setattr(mp, "np", NumpyWith(**replaced))
    with pytest.raises(error) as info:
        getattr(mp, call)(path_laplacian(3), **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize("made", [
    lambda Q, dtype=None: lying(np.asarray(Q, dtype=float), (900, 900)),
    lambda Q, dtype=None: np.asfortranarray(Q, dtype=float),
    lambda Q, dtype=None: np.asarray(Q, dtype=float)[::-1, ::-1][::-1, ::-1],
])
def test_a_replaced_numpy_copy_of_another_layout_gives_the_same_block_scaling(mp, monkeypatch, made):
    Q = path_laplacian(4)
    Q[1, 1] = -1.0
    expected = mp.varnorm_bym_internal(Q, adjust_for_con_comp=False)
    monkeypatch.setattr(mp, "np", NumpyWith(array=made))
    assert_same_result(mp.varnorm_bym_internal(Q, adjust_for_con_comp=False), expected)


@pytest.mark.parametrize("answer, error", [
    ({"Q": np.ones((3, 3)), "var": np.ones(2)}, ValueError),
    ({"Q": np.ones((2, 2)), "var": np.ones(5)}, ValueError),
    ({"Q": np.ones(4), "var": np.ones(2)}, ValueError),
    ({"Q": np.ones((2, 2))}, KeyError),
    (None, TypeError),
])
def test_a_replaced_scaling_of_the_wrong_size_or_kind(mp, monkeypatch, answer, error):
    monkeypatch.setattr(mp, "varnorm_internal", lambda Q, constr, eps: answer)
    Q = np.diag([1.0, -1.0, 1.0])
    with pytest.raises(error):
        mp.varnorm_bym_internal(Q, adjust_for_con_comp=False)


@pytest.mark.parametrize("basis, error", [
    (np.ones((3, 2)), ValueError),
    ([[1.0], [0.0]], AttributeError),
    (np.ones((2, 2, 2)), ValueError),
])
def test_a_replaced_null_space_of_the_wrong_size_or_kind(mp, monkeypatch, basis, error):
    monkeypatch.setattr(mp, "_nullspace", lambda A: basis)
    with pytest.raises(error):
        mp.sparse_det_bym(path_laplacian(4))


class WrongFactor:
    """A scipy.linalg whose cho_factor answers with a factor of another size."""
    LinAlgError = np.linalg.LinAlgError

    @staticmethod
    def cho_factor(R, lower=False):
        return np.eye(R.shape[0] + 3) * 2.0, lower


@pytest.mark.needs("scipy")
def test_a_replaced_factorisation_of_another_size_is_read_through_numpy(mp, monkeypatch):
    monkeypatch.setattr(mp, "la", WrongFactor)
    assert mp.sparse_det_bym(path_laplacian(4)) == pytest.approx(2.0 * 6 * np.log(2.0))


@pytest.mark.parametrize("workers, error", [("two", TypeError), (None, TypeError)])
def test_a_replaced_worker_count_of_the_wrong_kind(mp, monkeypatch, workers, error):
    monkeypatch.setattr(mp, "_get_num_threads", lambda: workers)
    with pytest.raises(error):
        mp.mixprior_phi(graph=np.eye(4, k=1) + np.eye(4, k=-1), alpha=0.1)


def test_a_replaced_worker_count_that_is_not_an_int(mp, monkeypatch, graphs):
    W = graphs.path(5)
    expected = mp.mixprior_phi(graph=W.copy(), alpha=0.1, return_as_table=True)
    for workers in (2.5, True + 1, np.int64(3), 10 ** 30):
        monkeypatch.setattr(mp, "_get_num_threads", lambda: workers)
        got = mp.mixprior_phi(graph=W.copy(), alpha=0.1, return_as_table=True)
        # To rounding: another worker count shares BLAS out otherwise.
        np.testing.assert_allclose(got["logprior"], expected["logprior"], rtol=1e-12, atol=0)


# ---------------------------------------------------------------- copies held

def test_the_laplacian_is_not_held_through_the_grid(mp, monkeypatch, graphs):
    monkeypatch.setenv("QUORVAL_NUM_THREADS", "1")
    made, alive = [], []
    real_laplacian, real_det = mp.mixprior_Q, mp.sparse_det_bym

    def laplacian(graph):
        L = real_laplacian(graph)
        made.append(weakref.ref(L))
        return L

    def det(M, **kwargs):
        alive.append(made[0]() is not None)
        return real_det(M, **kwargs)

    monkeypatch.setattr(mp, "mixprior_Q", laplacian)
    monkeypatch.setattr(mp, "sparse_det_bym", det)
    mp.mixprior_phi(graph=graphs.path(5), alpha=0.1)
    assert len(alive) == 53 and not any(alive)


@pytest.mark.needs("scipy")
def test_a_converted_copy_is_not_held_through_the_factorisation(mp, monkeypatch):
    made, alive = [], []
    real_dense = mp._to_dense

    def to_dense(Q):
        dense = real_dense(Q)
        made.append(weakref.ref(dense))
        return dense

    def cho_factor(R, lower=False):
        alive.append(made[0]() is not None)
        return scipy.linalg.cho_factor(R, lower=lower)

    monkeypatch.setattr(mp, "_to_dense", to_dense)
    monkeypatch.setattr(mp, "la", types.SimpleNamespace(cho_factor=cho_factor, LinAlgError=scipy.linalg.LinAlgError))
    Q = [[1, -1, 0], [-1, 2, -1], [0, -1, 1]]
    assert mp.sparse_det_bym(Q) == pytest.approx(math.log((1 + 4 / 3 * EPS) * (3 + 4 / 3 * EPS)), rel=1e-13)
    assert alive == [False]

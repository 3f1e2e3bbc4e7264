"""Loading quorval.mixprior, its function declarations, and the small helpers:
worker count, dense conversion, logit and logistic, the graph Laplacian."""
import concurrent.futures
import math
import types
import typing

import pytest

np = pytest.importorskip("numpy")
try:
    import scipy.interpolate
    import scipy.linalg
    import scipy.sparse
except ImportError:  # the cases that use it are marked needs("scipy")
    scipy = None

from quorval import varnorm

EPS = 1.4901161193847656e-08
DET_EPS = 1.4901161193847657e-10
FUNCTIONS = ["_get_num_threads", "_to_dense", "_connected_components_from_Q", "_nullspace", "_logit", "_expit",
             "bym_constr_internal", "sparse_det_bym", "varnorm_bym_internal", "varnorm_bym", "mixprior_Q",
             "mixprior_phi", "pc_rw2diid_phi"]


@pytest.mark.needs("scipy")
def test_namespace_in_load_order(mp):
    names = [k for k in vars(mp) if not (k.startswith("__") and k.endswith("__"))]
    assert names == ["math", "os", "ThreadPoolExecutor", "Dict", "List", "Optional", "Tuple", "Union", "np",
                     "varnorm_internal", "UnivariateSpline", "la", "HAVE_SCIPY", *FUNCTIONS]
    assert mp.ThreadPoolExecutor is concurrent.futures.ThreadPoolExecutor
    assert mp.np is np and mp.math is math and mp.os.sep == "/"
    assert mp.varnorm_internal is varnorm.varnorm_internal
    assert mp.UnivariateSpline is scipy.interpolate.UnivariateSpline and mp.la is scipy.linalg
    assert mp.HAVE_SCIPY is True
    assert (mp.Dict, mp.List, mp.Optional, mp.Tuple, mp.Union) == (
        typing.Dict, typing.List, typing.Optional, typing.Tuple, typing.Union)
    assert not hasattr(mp, "__all__") and mp.__doc__ is None


ND = "np.ndarray"


@pytest.mark.parametrize("name, annotations, defaults, documented", [
    ("_get_num_threads", {"return": "int"}, None, True),
    ("_to_dense", {"Q": ND, "return": ND}, None, False),
    ("_connected_components_from_Q", {"Q": ND, "return": "List[np.ndarray]"}, None, False),
    ("_nullspace", {"A": ND, "rtol": "float", "return": ND}, (1e-12,), False),
    ("_logit", {"p": ND, "return": ND}, None, False),
    ("_expit", {"t": ND, "return": ND}, None, False),
    ("bym_constr_internal", {"Q": ND, "adjust_for_con_comp": "bool", "return": "Dict[str, object]"}, (True,), True),
    ("sparse_det_bym", {"Q": ND, "rankdef": "Optional[int]", "adjust_for_con_comp": "bool", "log": "bool",
                        "constr": "Optional[Dict[str, np.ndarray]]", "eps": "float", "return": "float"},
     (None, True, True, None, DET_EPS), True),
    ("varnorm_bym_internal", {"Q": ND, "eps": "float", "adjust_for_con_comp": "bool", "return": "Dict[str, object]"},
     (EPS, True), True),
    ("varnorm_bym", {"Q": ND, "eps": "float", "adjust_for_con_comp": "bool", "return": ND}, (EPS, True), False),
    ("mixprior_Q", {"graph": ND, "return": ND}, None, True),
    ("pc_rw2diid_phi", {"size": "Union[int, Tuple[int, int]]", "alpha": "float", "u": "float",
                        "lambda_": "Optional[float]", "return_as_table": "bool", "debug": "bool"},
     (0.5, None, False, False), True),
])
def test_function_declarations(mp, name, annotations, defaults, documented):
    f = getattr(mp, name)
    assert (f.__name__, f.__qualname__, f.__module__) == (name, name, "quorval.mixprior")
    assert f.__annotations__ == annotations
    assert f.__defaults__ == defaults and f.__kwdefaults__ is None
    assert (f.__doc__ is not None) == documented


def test_mixprior_phi_is_keyword_only(mp):
    f = mp.mixprior_phi
    assert f.__defaults__ is None
    assert list(f.__kwdefaults__.items()) == [
        ("graph", None), ("Q", None), ("eigenvalues", None), ("marginal_variances", None), ("rankdef", None),
        ("u", 0.5), ("lambda_", None), ("varnorm", True), ("return_as_table", False), ("adjust_for_con_comp", True),
        ("eps", EPS), ("debug", False)]
    assert f.__annotations__ == {
        "graph": "Optional[np.ndarray]", "Q": "Optional[np.ndarray]", "eigenvalues": "Optional[np.ndarray]",
        "marginal_variances": "Optional[Union[np.ndarray, float]]", "rankdef": "Optional[int]", "alpha": "float",
        "u": "float", "lambda_": "Optional[float]", "varnorm": "bool", "return_as_table": "bool",
        "adjust_for_con_comp": "bool", "eps": "float", "debug": "bool"}
    assert f.__doc__.startswith("PC prior of the BYM mixing parameter phi") and "\nReturns:\n" in f.__doc__


def test_docstrings_that_are_fixed(mp):
    assert mp._get_num_threads.__doc__ == "Get number of threads to use for parallel computation."
    doc = mp.varnorm_bym_internal.__doc__
    assert doc.startswith("\n    ") and doc.endswith("\n    ") and len(doc.strip().splitlines()) == 2
    assert "R-VESK" in doc and "varnorm_internal" in doc and "sum-to-zero" in doc
    assert "log |U^T (Q + eps" in mp.sparse_det_bym.__doc__
    assert "D - A" in mp.mixprior_Q.__doc__
    assert "FFT" in mp.pc_rw2diid_phi.__doc__ and "R-VESK" in mp.bym_constr_internal.__doc__


def test_eps_defaults_are_the_square_root_of_machine_epsilon(mp):
    assert EPS == math.sqrt(np.finfo(float).eps) == 2.0 ** -26
    assert DET_EPS == 0.01 * EPS
    assert mp.varnorm_bym.__defaults__[0] is not mp.varnorm_bym_internal.__defaults__[0]


# ---------------------------------------------------------------- loading

PROBE = """
import sys
{setup}
import quorval.mixprior as mp
names = [k for k in vars(mp) if not k.startswith('__')]
print(names[names.index('varnorm_internal') + 1:names.index('_get_num_threads')])
print(mp.HAVE_SCIPY, mp.UnivariateSpline, mp.la)
prior = mp.mixprior_phi(eigenvalues=[4.0, 2.0, 1.0, 0.0], marginal_variances=1.5, rankdef=1, alpha=0.1)
print(type(prior(0.5)).__name__)
"""


@pytest.mark.parametrize("setup, names", [
    ("sys.modules['scipy'] = None", "['HAVE_SCIPY', 'UnivariateSpline', 'la']"),
    ("sys.modules['scipy.interpolate'] = None", "['HAVE_SCIPY', 'UnivariateSpline', 'la']"),
    # The spline imports, then scipy.linalg fails: both names end up None.
    pytest.param("import scipy.interpolate\nsys.modules['scipy.linalg'] = None",
                 "['UnivariateSpline', 'HAVE_SCIPY', 'la']", marks=pytest.mark.needs("scipy")),
    ("class F:\n    def find_spec(self, name, path=None, target=None):\n"
     "        if name.startswith('scipy'): raise RuntimeError('broken build')\n"
     "sys.meta_path.insert(0, F())", "['HAVE_SCIPY', 'UnivariateSpline', 'la']"),
])
def test_loads_without_scipy_and_falls_back_to_linear_interpolation(fresh, setup, names):
    # Without scipy the callable prior interpolates linearly: a numpy scalar
    # for a scalar phi, not a 0-d array.
    assert fresh(PROBE.format(setup=setup)) == [names, "False None None", "float64"]


FAILING_LOAD = """
import sys, types
{setup}
try:
    import quorval.mixprior
except BaseException as e:
    print(type(e).__name__, e)
print('quorval.mixprior' in sys.modules)
"""


@pytest.mark.parametrize("setup, error", [
    ("sys.modules['numpy'] = None", "ModuleNotFoundError import of numpy halted; None in sys.modules"),
    ("sys.modules['quorval.varnorm'] = None",
     "ModuleNotFoundError import of quorval.varnorm halted; None in sys.modules"),
    ("sys.modules['quorval.varnorm'] = types.ModuleType('quorval.varnorm')",
     "ImportError cannot import name 'varnorm_internal' from 'quorval.varnorm' (unknown location)"),
    # (A run without scipy has put None in its place, which the import
    # would take before it asks the finder.)
    ("class F:\n    def find_spec(self, name, path=None, target=None):\n"
     "        if name == 'scipy': raise KeyboardInterrupt\nsys.meta_path.insert(0, F())\n"
     "sys.modules.pop('scipy', None)", "KeyboardInterrupt "),
])
def test_a_failing_import_aborts_the_load(fresh, setup, error):
    assert fresh(FAILING_LOAD.format(setup=setup)) == [error, "False"]


def test_a_missing_varnorm_name_is_the_hosts_import_error(fresh):
    out = fresh("""
        import sys, types
        fake = types.ModuleType('quorval.varnorm')
        fake.__file__ = '/elsewhere/varnorm.py'
        sys.modules['quorval.varnorm'] = fake
        try:
            import quorval.mixprior
        except ImportError as e:
            print(e.name, e.path)
    """)
    assert out == ["quorval.varnorm /elsewhere/varnorm.py"]


# ---------------------------------------------------------------- worker count

@pytest.mark.parametrize("environ, cpus, expected", [
    ({"QUORVAL_NUM_THREADS": "3", "OMP_NUM_THREADS": "16"}, 4, 3),
    ({"OMP_NUM_THREADS": "16"}, 4, 16),
    # An empty variable counts as unset.
    ({"QUORVAL_NUM_THREADS": "", "OMP_NUM_THREADS": "16"}, 4, 16),
    ({"QUORVAL_NUM_THREADS": "", "OMP_NUM_THREADS": ""}, 6, 6),
    ({"OMP_NUM_THREADS": ""}, 32, 8),
    # The cap of 8 is the CPU count's alone.
    ({"QUORVAL_NUM_THREADS": "64"}, 4, 64),
    ({"QUORVAL_NUM_THREADS": "40"}, 32, 40),
    ({"OMP_NUM_THREADS": "40"}, 32, 40),
    ({"QUORVAL_NUM_THREADS": "0"}, 4, 1),
    ({"QUORVAL_NUM_THREADS": "-4"}, 4, 1),
    ({"OMP_NUM_THREADS": "0"}, 4, 1),
    ({"OMP_NUM_THREADS": "-2"}, 4, 1),
    ({"QUORVAL_NUM_THREADS": " 5 "}, 4, 5),
    ({"QUORVAL_NUM_THREADS": "1_0"}, 4, 10),
    ({"QUORVAL_NUM_THREADS": "+6"}, 4, 6),
    # Not a whole number: the CPU count decides, OMP_NUM_THREADS is not read.
    ({"QUORVAL_NUM_THREADS": "2.5", "OMP_NUM_THREADS": "3"}, 4, 4),
    ({"QUORVAL_NUM_THREADS": "2.5", "OMP_NUM_THREADS": "3"}, 32, 8),
    ({"QUORVAL_NUM_THREADS": "  ", "OMP_NUM_THREADS": "3"}, 4, 4),
    ({"OMP_NUM_THREADS": "many"}, 6, 6),
    ({"OMP_NUM_THREADS": "many"}, 32, 8),
    ({}, 4, 4), ({}, 32, 8), ({}, 1, 1), ({}, None, 1), ({}, 0, 1),
])
def test_worker_count(mp, monkeypatch, environ, cpus, expected):
    monkeypatch.setattr(mp, "os", types.SimpleNamespace(environ=environ, cpu_count=lambda: cpus))
    assert mp._get_num_threads() == expected


def test_worker_count_is_one_when_the_cpu_count_fails(mp, monkeypatch):
    def broken():
        raise OSError("no /proc")

    monkeypatch.setattr(mp, "os", types.SimpleNamespace(environ={}, cpu_count=broken))
    assert mp._get_num_threads() == 1


def test_worker_count_reads_the_real_environment_at_each_call(mp, monkeypatch):
    monkeypatch.setenv("QUORVAL_NUM_THREADS", "7")
    assert mp._get_num_threads() == 7
    monkeypatch.setenv("QUORVAL_NUM_THREADS", "2")
    assert mp._get_num_threads() == 2


# ---------------------------------------------------------------- element-wise helpers

def test_to_dense_shares_a_float64_array_and_converts_the_rest(mp):
    a = np.eye(3)
    assert mp._to_dense(a) is a
    b = mp._to_dense([[1, 2], [3, 4]])
    assert b.dtype == np.float64 and b.tolist() == [[1.0, 2.0], [3.0, 4.0]]
    c = np.arange(4, dtype=np.float32).reshape(2, 2)
    assert mp._to_dense(c).dtype == np.float64


@pytest.mark.needs("scipy")
def test_to_dense_accepts_no_sparse_matrix(mp, raised):
    S = scipy.sparse.coo_matrix(np.eye(2))
    numpys = raised(lambda: np.asarray(S, dtype=float))
    for call in (mp._to_dense, mp.mixprior_Q, mp.bym_constr_internal, mp.sparse_det_bym, mp.varnorm_bym):
        assert raised(lambda: call(S)) == numpys


@pytest.mark.parametrize("p, expected", [(0.5, 0.0), (0.0, -np.inf), (1.0, np.inf), (2.0, np.nan),
                                         (0.25, math.log(1 / 3))])
def test_logit(mp, p, expected):
    with np.errstate(divide="ignore", invalid="ignore"):
        got = mp._logit(p)
    assert isinstance(got, np.float64)
    np.testing.assert_allclose(got, expected, rtol=1e-15)


def test_logit_and_expit_are_inverse_on_arrays(mp):
    t = np.linspace(-15, 15, 61)
    np.testing.assert_allclose(mp._logit(mp._expit(t)), t, rtol=1e-8, atol=1e-12)
    assert mp._expit(0.0) == 0.5
    with np.errstate(over="ignore"):
        assert mp._expit(-800.0) == 0.0


@pytest.mark.parametrize("name", ["_logit", "_expit"])
def test_element_wise_helpers_refuse_a_plain_list(mp, name):
    with pytest.raises(TypeError) as info:
        getattr(mp, name)([0.5])
    assert str(info.value) == "bad operand type for unary -: 'list'"


# ---------------------------------------------------------------- Laplacian

@pytest.mark.parametrize("graph, expected", [
    ([[0, 1, 0], [1, 0, 1], [0, 1, 0]], [[1, -1, 0], [-1, 2, -1], [0, -1, 1]]),
    ([[0, 2], [2, 0]], [[2, -2], [-2, 2]]),
    ([[0, 1], [0, 0]], [[1, -1], [0, 0]]),
    ([[5, 1.5], [1.5, -3]], [[1.5, -1.5], [-1.5, 1.5]]),
    ([[0, -1, 0.5], [-1, 0, 0], [0.5, 0, 0]], [[-0.5, 1, -0.5], [1, -1, 0], [-0.5, 0, 0.5]]),
    (np.zeros((0, 0)), np.zeros((0, 0))),
])
def test_laplacian(mp, graph, expected):
    got = mp.mixprior_Q(graph)
    assert got.dtype == np.float64
    np.testing.assert_array_equal(got, np.asarray(expected, dtype=float))


def test_laplacian_zeroes_the_diagonal_of_a_float64_argument_only(mp, graphs):
    W = graphs.lattice(5, 7) * np.linspace(0.5, 2.0, 35)
    W = W + W.T + np.diag(np.arange(35.0))
    plain = W.copy()
    np.fill_diagonal(plain, 0.0)
    expected = np.diag(plain.sum(axis=1)) - plain
    ints = [[3, 1], [1, 4]]
    np.testing.assert_array_equal(mp.mixprior_Q(W), expected)
    np.testing.assert_array_equal(W, plain)
    mp.mixprior_Q(ints)
    assert ints == [[3, 1], [1, 4]]
    arr = np.array(ints)
    mp.mixprior_Q(arr)
    assert arr.tolist() == [[3, 1], [1, 4]]


def test_laplacian_of_other_layouts_and_shapes_follows_numpy(mp, raised):
    W = np.arange(16.0).reshape(4, 4)
    view = W.T  # not C-ordered: written through as well
    expected = np.diag(np.where(np.eye(4), 0, W.T).sum(axis=1)) - np.where(np.eye(4), 0, W.T)
    np.testing.assert_array_equal(mp.mixprior_Q(view), expected)
    assert np.all(np.diag(W) == 0)
    assert raised(lambda: mp.mixprior_Q(np.ones((2, 3)))) == raised(lambda: np.diag(np.ones(2)) - np.ones((2, 3)))
    assert raised(lambda: mp.mixprior_Q(np.ones(3))) == (ValueError, "array must be at least 2-d")
    frozen = np.ones((2, 2))
    frozen.flags.writeable = False
    assert raised(lambda: mp.mixprior_Q(frozen)) == raised(lambda: np.fill_diagonal(frozen, 0.0))


@pytest.mark.parametrize("big, warning", [(np.inf, "invalid value encountered in reduce"),
                                          (1e308, "overflow encountered in reduce")])
def test_laplacian_warns_as_numpy_does(mp, big, warning):
    W = np.array([[0.0, big, -big], [big, 0.0, 1.0], [-big, 1.0, 0.0]])
    if big == 1e308:
        W = np.abs(W)
    with np.errstate(all="ignore"):
        expected = np.diag(W.sum(axis=1)) - W
    with pytest.warns(RuntimeWarning, match=warning):
        got = mp.mixprior_Q(W)
    np.testing.assert_array_equal(got, expected)

"""Loading quorval.varnorm: its namespace, the optional scipy, the function
declarations and the entry checks."""
import math
import typing

import pytest

from tests.conftest import SUBCLASS_NOTE

np = pytest.importorskip("numpy")
try:
    import scipy.linalg
    import scipy.sparse
except ImportError:  # the cases that use it are marked needs("scipy")
    scipy = None

from quorval import varnorm as vn

EPS = 1.4901161193847656e-08
HELPERS = ["_to_dense", "_connected_components_from_Q", "_nullspace", "_rowwise_diag_of_USUt"]


@pytest.fixture
def output(run_python):
    """output(code): the standard output of source text run in a fresh
    interpreter (with the suite's timeout), which must end without error."""
    def run(code):
        done = run_python(code)
        assert done.returncode == 0, done.stderr
        return done.stdout.strip()
    return run


@pytest.mark.needs("scipy")
def test_namespace_in_load_order():
    names = [k for k in vars(vn) if not (k.startswith("__") and k.endswith("__"))]
    assert names == ["math", "Dict", "List", "Optional", "Tuple", "Union", "np", "sp", "la", "HAVE_SCIPY",
                     *HELPERS, "varnorm_internal", "varnorm"]
    assert vn.math is math and vn.np is np and vn.sp is scipy.sparse and vn.la is scipy.linalg
    assert (vn.Dict, vn.List, vn.Optional, vn.Tuple, vn.Union) == (
        typing.Dict, typing.List, typing.Optional, typing.Tuple, typing.Union)
    assert vn.HAVE_SCIPY is True
    assert not hasattr(vn, "__all__")
    assert vn.__doc__ is None


@pytest.mark.parametrize("name, returns", [
    ("varnorm_internal", "Dict[str, object]"),
    ("varnorm", "Union[np.ndarray, 'sp.spmatrix']"),
])
def test_public_function_attributes(name, returns):
    f = getattr(vn, name)
    assert (f.__name__, f.__qualname__, f.__module__) == (name, name, "quorval.varnorm")
    assert f.__annotations__ == {"Q": "Union[np.ndarray, 'sp.spmatrix']", "constr": "Optional[Dict[str, np.ndarray]]",
                                 "eps": "float", "return": returns}
    assert f.__defaults__ == (None, EPS)
    assert f.__defaults__[1] == math.sqrt(np.finfo(float).eps)
    assert f.__kwdefaults__ is None
    assert "R-VESK" in f.__doc__ and "geometric mean" in f.__doc__


def test_each_function_keeps_its_own_default():
    assert vn.varnorm.__defaults__[1] is not vn.varnorm_internal.__defaults__[1]


# ---------------------------------------------------------------- optional scipy

PROBE = """
import sys
{setup}
import quorval.varnorm as vn
names = [k for k in vars(vn) if not k.startswith('__')]
print(names[names.index('np') + 1:names.index('_to_dense')], vn.sp, vn.la)
import numpy as np
print(vn.varnorm_internal([[2.0, -1.0], [-1.0, 2.0]])['var'].round(12).tolist())
"""


@pytest.mark.parametrize("setup, names", [
    ("sys.modules['scipy'] = None", "['HAVE_SCIPY', 'sp', 'la']"),
    ("sys.modules['scipy.sparse'] = None", "['HAVE_SCIPY', 'sp', 'la']"),
    # The second import fails after the first bound sp: both end up None.
    pytest.param("import scipy.sparse\nsys.modules['scipy.linalg'] = None", "['sp', 'HAVE_SCIPY', 'la']",
                 marks=pytest.mark.needs("scipy")),
    ("class F:\n    def find_spec(self, name, path=None, target=None):\n"
     "        if name.startswith('scipy'): raise RuntimeError('broken build')\n"
     "sys.meta_path.insert(0, F())", "['HAVE_SCIPY', 'sp', 'la']"),
])
def test_scipy_absent_or_broken_loads_without_it(output, setup, names):
    assert output(PROBE.format(setup=setup)).splitlines() == [f"{names} None None", "[1.0, 1.0]"]


def test_an_interrupt_while_probing_scipy_aborts_the_load(output):
    # A run without scipy has put None in its place (tests/without), which
    # the import would take before it asks the finder.
    code = ("import sys\nclass F:\n    def find_spec(self, name, path=None, target=None):\n"
            "        if name == 'scipy': raise KeyboardInterrupt\nsys.meta_path.insert(0, F())\n"
            "sys.modules.pop('scipy', None)\n"
            "try:\n    import quorval.varnorm\nexcept BaseException as e:\n    print(type(e).__name__)\n"
            "print('quorval.varnorm' in sys.modules)")
    assert output(code).splitlines() == ["KeyboardInterrupt", "False"]


def test_numpy_is_required(output):
    code = ("import sys\nsys.modules['numpy'] = None\ntry:\n    import quorval.varnorm\n"
            "except ImportError as e:\n    print(type(e).__name__, e)")
    assert output(code) == "ModuleNotFoundError import of numpy halted; None in sys.modules"


# ---------------------------------------------------------------- entry checks

class Constraints(dict):
    pass


@pytest.mark.parametrize("name", ["varnorm_internal", "varnorm"])
@pytest.mark.parametrize("kwargs, message", [
    ({"eps": None}, "Argument 'eps' has incorrect type (expected float, got NoneType)"),
    ({"eps": "1e-8"}, "Argument 'eps' has incorrect type (expected float, got str)"),
    ({"constr": [[1.0, 1.0]]}, "Argument 'constr' has incorrect type (expected dict, got list)"),
    ({"constr": Constraints(A=[[1.0, 1.0]])},
     "Argument 'constr' has incorrect type (expected dict, got Constraints)" + SUBCLASS_NOTE),
    # eps is checked first, and both before Q is looked at.
    ({"eps": "x", "constr": []}, "Argument 'eps' has incorrect type (expected float, got str)"),
])
def test_argument_types_are_checked_on_entry(name, kwargs, message):
    with pytest.raises(TypeError) as info:
        getattr(vn, name)(object(), **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize("eps", [1, True, np.float32(1.0), np.int64(1)])
def test_eps_converts_numbers_to_float(eps):
    Q = np.array([[2.0, -1.0], [-1.0, 2.0]])
    want = vn.varnorm_internal(Q, eps=1.0)
    got = vn.varnorm_internal(Q, eps=eps)
    np.testing.assert_array_equal(got["Q"], want["Q"])
    np.testing.assert_array_equal(got["var"], want["var"])


@pytest.mark.parametrize("Q, shape", [
    (np.ones((2, 3)), "(2, 3)"), (np.ones((3, 2)), "(3, 2)"), (np.ones(4), "(4,)"), (np.array(1.0), "()"),
    (np.ones((2, 2, 2)), "(2, 2, 2)"), ([[1.0, 0.0, 0.0]], "(1, 3)"),
    pytest.param(scipy and scipy.sparse.csr_array(np.ones((2, 3))), "(2, 3)", marks=pytest.mark.needs("scipy")),
    pytest.param(scipy and scipy.sparse.coo_matrix(np.eye(3)[:2]), "(2, 3)", marks=pytest.mark.needs("scipy")),
])
@pytest.mark.parametrize("name", ["varnorm_internal", "varnorm"])
def test_a_matrix_that_is_not_square_is_refused(Q, shape, name):
    with pytest.raises(ValueError) as info:
        getattr(vn, name)(Q)
    assert str(info.value) == f"Q must be a square matrix; got shape {shape}"


def test_varnorm_calls_varnorm_internal_through_the_module(monkeypatch):
    calls = []

    def fake(*args, **kwargs):
        calls.append((args, kwargs))
        return {"Q": "scaled", "var": None}

    monkeypatch.setattr(vn, "varnorm_internal", fake)
    Q, constr = object(), {"A": None}
    assert vn.varnorm(Q, constr, 2) == "scaled"
    assert calls == [((), {"Q": Q, "constr": constr, "eps": 2.0})]
    assert type(calls[0][1]["eps"]) is float

"""Loading quorval._safety: namespace, export list, SafetyError, the
functions' attributes, the kwargs parameter they share, and loading with
optional libraries missing."""

import collections
import inspect
import math
import typing

import pytest

import quorval._safety
import quorval.surv

from tests._safety.conftest import GATE_PREFIX
from tests.conftest import SUBCLASS_NOTE

EXPORTED = [
    "SafetyError",
    "capture_user_call",
    "enforce_allowed_family",
    "enforce_gaussian_hyperstructure",
    "enforce_gamma_hyperstructure",
    "enforce_gamma_support",
    "enforce_logistic_hyperstructure",
    "enforce_sn_hyperstructure",
    "enforce_beta_hyperstructure",
    "enforce_t_hyperstructure",
    "enforce_scale_usage",
    "enforce_compute_section",
    "enforce_exposure_usage",
    "enforce_control_structure",
    "enforce_random_structure",
    "enforce_poisson_exposure",
    "enforce_nbinomial_exposure",
    "enforce_binomial_trials",
    "enforce_binomial_family_variant",
    "enforce_beta_support",
    "enforce_survival_response",
    "enforce_untested_arguments",
    "enforce_poisson_support",
    "enforce_nbinomial_support",
    "enforce_binomial_support",
    "enforce_exponential_support",
    "enforce_lognormal_support",
    "enforce_weibull_support",
    "enforce_loglogistic_support",
    "enforce_gaussian_support",
    "enforce_logistic_support",
    "enforce_t_support",
    "enforce_sn_support",
    "enforce_offset_values",
    "enforce_weights_values",
]

DEFAULT_ALLOWED = (
    "gaussian", "poisson", "binomial", "xbinomial", "gamma", "nbinomial", "nbinomial2",
    "beta", "betabinomial", "exponential", "exponentialsurv", "gammasurv", "lognormal",
    "lognormalsurv", "logistic", "loglogistic", "loglogisticsurv", "sn", "t", "weibull",
    "weibullsurv",
)

CAPTURE_DOC = (
    "Snapshot the raw arguments supplied by the user.\n"
    "\n"
    "    Parameters\n"
    "    ----------\n"
    "    args\n"
    "        Positional arguments as received by the public entry point.\n"
    "    kwargs\n"
    "        Keyword arguments as received by the public entry point.\n"
    "\n"
    "    Returns\n"
    "    -------\n"
    "    dict\n"
    "        A shallow copy of the keyword arguments for downstream use.\n"
    "\n"
    "    Notes\n"
    "    -----\n"
    "    This helper exists so that we can enforce feature allow-lists before\n"
    "    the main solver pipeline runs.  For now it performs a defensive copy\n"
    "    of the inputs; future revisions can add validation without changing\n"
    "    the call sites.\n"
    "    "
)

LINK_DOC = (
    "Normalize a link value to a lowercase string.\n"
    "\n"
    "    Handles both formats:\n"
    "    - String format: 'neglog' -> 'neglog'\n"
    "    - Dict format: {'model': 'neglog'} -> 'neglog'\n"
    "    "
)

KW = "Dict[str, Any]"
FAM = "Iterable[str] | None"


@pytest.mark.needs("numpy", "scipy")
def test_module_namespace(safety):
    assert safety.__name__ == "quorval._safety"
    assert safety.__doc__ == "Safety gate helpers for quorval public entry points."
    assert safety.math is math
    for name in ("Any", "Dict", "Iterable", "List", "Optional", "Tuple"):
        assert getattr(safety, name) is getattr(typing, name)
    assert safety.is_vesk_surv is quorval.surv.is_vesk_surv
    import numpy
    import scipy.sparse

    assert safety.np is numpy
    assert safety.sp is scipy.sparse
    assert safety._HAVE_SCIPY is True
    # The allow-list is reachable only through the keyword default.
    assert not hasattr(safety, "_DEFAULT_ALLOWED_FAMILIES")


def test_export_list(safety):
    assert safety.__all__ == EXPORTED
    assert type(safety.__all__) is list
    # Defined and called by the gate, but deliberately not exported.
    assert callable(safety.enforce_loglogistic_hyperstructure)
    assert "enforce_loglogistic_hyperstructure" not in safety.__all__


def test_safety_error_class(safety):
    err = safety.SafetyError
    assert err.__bases__ == (RuntimeError,)
    assert err.__module__ == "quorval._safety"
    assert err.__qualname__ == "SafetyError"
    assert err.__name__ == "SafetyError"
    assert err.__doc__ == "Raised when user input violates the temporary safety restrictions."
    e = err(GATE_PREFIX + "x")
    assert str(e) == GATE_PREFIX + "x"
    assert e.args == (GATE_PREFIX + "x",)


@pytest.mark.parametrize(
    "name, doc, defaults, kwdefaults, annotations",
    [
        (
            "capture_user_call", CAPTURE_DOC, None, None,
            {"args": "Tuple[Any, ...]", "kwargs": KW, "return": KW},
        ),
        (
            "enforce_allowed_family",
            "Ensure the caller supplied an explicit family drawn from the allow-list.",
            None, {"allowed": DEFAULT_ALLOWED},
            {"kwargs": KW, "allowed": "Iterable[str]", "return": "Tuple[str, ...]"},
        ),
        (
            "_normalize_family_spec", None, None, None,
            {"family": "Any", "return": "Iterable[str]"},
        ),
        (
            "_normalize_link_value", LINK_DOC, None, None,
            {"link_val": "Any", "return": "str | None"},
        ),
        (
            "_is_truthy", "Best-effort coercion of user-supplied flags to booleans.", None, None,
            {"value": "Any", "return": "bool"},
        ),
        (
            "enforce_control_structure",
            "Allow only ``family`` and ``predictor`` keys in control, and constrain predictor.",
            ((),), None,
            {"kwargs": KW, "families": "Tuple[str, ...]", "return": "None"},
        ),
        ("enforce_compute_section", None, None, None, {"kwargs": KW, "return": "None"}),
        ("enforce_random_structure", None, None, None, {"kwargs": KW, "return": "None"}),
        (
            "enforce_gaussian_hyperstructure", None, None, {"families": None},
            {"kwargs": KW, "families": FAM, "return": "None"},
        ),
        (
            "enforce_binomial_family_variant", None, None, {"families": None},
            {"kwargs": KW, "families": FAM, "return": "None"},
        ),
    ],
)
def test_function_attributes(safety, name, doc, defaults, kwdefaults, annotations):
    f = getattr(safety, name)
    assert f.__name__ == name
    assert f.__qualname__ == name
    assert f.__module__ == "quorval._safety"
    assert f.__doc__ == doc
    assert f.__defaults__ == defaults
    assert f.__kwdefaults__ == kwdefaults
    assert f.__annotations__ == annotations


def test_allowed_default_is_a_tuple_of_str(safety):
    allowed = safety.enforce_allowed_family.__kwdefaults__["allowed"]
    assert type(allowed) is tuple
    assert all(type(x) is str for x in allowed)


def test_untested_arguments_attributes(safety):
    assert str(inspect.signature(safety.enforce_untested_arguments)) == "(kwargs: 'Dict[str, Any]') -> 'None'"
    doc = safety.enforce_untested_arguments.__doc__
    assert doc.startswith(
        "Block top-level arguments that have not been tested for input file parity with R-VESK."
    )
    assert "identical" in doc and "input files" in doc and "testing coverage" in doc


# ---------------------------------------------------------------- the kwargs parameter

# The gate, its checks and the private helpers that read a call's arguments
# declare kwargs: Dict[str, Any] through one declaration: exactly a dict,
# by position or by keyword. Tested here once for every function that has
# it; what a function does with the dict is tested beside the function.

def kwargs_functions():
    """A row for every native function of quorval._safety with the parameter
    kwargs: Dict[str, Any]: its name and the arguments its call gives before
    kwargs (capture_user_call's args)."""
    rows = []
    for name, fn in vars(quorval._safety).items():
        if type(fn).__name__ != "native_function" or "kwargs" not in fn.__annotations__:
            continue
        assert fn.__annotations__["kwargs"] == KW, name
        before = list(inspect.signature(fn).parameters)
        before = before[: before.index("kwargs")]
        assert before in ([], ["args"]), name
        rows.append(pytest.param(name, ((),) * len(before), id=name))
    return rows


KWARGS_FUNCTIONS = kwargs_functions()


class Snapshot(dict):
    pass


@pytest.mark.parametrize(
    "value, by_keyword, got, note",
    [
        pytest.param(None, False, "NoneType", "", id="None"),
        pytest.param([], False, "list", "", id="list"),
        pytest.param((), False, "tuple", "", id="tuple"),
        pytest.param([], True, "list", "", id="list by keyword"),
        pytest.param(collections.OrderedDict(), False, "OrderedDict", SUBCLASS_NOTE, id="OrderedDict"),
        pytest.param(collections.OrderedDict(), True, "OrderedDict", SUBCLASS_NOTE, id="OrderedDict by keyword"),
        # a call that rules would refuse (its random effects, its binomial
        # variant): the binder refuses the subclass before any rule reads it
        pytest.param(Snapshot(family="poisson", model={"random": "iid"}, control={"family": {"variant": 5}}),
                     False, "Snapshot", SUBCLASS_NOTE, id="a dict subclass holding a call"),
    ],
)
@pytest.mark.parametrize("name, before", KWARGS_FUNCTIONS)
def test_kwargs_is_exactly_a_dict(safety, name, before, value, by_keyword, got, note):
    fn = getattr(safety, name)
    with pytest.raises(TypeError) as exc:
        fn(*before, kwargs=value) if by_keyword else fn(*before, value)
    assert str(exc.value) == f"Argument 'kwargs' has incorrect type (expected dict, got {got})" + note


@pytest.mark.parametrize("name, before", KWARGS_FUNCTIONS)
def test_kwargs_binds_by_position_and_by_keyword(safety, name, before):
    fn = getattr(safety, name)
    result = fn(*before, {"family": "gaussian"})
    assert fn(*before, kwargs={"family": "gaussian"}) == result
    if fn.__annotations__["return"] == "None":
        assert result is None


def test_the_kwargs_table_holds_every_check(safety):
    names = {row.values[0] for row in KWARGS_FUNCTIONS}
    private = {"enforce_loglogistic_hyperstructure", "_get_response_object", "_extract_response_array",
               "_infer_observation_count"}
    assert names == set(EXPORTED) - {"SafetyError"} | private


# ---------------------------------------------------------------- loading

NAMESPACE_PROBE = """
import quorval._safety as s
print(s.np is None, s.sp is None, s._HAVE_SCIPY)
"""


@pytest.mark.parametrize(
    "blocked, expected",
    [
        pytest.param([], "False False True", marks=pytest.mark.needs("numpy", "scipy")),
        (["numpy"], "True True False"),  # scipy.sparse needs numpy too
        pytest.param(["scipy.sparse"], "False True False", marks=pytest.mark.needs("numpy")),
        pytest.param(["scipy"], "False True False", marks=pytest.mark.needs("numpy")),
        (["numpy", "scipy"], "True True False"),
    ],
)
def test_load_with_optional_libraries_missing(run_python, blocked, expected):
    setup = "import sys\n" + "".join(f"sys.modules[{b!r}] = None\n" for b in blocked)
    r = run_python(setup + NAMESPACE_PROBE)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == expected
    assert r.stderr == ""  # nothing printed or warned


# A run without the package has put None in its place in sys.modules
# (tests/without), which the import takes before it asks any finder.
FAILING_FINDER = """
import sys
class Failing:
    def find_spec(self, name, path=None, target=None):
        if name == {target!r}:
            raise {exc}("import refused")
        return None
sys.meta_path.insert(0, Failing())
sys.modules.pop({target!r}, None)
"""


def test_load_survives_a_non_import_error_from_numpy(run_python):
    # Any error of the Exception family leaves np None.
    r = run_python(FAILING_FINDER.format(target="numpy", exc="RuntimeError") + NAMESPACE_PROBE)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "True True False"


@pytest.mark.parametrize("target", ["numpy", pytest.param("scipy.sparse", marks=pytest.mark.needs("scipy"))])
def test_keyboard_interrupt_during_optional_import_ends_the_load(run_python, target):
    code = FAILING_FINDER.format(target=target, exc="KeyboardInterrupt") + """
try:
    import quorval._safety
except KeyboardInterrupt as e:
    print("interrupted", e)
"""
    r = run_python(code)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "interrupted import refused"


def test_load_fails_without_surv(run_python):
    code = """
import sys
sys.modules['quorval.surv'] = None
try:
    import quorval._safety
except ImportError as e:
    print(type(e).__name__)
"""
    r = run_python(code)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() in ("ImportError", "ModuleNotFoundError")


def test_load_fails_without_is_vesk_surv(run_python):
    code = """
import sys, types
sys.modules['quorval.surv'] = types.ModuleType('quorval.surv')
try:
    import quorval._safety
except ImportError as e:
    print(str(e))
"""
    r = run_python(code)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == (
        "cannot import name 'is_vesk_surv' from 'quorval.surv' (unknown location)"
    )


def test_surv_is_the_package_sibling(run_python):
    # A top-level module named surv must not be picked up instead.
    code = """
import sys, types
decoy = types.ModuleType('surv')
decoy.is_vesk_surv = lambda x: 'decoy'
sys.modules['surv'] = decoy
import quorval._safety as s, quorval.surv
print(s.is_vesk_surv is quorval.surv.is_vesk_surv)
"""
    r = run_python(code)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "True"


def test_gate_runs_without_numpy(run_python):
    code = """
import sys
sys.modules['numpy'] = None
import quorval._safety as s
accept = lambda kwargs, *, families=None: None
for name in s.__all__:
    if name.endswith('_support') or name == 'enforce_survival_response':
        if not hasattr(s, name):
            setattr(s, name, accept)
print(s.capture_user_call((), {'family': 'Gaussian'}))
"""
    r = run_python(code)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "{'family': 'Gaussian', '__args__': (), '__families__': ('gaussian',)}"

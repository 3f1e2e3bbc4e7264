"""Flat float lists out of loosely typed values, and the number of
observations of a model call (rows, never cells; a (name, values) pair by its
values)."""
import inspect
import math
import textwrap

import pytest

from tests._safety.conftest import GATE_PREFIX
from tests.conftest import SUBCLASS_NOTE

np = pytest.importorskip("numpy")
try:
    import pandas as pd
except ImportError:  # the cases that use it are marked needs("pandas")
    pd = None

from quorval import _safety as S

COERCERS = [S._as_float_list, S._normalize_positive_sequence]


def numbers_equal(got, expected):
    assert type(got) is list and all(type(v) is float for v in got)
    assert len(got) == len(expected)
    for g, e in zip(got, expected):
        assert (math.isnan(g) and math.isnan(e)) or g == e


def gen(items):
    return (v for v in items)


# ---- coercion ------------------------------------------------------------------------

BOTH_PATHS = [
    ([], []),
    ((), []),
    (5, [5.0]),
    (True, [1.0]),
    ("2.5", [2.5]),
    (b" 2.5 ", [2.5]),
    ([1, 2.5, "3"], [1.0, 2.5, 3.0]),
    ([1.5, math.nan, math.inf], [1.5, math.nan, math.inf]),
    ({3, 4}, [float(v) for v in {3, 4}]),
    ({1: "a", 2: "b"}, [1.0, 2.0]),
    ({}, []),
    (set(), []),
]

WITH_NUMPY = [
    (np.array([]), []),
    (np.zeros((0, 3)), []),
    ([[1, 2], [3, 4]], [1.0, 2.0, 3.0, 4.0]),
    (np.asfortranarray(np.array([[1, 2], [3, 4]])), [1.0, 2.0, 3.0, 4.0]),
    pytest.param(pd and pd.Series([1, 2, 3]), [1.0, 2.0, 3.0], marks=pytest.mark.needs("pandas")),
    (np.array(7, dtype=np.int8), [7.0]),
    # numpy's float conversion reads None as NaN, a lone None included
    ([1, None], [1.0, math.nan]),
    (None, [math.nan]),
    ([None], [math.nan]),
]


@pytest.mark.parametrize("coerce", COERCERS)
@pytest.mark.parametrize("values, expected", BOTH_PATHS + WITH_NUMPY)
def test_coercion_with_numpy(coerce, values, expected):
    numbers_equal(coerce("E", values), expected)


@pytest.mark.parametrize("coerce", COERCERS)
@pytest.mark.parametrize("values, expected", BOTH_PATHS)
def test_coercion_without_numpy(no_numpy, coerce, values, expected):
    numbers_equal(coerce("E", values), expected)


@pytest.mark.parametrize("coerce", COERCERS)
def test_generator_is_consumed(coerce):
    numbers_equal(coerce("scale", gen([1, 2])), [1.0, 2.0])


BAD_BOTH = [
    ("abc", ValueError),
    ("", ValueError),
    (["1", "x"], ValueError),
    ([[1, 2], [3]], TypeError),
    ({"a": 1}, ValueError),
    ([10**400], OverflowError),
    (object(), TypeError),
]
BAD_WITHOUT_NUMPY = [
    (None, TypeError),
    ([1, None], TypeError),
    ([[1, 2], [3, 4]], TypeError),
]


def assert_uninterpretable(info, name, cause):
    assert type(info.value) is S.SafetyError
    assert str(info.value) == GATE_PREFIX + f"could not interpret '{name}' as numeric values."
    assert type(info.value.__cause__) is cause
    assert info.value.__suppress_context__


@pytest.mark.parametrize("coerce", COERCERS)
@pytest.mark.parametrize("values, cause", BAD_BOTH)
def test_coercion_failure_with_numpy(coerce, values, cause):
    with pytest.raises(S.SafetyError) as info:
        coerce("Ntrials", values)
    assert_uninterpretable(info, "Ntrials", cause)


@pytest.mark.parametrize("coerce", COERCERS)
@pytest.mark.parametrize("values, cause", BAD_BOTH + BAD_WITHOUT_NUMPY)
def test_coercion_failure_without_numpy(no_numpy, coerce, values, cause):
    with pytest.raises(S.SafetyError) as info:
        coerce("param", values)
    assert_uninterpretable(info, "param", cause)


def test_name_is_used_verbatim_never_as_a_format():
    name = "%s{0}%(x)d"
    with pytest.raises(S.SafetyError) as info:
        S._as_float_list(name, "nope")
    assert str(info.value) == GATE_PREFIX + "could not interpret '%s{0}%(x)d' as numeric values."


def test_iter_lookup_error_propagates_unwrapped(no_numpy):
    class Odd:
        def __getattr__(self, name):
            raise KeyError(name)

    with pytest.raises(KeyError):
        S._as_float_list("E", Odd())


@pytest.mark.parametrize("coerce", COERCERS)
@pytest.mark.parametrize(
    "call, message",
    [
        (lambda f: f(None, [1]), "Argument 'name' has incorrect type (expected str, got NoneType)"),
        (lambda f: f(b"E", [1]), "Argument 'name' has incorrect type (expected str, got bytes)"),
    ],
)
def test_coercion_argument_type_errors(coerce, call, message):
    with pytest.raises(TypeError) as info:
        call(coerce)
    assert str(info.value) == message


def test_coercion_name_subclass_is_refused():
    class Label(str):
        pass

    with pytest.raises(TypeError) as info:
        S._as_float_list(Label("E"), [1])
    assert str(info.value) == "Argument 'name' has incorrect type (expected str, got Label)" + SUBCLASS_NOTE


def test_function_attributes():
    assert S._as_float_list.__doc__ == "Coerce values to a flat list of floats, mirroring VESK expectations."
    assert S._normalize_positive_sequence.__doc__ == "Return a flat list of floats, raising SafetyError on conversion issues."
    for f in COERCERS:
        assert f.__annotations__ == {"name": "str", "values": "Any", "return": "Iterable[float]"}
        assert str(inspect.signature(f)) == "(name: 'str', values: 'Any') -> 'Iterable[float]'"
    assert S._coerce_length.__doc__ is None
    assert S._coerce_length.__annotations__ == {"value": "Any", "return": "Optional[int]"}
    assert S._infer_observation_count.__doc__ is None
    assert S._infer_observation_count.__annotations__ == {"kwargs": "Dict[str, Any]", "return": "Optional[int]"}


# ---- observation count ----------------------------------------------------------------

LENGTH_BOTH = [
    (None, None),
    (7, 1),
    ("7", 1),
    ("abc", 3),
    ([], 0),
    ([1, 2, 3], 3),
    (["a", "b"], 2),
    ({}, 0),
    ({"a": 1, "b": 2}, 2),
    (object(), None),
    # rows, not cells: a data set or response matrix counts its rows
    ([[1, 2], [3, 4], [5, 6]], 3),
    ([["a", "b"], ["c", "d"], ["e", "f"]], 3),
]
LENGTH_WITH_NUMPY = [
    (np.zeros((3, 2)), 3),
    (np.zeros((3, 2), dtype=np.int32), 3),
    (np.asfortranarray(np.zeros((4, 2))), 4),
    (np.zeros((3, 0)), 3),
    (np.zeros((2, 3, 4)), 2),
    (np.array([["a", "b"]] * 3), 3),
    (np.arange(5), 5),
    (np.arange(5.0)[::2], 3),
    (np.array(2.5), 1),
    (np.float64(2.5), 1),
    (np.array([True, False]), 2),
    pytest.param(pd and pd.Series([1.0, 2.0, 3.0, 4.0]), 4, marks=pytest.mark.needs("pandas")),
]


@pytest.mark.parametrize("value, expected", LENGTH_BOTH + LENGTH_WITH_NUMPY)
def test_coerce_length_with_numpy(value, expected):
    got = S._coerce_length(value)
    assert got == expected and type(got) is type(expected)


@pytest.mark.parametrize("value, expected", LENGTH_BOTH)
def test_coerce_length_without_numpy(no_numpy, value, expected):
    got = S._coerce_length(value)
    assert got == expected and type(got) is type(expected)


def test_coerce_length_finds_the_coercion_late(monkeypatch):
    # a replacement's list is what is measured, for arrays as for lists
    monkeypatch.setattr(S, "_as_float_list", lambda name, values: [0.0] * 9)
    assert S._coerce_length(np.arange(4)) == 9
    assert S._coerce_length([1, 2]) == 9


def test_coerce_length_discards_only_safety_errors(monkeypatch):
    def refuse(name, values):
        raise S.SafetyError("no")

    monkeypatch.setattr(S, "_as_float_list", refuse)
    assert S._coerce_length(np.arange(4)) == 4
    assert S._coerce_length(object()) is None

    def broken(name, values):
        raise LookupError("broken")

    monkeypatch.setattr(S, "_as_float_list", broken)
    with pytest.raises(LookupError):
        S._coerce_length([1, 2])


INFER = [
    ({}, None),
    ({"data": {"y": [1, 2, 3], "x": [1, 2, 3, 4]}}, 3),
    ({"data": {"w": None, "y": [1, 2]}}, 2),
    ({"data": {"y": None}}, 1),
    ({"data": {}}, 0),
    ({"data": [[1, 2], [3, 4], [5, 6]]}, 3),
    ({"data": [1, 2, 3], "model": {"response": [1, 2, 3, 4, 5]}}, 3),
    ({"model": {"response": [1, 2, 3, 4]}}, 4),
    ({"model": {}, "formula": {"response": [1, 2]}}, 2),
    ({"model": {"response": "y"}}, None),
    ({"model": {"response": None}}, None),
    ({"data": object(), "model": {"response": [1, 2]}}, 2),
    ({"model": "y ~ x"}, None),
    ({"model": [1, 2]}, None),
    # a (name, values) pair is measured by its values
    ({"model": {"response": ("y", [1, 2, 3])}}, 3),
    ({"model": {"response": ("y", [1, 2, 3, 4, 5])}}, 5),
    ({"model": {"response": ("y", [7])}}, 1),
    ({"model": {"response": ("y", [[1, 2], [3, 4], [5, 6]])}}, 3),
    # a tuple of another length is the response itself
    ({"model": {"response": (1, 2, 3)}}, 3),
]


@pytest.mark.parametrize("kwargs, expected", INFER)
def test_infer_observation_count(kwargs, expected):
    got = S._infer_observation_count(kwargs)
    assert got == expected and type(got) is type(expected)


@pytest.mark.parametrize("kwargs, expected", INFER)
def test_infer_observation_count_without_numpy(no_numpy, kwargs, expected):
    got = S._infer_observation_count(kwargs)
    assert got == expected and type(got) is type(expected)


@pytest.mark.needs("pandas")
def test_infer_from_dataframe_rows():
    frame = pd.DataFrame({"y": range(5), "x": range(5)})
    assert S._infer_observation_count({"data": frame, "model": {"response": [1]}}) == 5
    assert S._infer_observation_count({"data": pd.DataFrame({"y": [], "x": []})}) == 0


def test_infer_pair_of_a_numpy_matrix():
    kwargs = {"model": {"response": ("y", np.zeros((6, 2)))}}
    assert S._infer_observation_count(kwargs) == 6


def test_infer_dict_changed_during_counting_raises_runtime_error():
    data = {}

    class Grows:
        def __float__(self):
            data[len(data)] = None
            raise TypeError("no number here")

    data["a"] = Grows()
    data["b"] = [1, 2]
    with pytest.raises(RuntimeError) as info:
        S._infer_observation_count({"data": data})
    assert str(info.value) == "dictionary changed size during iteration"


# ---- user code that mutates what is being walked ---------------------------------------

MUTATION_SCRIPT = textwrap.dedent(
    """
    import sys
    if NUMPY_STATE == "absent":
        sys.modules["numpy"] = None
    from quorval import _safety as S

    class Clearing:
        def __init__(self, victim):
            self.victim = victim
        def __float__(self):
            self.victim.clear()
            return 3.0

    results = []
    for func in (S._as_float_list, S._normalize_positive_sequence):
        values = []
        values.extend([Clearing(values), 1.0, 2.0, Clearing(values)])
        results.append(func("E", values))
    values = []
    values.extend([Clearing(values), float("inf"), 2.0])
    for check in ("enforce_gaussian_support", "enforce_poisson_support", "enforce_gamma_support",
                  "enforce_binomial_support", "enforce_beta_support"):
        values[:] = [Clearing(values), float("inf"), 2.0, 4.0]
        try:
            getattr(S, check)({"model": {"response": ("y", values)}, "Ntrials": values},
                              families=("gaussian", "poisson", "gamma", "binomial", "beta"))
            results.append(None)
        except S.SafetyError as exc:
            results.append(str(exc)[:40])
    print("survived", len(results))
    """
)


@pytest.mark.parametrize("numpy_state", ["present", "absent"])
def test_user_code_clearing_the_list_being_converted_cannot_crash(run_python, numpy_state):
    run = run_python(f"NUMPY_STATE = {numpy_state!r}\n" + MUTATION_SCRIPT)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == "survived 7"

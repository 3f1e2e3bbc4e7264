"""Ntrials: admitted for binomial, xbinomial, betabinomial and nbinomial2;
given, non-empty, positive, integral, finite and one per observation;
missing, the response may hold only 0 and 1."""
import math
import sys

import pytest

from tests._safety.conftest import GATE_PREFIX

np = pytest.importorskip("numpy")
try:
    import pandas as pd
except ImportError:  # the cases that use it are marked needs("pandas")
    pd = None

from quorval import _safety as S

NAN, INF = math.nan, math.inf
ONLY = GATE_PREFIX + "'Ntrials' is only permitted for binomial/xbinomial/betabinomial/nbinomial2 likelihoods."
PROVIDE = GATE_PREFIX + "provide 'Ntrials' for aggregated binomial responses (currently missing)."
UNREADABLE_RESPONSE = GATE_PREFIX + "could not interpret response when validating missing 'Ntrials'."
AGGREGATED = GATE_PREFIX + "aggregated binomial data requires 'Ntrials'; response contains values other than 0/1."
UNREADABLE = GATE_PREFIX + "could not interpret 'Ntrials' as numeric values."
EMPTY = GATE_PREFIX + "'Ntrials' may not be empty for binomial models."
POSITIVE = GATE_PREFIX + "'Ntrials' must be positive; found invalid values: {}."
INTEGER = GATE_PREFIX + "'Ntrials' must be integers; found non-integer values: {}."
LENGTH = GATE_PREFIX + "'Ntrials' length ({}) must match number of observations ({})."


@pytest.fixture
def trials(verdict):
    """What enforce_binomial_trials comes to for these kwargs and families."""
    return lambda kwargs, families=("binomial",): verdict(lambda: S.enforce_binomial_trials(kwargs, families=families))


@pytest.mark.parametrize(
    "kwargs, families, expected",
    [
        ({"Ntrials": 0}, ("poisson",), (ONLY, None)),
        ({"Ntrials": None}, ("poisson",), None),
        ({"Ntrials": "not even a number"}, ("gaussian",), (ONLY, None)),
        # explicit families win, and are compared as given
        ({"family": "binomial", "Ntrials": [1]}, (), (ONLY, None)),
        ({"Ntrials": [1]}, ("Binomial",), (ONLY, None)),
        ({"family": " Binomial ", "Ntrials": [1]}, None, None),
        ({"family": ["poisson", "binomial"], "Ntrials": [1]}, None, None),
        ({"Ntrials": [3]}, ("xbinomial",), None),
        ({"Ntrials": [3]}, ("betabinomial",), None),
        ({"Ntrials": [3]}, ("nbinomial2",), None),
        ({"Ntrials": [3]}, ["gaussian", "nbinomial2"], None),
    ],
)
def test_admission(trials, kwargs, families, expected):
    assert trials(kwargs, families) == expected


# ---- the response rule (no Ntrials) --------------------------------------------------

RESPONSE_BOTH_PATHS = [
    ([0, 1, 1, 0], None),
    ([1.0, NAN, 0.0], None),
    ([0, INF, 1], None),
    ([0, -INF], None),
    ([True, False], None),
    ([-0.0, 1], None),
    (["0", "1"], None),
    ([], None),
    ([0, 2], (AGGREGATED, None)),
    ([0.5], (AGGREGATED, None)),
    ([1, -1], (AGGREGATED, None)),
    ([0, "abc"], (UNREADABLE_RESPONSE, ValueError)),
]


@pytest.mark.parametrize("numpy_state", ["present", "absent"])
@pytest.mark.parametrize("response, expected", RESPONSE_BOTH_PATHS)
def test_response_rule(trials, monkeypatch, numpy_state, response, expected):
    if numpy_state == "absent":
        monkeypatch.setitem(sys.modules, "numpy", None)
    assert trials({"model": {"response": response}}) == expected


@pytest.mark.parametrize(
    "response, with_numpy, without_numpy",
    [
        # numpy judges every cell; float() refuses a row
        ([[0, 1], [1, 0]], None, (UNREADABLE_RESPONSE, TypeError)),
        ([[0, 1], [2, 0]], (AGGREGATED, None), (UNREADABLE_RESPONSE, TypeError)),
        # None is a missing value for numpy only
        ([1, None], None, (UNREADABLE_RESPONSE, TypeError)),
        # a single value: one element with numpy; without it, a value that cannot be iterated
        (("y", 2), (AGGREGATED, None), (UNREADABLE_RESPONSE, TypeError)),
    ],
)
def test_response_rule_by_path(trials, monkeypatch, response, with_numpy, without_numpy):
    kwargs = {"model": {"response": response}}
    assert trials(kwargs) == with_numpy
    monkeypatch.setitem(sys.modules, "numpy", None)
    assert trials(kwargs) == without_numpy


@pytest.mark.parametrize("kwargs", [{}, {"model": {}}, {"model": {"response": "y"}, "data": {"x": [1]}}])
def test_no_response_to_judge(trials, kwargs):
    assert trials(kwargs) == (PROVIDE, None)


@pytest.mark.needs("pandas")
def test_response_from_a_dataframe_column(trials):
    frame = pd.DataFrame({"y": [0, 1, 1, 0], "z": [0, 1, 3, 0]})
    assert trials({"model": {"response": "y"}, "data": frame}) is None
    assert trials({"model": {"response": "z"}, "data": frame}) == (AGGREGATED, None)


def test_large_response_is_judged_on_every_value(trials):
    response = np.zeros(1_000_001)
    response[::3] = 1.0
    response[5] = NAN
    assert trials({"model": {"response": response}}) is None
    response[999_999] = 2.0
    assert trials({"model": {"response": response}}) == (AGGREGATED, None)


# ---- the value rules (Ntrials given) --------------------------------------------------

VALUES = [
    ([5, 5, 5], {}, None),
    ([], {}, (EMPTY, None)),
    ([5, 0, -2, 3.5], {}, (POSITIVE.format("[0.0, -2.0]"), None)),
    ([-1, -2, -3, -4, -5, -6, -7], {}, (POSITIVE.format("[-1.0, -2.0, -3.0, -4.0, -5.0]"), None)),
    ([-INF], {}, (POSITIVE.format("[-inf]"), None)),
    ([-0.0], {}, (POSITIVE.format("[-0.0]"), None)),
    ([5, 2.5, NAN], {}, (INTEGER.format("[2.5, nan]"), None)),
    # an infinite number of trials is no count
    ([5, INF], {}, (INTEGER.format("[inf]"), None)),
    ([2.0**60], {}, None),
    (["a"], {}, (UNREADABLE, ValueError)),
    ([5, 5, 5, 5, 5], {"data": {"y": [0, 1, 2, 3, 4]}}, None),
    ([5, 5], {"data": {"y": [0, 1, 2]}}, (LENGTH.format(2, 3), None)),
    ([5, 5], {"model": {"response": [0, 1, 9]}}, (LENGTH.format(2, 3), None)),
    # the response itself is never judged on this path
    ([1, 1], {"model": {"response": [7, 9]}}, None),
]


@pytest.mark.parametrize("ntrials, extra, expected", VALUES)
def test_value_rules(trials, ntrials, extra, expected):
    assert trials({"Ntrials": ntrials, **extra}) == expected


@pytest.mark.parametrize("ntrials, extra, expected", VALUES)
def test_value_rules_without_numpy(trials, no_numpy, ntrials, extra, expected):
    # numpy is needed once Ntrials holds a value; the conversion and the
    # emptiness test come first
    if expected is None or expected[0] not in (EMPTY, UNREADABLE):
        expected = "import"
    assert trials({"Ntrials": ntrials, **extra}) == expected


@pytest.mark.parametrize(
    "ntrials, extra, expected",
    [
        (10, {"data": {"y": [1, 2, 3, 4, 5]}}, (LENGTH.format(1, 5), None)),
        (10, {}, None),
        (np.array([[2, 3], [4, 5]]), {"data": {"y": [1, 2, 3, 4]}}, None),
        (np.array([[2, 3], [4, 0.5]]), {}, (INTEGER.format("[0.5]"), None)),
        (np.array([3, 4], dtype=">f8"), {}, None),
        (np.arange(10, dtype=np.int64)[::2] + 1, {"data": {"y": [0] * 5}}, None),
        pytest.param(pd and pd.Series([3, 4, None]), {}, (INTEGER.format("[nan]"), None),
                     marks=pytest.mark.needs("pandas")),
    ],
)
def test_value_rules_on_numeric_inputs(trials, ntrials, extra, expected):
    assert trials({"Ntrials": ntrials, **extra}) == expected


def test_large_trials_list_their_first_five_like_numpy(trials):
    counts = np.full(1_000_000, 7.0)
    counts[[3, 1500, 70_000, 500_000, 900_000, 999_999]] = [2.5, NAN, INF, 3.25, 8.5, 0.5]
    expected = counts[(counts != np.floor(counts)) | np.isinf(counts)][:5].tolist()
    assert trials({"Ntrials": counts}) == (INTEGER.format(expected), None)


def test_helpers_are_looked_up_by_name(trials, monkeypatch):
    calls = []
    monkeypatch.setattr(S, "_as_float_list", lambda name, values: calls.append(name) or [1.0, 2.0])
    monkeypatch.setattr(S, "_infer_observation_count", lambda kwargs: calls.append("count") or 3)
    monkeypatch.setattr(S, "_extract_response_array", lambda kwargs: calls.append("response") or [0, 5])
    assert trials({"Ntrials": "x"}) == (LENGTH.format(2, 3), None)
    assert trials({}) == (AGGREGATED, None)
    assert calls == ["Ntrials", "count", "response"]


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({"family": "binomial", "model": {"response": [0, 3]}}, AGGREGATED),
        ({"family": "poisson", "model": {"response": [0, 3]}, "Ntrials": [3, 3]}, ONLY),
        ({"family": "binomial", "model": {"response": [0, 3]}, "Ntrials": [3, 3]}, None),
        ({"family": "binomial", "model": {"response": [0, 3]}, "Ntrials": [3]}, LENGTH.format(1, 2)),
    ],
)
def test_gate(gate_refusal, kwargs, expected):
    assert gate_refusal(kwargs) == expected

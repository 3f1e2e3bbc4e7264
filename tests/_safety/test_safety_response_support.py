"""Support checks of the finite-response (gaussian, t, logistic, sn),
positive-response (gamma, exponential, lognormal, weibull, loglogistic) and
count (poisson, nbinomial, binomial) families, on numpy's path and on the
element path."""
import math
import sys

import pytest

from tests._safety.conftest import GATE_PREFIX, ending

np = pytest.importorskip("numpy")
try:
    import pandas as pd
except ImportError:  # the cases that use it are marked needs("pandas")
    pd = None

from quorval import _safety as S

INF, NAN = math.inf, math.nan

FINITE = {
    "gaussian": GATE_PREFIX + "gaussian likelihood requires finite response values (no Inf); found invalid entries (showing up to 5): ",
    "t": GATE_PREFIX + "student-t likelihood requires finite response values (no Inf); found invalid entries (showing up to 5): ",
    "logistic": GATE_PREFIX + "logistic likelihood requires finite response values (no Inf); found invalid entries (showing up to 5): ",
    "sn": GATE_PREFIX + "skew-normal likelihood requires finite response values (no Inf); found invalid entries (showing up to 5): ",
}
POSITIVE = {
    "gamma": GATE_PREFIX + "gamma likelihood requires strictly positive response values; found invalid entries (showing up to 5): ",
    "exponential": GATE_PREFIX + "exponential likelihood requires strictly positive response values; found invalid entries (showing up to 5): ",
    "lognormal": GATE_PREFIX + "lognormal likelihood requires strictly positive response values; found invalid entries (showing up to 5): ",
    "weibull": GATE_PREFIX + "weibull likelihood requires strictly positive response values; found invalid entries (showing up to 5): ",
    "loglogistic": GATE_PREFIX + "loglogistic likelihood requires strictly positive response values; found invalid entries (showing up to 5): ",
}
POISSON = GATE_PREFIX + "poisson likelihood requires non-negative integer response values; found invalid entries (showing up to 5): "
NBINOMIAL = GATE_PREFIX + "nbinomial likelihood requires non-negative integer response values; found invalid entries (showing up to 5): "
BINOMIAL_NUMERIC = GATE_PREFIX + "binomial likelihood requires non-negative integer response values not exceeding Ntrials; found invalid entries (showing up to 5): "
BINOMIAL_ELEMENT = GATE_PREFIX + "binomial likelihood requires non-negative integer response values; found invalid entries (showing up to 5): "
UNREADABLE = {
    "gaussian": GATE_PREFIX + "could not interpret response values for gaussian likelihood.",
    "t": GATE_PREFIX + "could not interpret response values for student-t likelihood.",
    "logistic": GATE_PREFIX + "could not interpret response values for logistic likelihood.",
    "sn": GATE_PREFIX + "could not interpret response values for skew-normal likelihood.",
    "gamma": GATE_PREFIX + "could not interpret response values for gamma likelihood.",
    "exponential": GATE_PREFIX + "could not interpret response values for exponential likelihood.",
    "lognormal": GATE_PREFIX + "could not interpret response values for lognormal likelihood.",
    "weibull": GATE_PREFIX + "could not interpret response values for weibull likelihood.",
    "loglogistic": GATE_PREFIX + "could not interpret response values for loglogistic likelihood.",
    "poisson": GATE_PREFIX + "could not interpret response values for poisson likelihood.",
    "nbinomial": GATE_PREFIX + "could not interpret response values for nbinomial likelihood.",
    "binomial": GATE_PREFIX + "could not interpret response values for binomial likelihood.",
}
CHECK = {
    "gaussian": "enforce_gaussian_support",
    "t": "enforce_t_support",
    "logistic": "enforce_logistic_support",
    "sn": "enforce_sn_support",
    "gamma": "enforce_gamma_support",
    "exponential": "enforce_exponential_support",
    "lognormal": "enforce_lognormal_support",
    "weibull": "enforce_weibull_support",
    "loglogistic": "enforce_loglogistic_support",
    "poisson": "enforce_poisson_support",
    "nbinomial": "enforce_nbinomial_support",
    "binomial": "enforce_binomial_support",
}
DOCS = {
    "enforce_gaussian_support": "Validate that gaussian response values have no Inf (NaN allowed as missing data).",
    "enforce_t_support": "Validate that student-t response values have no Inf (NaN allowed as missing data).",
    "enforce_logistic_support": "Validate that logistic response values have no Inf (NaN allowed as missing data).",
    "enforce_sn_support": "Validate that skew-normal response values have no Inf (NaN allowed as missing data).",
    "enforce_gamma_support": "Validate that gamma response values are strictly positive (NaN allowed as missing data).",
    "enforce_exponential_support": "Validate that exponential response values are strictly positive (NaN allowed as missing data).",
    "enforce_lognormal_support": "Validate that lognormal response values are strictly positive (NaN allowed as missing data).",
    "enforce_weibull_support": "Validate that weibull response values are strictly positive (NaN allowed as missing data).",
    "enforce_loglogistic_support": "Validate that loglogistic response values are strictly positive (NaN allowed as missing data).",
    "enforce_poisson_support": "Validate that Poisson response values are non-negative integers (NaN allowed as missing data).",
    "enforce_nbinomial_support": "Validate that negative binomial response values are non-negative integers (NaN allowed as missing data).",
    "enforce_binomial_support": "Validate that binomial response values are in valid range [0, Ntrials] (NaN allowed as missing data).",
}


def run(family, response, families=None, **extra):
    """Call the family's check with `response` as the model's response."""
    kwargs = {"model": {"response": response}, **extra}
    if families is None:
        families = (family,)
    return getattr(S, CHECK[family])(kwargs, families=families)


# Cases whose outcome is the same with numpy and without it.
# (family, response, extra kwargs, expected: None | (message, cause type))
SAME_ON_BOTH_PATHS = [
    # finite-response rule: only infinities are outside the support
    ("gaussian", [1.0, NAN, -3.0, 0.0], {}, None),
    ("gaussian", [], {}, None),
    ("gaussian", [1.0, INF, 2.0, -INF], {}, (FINITE["gaussian"] + "[inf, -inf]", None)),
    ("gaussian", [INF, -INF, INF, INF, -INF, INF, INF], {}, (FINITE["gaussian"] + "[inf, -inf, inf, inf, -inf]", None)),
    ("t", [INF], {}, (FINITE["t"] + "[inf]", None)),
    ("logistic", [0.5, -INF], {}, (FINITE["logistic"] + "[-inf]", None)),
    ("sn", ["1.5", "inf"], {}, (FINITE["sn"] + "[inf]", None)),
    ("gaussian", ["1.5", "abc"], {}, (UNREADABLE["gaussian"], ValueError)),
    ("t", [[1, 2], [3]], {}, (UNREADABLE["t"], TypeError)),
    ("gaussian", [10**400], {}, (UNREADABLE["gaussian"], OverflowError)),
    # positive-response rule
    ("exponential", [2.0, NAN, 0.5], {}, None),
    ("exponential", [NAN, NAN], {}, None),
    ("exponential", [], {}, None),
    ("exponential", [5e-324], {}, None),
    ("lognormal", [1e-300], {}, None),
    (
        "exponential",
        [3.0, 0.0, -1.5, INF, -INF, -0.0, -7.0],
        {},
        (POSITIVE["exponential"] + "[0.0, -1.5, inf, -inf, -0.0]", None),
    ),
    ("weibull", [True, False], {}, (POSITIVE["weibull"] + "[0.0]", None)),
    ("loglogistic", ["2.5", "0"], {}, (POSITIVE["loglogistic"] + "[0.0]", None)),
    ("exponential", [1.0, -1.0, 0.0], {}, (POSITIVE["exponential"] + "[-1.0, 0.0]", None)),
    ("lognormal", [1.0, "abc"], {}, (UNREADABLE["lognormal"], ValueError)),
    ("gamma", [2.0, NAN, 0.5], {}, None),
    ("gamma", [1.0, "abc"], {}, (UNREADABLE["gamma"], ValueError)),
    # count rule
    ("poisson", [], {}, None),
    ("poisson", [NAN, NAN], {}, None),
    ("poisson", [3, -1, 2.5, INF, 7, NAN], {}, (POISSON + "[-1.0, 2.5, inf]", None)),
    ("poisson", [-0.0, 4.00000000005], {}, None),
    ("poisson", [4.0000000002], {}, (POISSON + "[4.0000000002]", None)),
    ("poisson", [0.5, 1.5, 2.5, -INF], {}, (POISSON + "[0.5, 1.5, 2.5, -inf]", None)),
    ("poisson", [2.0**60, 1e300], {}, None),
    ("poisson", [-1, -2, -3, -4, -5, -6, -7], {}, (POISSON + "[-1.0, -2.0, -3.0, -4.0, -5.0]", None)),
    ("poisson", [1, "2", -3], {}, (POISSON + "[-3.0]", None)),
    ("poisson", [1, "x"], {}, (UNREADABLE["poisson"], ValueError)),
    ("nbinomial", [1, -1], {}, (NBINOMIAL + "[-1.0]", None)),
    ("binomial", [1, 2, 9], {"Ntrials": [5, 5]}, None),
    ("binomial", [1, -2, 9], {"Ntrials": [5, 5]}, (BINOMIAL_ELEMENT + "[-2.0]", None)),
    ("binomial", [1, 9], {"Ntrials": "many"}, None),
    ("binomial", [1, 0.5], {"Ntrials": "many"}, (BINOMIAL_ELEMENT + "[0.5]", None)),
    ("binomial", ["a"], {}, (UNREADABLE["binomial"], ValueError)),
]

# Cases whose outcome depends on numpy: (family, response, extra, with numpy, without numpy)
PATH_DEPENDENT = [
    # the gamma listing on numpy's path is numpy's array text
    ("gamma", [1.0, -1.0, 0.0], {}, (POSITIVE["gamma"] + "[-1.  0.]", None), (POSITIVE["gamma"] + "[-1.0, 0.0]", None)),
    ("gamma", [0], {}, (POSITIVE["gamma"] + "[0.]", None), (POSITIVE["gamma"] + "[0.0]", None)),
    ("gamma", [-1, -2, -3, -4, -5, -6], {}, (POSITIVE["gamma"] + "[-1. -2. -3. -4. -5.]", None),
     (POSITIVE["gamma"] + "[-1.0, -2.0, -3.0, -4.0, -5.0]", None)),
    # None is a missing value for numpy, not a number for float()
    ("gaussian", [1.0, None], {}, None, (UNREADABLE["gaussian"], TypeError)),
    ("poisson", [1.0, None, -1], {}, (POISSON + "[-1.0]", None), (UNREADABLE["poisson"], TypeError)),
    # a scalar is one value for numpy and not iterable without it
    ("gaussian", INF, {}, (FINITE["gaussian"] + "[inf]", None), (UNREADABLE["gaussian"], TypeError)),
    ("poisson", 3, {}, None, (UNREADABLE["poisson"], TypeError)),
    ("poisson", 2.5, {}, (POISSON + "[2.5]", None), (UNREADABLE["poisson"], TypeError)),
    # one text value: one element with numpy, its characters without
    (("gaussian"), ("y", "2.5"), {}, None, (UNREADABLE["gaussian"], ValueError)),
    ("gaussian", ("y", "inf"), {}, (FINITE["gaussian"] + "[inf]", None), (UNREADABLE["gaussian"], ValueError)),
    ("gaussian", ("y", "12"), {}, None, None),
    ("gaussian", ("y", "abc"), {}, (UNREADABLE["gaussian"], ValueError), (UNREADABLE["gaussian"], ValueError)),
    # a dict, set or generator is one object element for numpy; listed without it
    ("gaussian", {INF: 1}, {}, (UNREADABLE["gaussian"], TypeError), (FINITE["gaussian"] + "[inf]", None)),
    ("gaussian", {1.0, 2.0}, {}, (UNREADABLE["gaussian"], TypeError), None),
    # nested rectangular responses are flattened by numpy only
    ("gaussian", [[1, INF], [-INF, 2]], {}, (FINITE["gaussian"] + "[inf, -inf]", None), (UNREADABLE["gaussian"], TypeError)),
    # every item is converted before any is tested
    ("gaussian", [INF, "abc"], {}, (UNREADABLE["gaussian"], ValueError), (UNREADABLE["gaussian"], ValueError)),
    # the Ntrials bound holds on numpy's path only, with its own prefix
    ("binomial", [0, 3, 6, NAN], {"Ntrials": 5}, (BINOMIAL_NUMERIC + "[6.0]", None), None),
    ("binomial", [0, 1, 2], {"Ntrials": [1]}, (BINOMIAL_NUMERIC + "[2.0]", None), None),
    ("binomial", [0, 1, 2], {"Ntrials": np.array([[1]])}, (BINOMIAL_NUMERIC + "[2.0]", None), None),
    ("binomial", [NAN, 3, 3], {"Ntrials": [4, 2, 3]}, (BINOMIAL_NUMERIC + "[3.0]", None), None),
    ("binomial", [1, 5], {"Ntrials": [2, NAN]}, None, None),
    ("binomial", [-1], {}, (BINOMIAL_NUMERIC + "[-1.0]", None), (BINOMIAL_ELEMENT + "[-1.0]", None)),
    ("binomial", [1000000], {}, None, None),
    ("binomial", [0.5], {}, (BINOMIAL_NUMERIC + "[0.5]", None), (BINOMIAL_ELEMENT + "[0.5]", None)),
    # nothing to judge: the bound is never converted
    ("binomial", [None, None], {"Ntrials": "many"}, None, (UNREADABLE["binomial"], TypeError)),
]


@pytest.mark.parametrize("family, response, extra, expected", SAME_ON_BOTH_PATHS)
def test_support_with_numpy(family, response, extra, expected, verdict):
    assert verdict(lambda: run(family, response, **extra)) == expected


@pytest.mark.parametrize("family, response, extra, expected", SAME_ON_BOTH_PATHS)
def test_support_without_numpy(no_numpy, family, response, extra, expected, verdict):
    assert verdict(lambda: run(family, response, **extra)) == expected


@pytest.mark.parametrize("family, response, extra, with_numpy, without_numpy", PATH_DEPENDENT)
def test_support_path_dependent_with_numpy(family, response, extra, with_numpy, without_numpy, verdict):
    assert verdict(lambda: run(family, response, **extra)) == with_numpy


@pytest.mark.parametrize("family, response, extra, with_numpy, without_numpy", PATH_DEPENDENT)
def test_support_path_dependent_without_numpy(no_numpy, family, response, extra, with_numpy, without_numpy, verdict):
    assert verdict(lambda: run(family, response, **extra)) == without_numpy


@pytest.mark.parametrize("family", sorted(CHECK))
def test_each_check_lists_its_first_five_offenders_in_order(family, verdict):
    bad = {"gaussian": INF, "t": -INF, "logistic": INF, "sn": -INF}.get(family, -2.0)
    response = [1.0, bad, 1.0, NAN, bad, bad, bad, bad, bad, bad]
    prefix = FINITE.get(family) or POSITIVE.get(family) or {
        "poisson": POISSON, "nbinomial": NBINOMIAL, "binomial": BINOMIAL_NUMERIC}[family]
    text = "[" + ", ".join([repr(bad)] * 5) + "]"
    if family == "gamma":
        text = "[-2. -2. -2. -2. -2.]"
    assert verdict(lambda: run(family, response)) == (prefix + text, None)


def test_large_integer_overflow_cause_is_overflow_error(no_numpy, verdict):
    assert verdict(lambda: run("poisson", [10**400])) == (UNREADABLE["poisson"], OverflowError)


# ---- numpy inputs: dtypes, layouts and print options -----------------------------------

@pytest.mark.parametrize(
    "response",
    [
        np.array([3, -1, 2], dtype=np.int64),
        np.array([3, -1, 2], dtype=np.int8),
        np.array([3.0, -1.0, 2.0], dtype=">f8"),
        np.array([3.0, -1.0, 2.0], dtype=np.float32),
        np.array([[3.0, 0.0], [-1.0, 0.0], [2.0, 0.0]])[:, 0],  # a strided view
        np.array([[3, -1], [2, 4]], order="F").T.T,
        pytest.param(pd and pd.Series([3, -1, 2]), marks=pytest.mark.needs("pandas")),
        np.array([3, -1, 2], dtype=object),
        np.array(["3", "-1", "2"]),
    ],
)
def test_numeric_path_reads_any_layout_numpy_converts(response, verdict):
    assert verdict(lambda: run("poisson", response)) == (POISSON + "[-1.0]", None)


def test_float32_values_are_listed_as_float64_converts_them(verdict):
    response = np.array([0.1, -0.1], dtype=np.float32)
    expected = "[" + repr(float(np.float32(-0.1))) + "]"
    assert verdict(lambda: run("exponential", response)) == (POSITIVE["exponential"] + expected, None)


def test_gamma_listing_follows_numpys_print_options(verdict):
    with np.printoptions(precision=2):
        assert verdict(lambda: run("gamma", [-1.23456, 2.0])) == (POSITIVE["gamma"] + "[-1.23]", None)
    assert verdict(lambda: run("gamma", [-1.23456, 2.0])) == (POSITIVE["gamma"] + "[-1.23456]", None)


@pytest.mark.needs("pandas")
def test_dataframe_column_response():
    frame = pd.DataFrame({"y": [0, 1, -2, 4], "x": [1.0, 2.0, 3.0, 4.0]})
    kwargs = {"model": {"response": "y"}, "data": frame}
    with pytest.raises(S.SafetyError) as info:
        S.enforce_poisson_support(kwargs, families=("poisson",))
    assert str(info.value) == POISSON + "[-2.0]"


def test_big_response_is_judged_like_numpy_does(verdict):
    rng = np.random.default_rng(7)
    values = rng.poisson(3.0, size=200_000).astype(float)
    values[rng.choice(values.size, 50, replace=False)] = np.nan
    spots = np.sort(rng.choice(values.size, 9, replace=False))
    values[spots] = [2.5, -1, np.inf, 7.0000001, -3, 0.25, -np.inf, 1.5, -8]
    # the specified numpy formulation, as an independent oracle
    valid = values[~np.isnan(values)]
    with np.errstate(invalid="ignore"):
        mask = np.isinf(valid) | (valid < 0.0) | (np.abs(valid - np.round(valid)) > 1e-10)
    expected = POISSON + str(valid[mask][:5].tolist())
    assert verdict(lambda: run("poisson", values)) == (expected, None)
    bound = np.full(values.size, 9.0)
    bound[spots[-1] + 1 :] = 0.0
    mask = mask | (valid > bound[~np.isnan(values)])
    expected = BINOMIAL_NUMERIC + str(valid[mask][:5].tolist())
    assert verdict(lambda: run("binomial", values, Ntrials=bound)) == (expected, None)


# ---- family trigger ---------------------------------------------------------------------

@pytest.mark.parametrize(
    "family, kwargs_family, families, runs",
    [
        ("gaussian", None, ("poisson",), False),
        ("gaussian", None, (), False),
        ("gaussian", " Gaussian ", None, True),
        ("gaussian", "gaussian", ("Gaussian",), False),
        ("gaussian", None, "gaussian", False),
        ("t", ["T"], None, True),
        ("exponential", None, ("exponentialsurv",), False),
        ("gamma", None, ("gammasurv",), False),
        ("poisson", None, ["Poisson"], False),
        ("poisson", " Poisson ", None, True),
        ("nbinomial", None, ("nbinomial2",), True),
        ("nbinomial", None, ("nbinomial",), True),
        ("binomial", None, ("betabinomial",), True),
        ("binomial", None, ("xbinomial",), True),
        ("binomial", None, ("beta",), False),
    ],
)
def test_family_trigger(family, kwargs_family, families, runs):
    kwargs = {"model": {"response": [-INF, 0.5]}}
    if kwargs_family is not None:
        kwargs["family"] = kwargs_family
    check = getattr(S, CHECK[family])
    if runs:
        with pytest.raises(S.SafetyError):
            check(kwargs, families=families)
    else:
        assert check(kwargs, families=families) is None


def test_no_family_and_no_response_return_none():
    for name in CHECK.values():
        assert getattr(S, name)({"model": {"response": [-INF]}}) is None
        assert getattr(S, name)({"family": "gaussian"}, families=None) is None
    families = tuple(CHECK)
    for name in CHECK.values():
        check = getattr(S, name)
        assert check({}, families=families) is None
        assert check({"model": {"response": "y"}, "data": {"x": [-INF]}}, families=families) is None


@pytest.mark.parametrize(
    "family, member, expected",
    [
        # set membership hashes each name: a list cannot be hashed
        ("nbinomial", ["nbinomial"], "unhashable type: 'list'"),
        ("binomial", ["binomial"], "unhashable type: 'list'"),
        ("binomial", {"a": 1}, "unhashable type: 'dict'"),
        # ... but a set is looked up as the equal frozenset, and is no member
        ("nbinomial", {"nbinomial"}, None),
        ("binomial", {"binomial"}, None),
        # list membership compares by equality and never hashes
        ("poisson", ["poisson"], None),
        ("poisson", {"poisson"}, None),
    ],
)
def test_unhashable_family_name(family, member, expected):
    kwargs = {"model": {"response": [-1]}}
    check = getattr(S, CHECK[family])
    if expected is None:
        assert check(kwargs, families=[member]) is None
    else:
        with pytest.raises(TypeError) as info:
            check(kwargs, families=[member])
        assert str(info.value) == expected


def test_checks_find_the_flattener_and_error_late(monkeypatch):
    monkeypatch.setattr(S, "_extract_response_array", lambda kwargs: [1.0, -INF])
    with pytest.raises(S.SafetyError):
        S.enforce_gaussian_support({}, families=("gaussian",))

    class Refusal(Exception):
        pass

    monkeypatch.setattr(S, "SafetyError", Refusal)
    with pytest.raises(Refusal) as info:
        S.enforce_gaussian_support({}, families=("gaussian",))
    assert str(info.value) == FINITE["gaussian"] + "[-inf]"


def test_checks_leave_the_call_unchanged():
    response = [3.0, -INF]
    kwargs = {"model": {"response": response}, "Ntrials": [5, 5], "family": "binomial"}
    before = repr(kwargs)
    for name in CHECK.values():
        with pytest.raises(S.SafetyError):
            getattr(S, name)(kwargs, families=tuple(CHECK))
    assert repr(kwargs) == before and kwargs["model"]["response"] is response


# ---- keywords, function attributes ----------------------------------------------------------

# The type of kwargs is tested with the module's functions.
@pytest.mark.parametrize("name", sorted(DOCS))
def test_keywords(name):
    assert getattr(S, name)(kwargs={}, families=("gaussian",)) is None


@pytest.mark.parametrize("name, doc", sorted(DOCS.items()))
def test_function_attributes(name, doc):
    check = getattr(S, name)
    assert check.__doc__ == doc
    assert check.__name__ == name and check.__qualname__ == name
    assert check.__kwdefaults__ == {"families": None}
    assert check.__defaults__ is None
    assert check.__annotations__ == {"kwargs": "Dict[str, Any]", "families": "Iterable[str] | None", "return": "None"}
    assert name in S.__all__


def _integer_edge_values():
    rng = np.random.default_rng(11)
    two52 = 2.0**52
    values = [0.0, -0.0, 0.5, 1.5, 2.5, 1e-10, 1e-10 + 1e-25, 4 + 1e-10, 4 - 1e-10, 4 + 2e-10, 4 - 2e-10,
              two52 - 0.5, two52 - 1.5, two52, two52 + 1, two52 + 2, 2.0**53 + 2, 1e300, 5e-324, 1e-300,
              np.nextafter(3.0, 4.0), np.nextafter(3.0, 2.0), 123456789.5, 123456790.5]
    values += list(rng.uniform(0, 1e6, 200)) + list(np.round(rng.uniform(0, 1e6, 100)))
    values += list(np.round(rng.uniform(0, 1e6, 100)) + rng.choice([-1.5e-10, -0.5e-10, 0.5e-10, 1.5e-10], 100))
    values += list(np.floor(rng.uniform(0, 2**40, 100)) + 0.5)
    return [float(v) for v in values]


@pytest.mark.parametrize("numpy_state", ["present", "absent"])
def test_count_rule_agrees_with_numpy_value_by_value(numpy_state, monkeypatch, verdict):
    values = _integer_edge_values()
    with np.errstate(invalid="ignore"):
        arr = np.array(values)
        oracle = np.isinf(arr) | (arr < 0.0) | (np.abs(arr - np.round(arr)) > 1e-10)
    if numpy_state == "absent":
        monkeypatch.setitem(sys.modules, "numpy", None)
    for value, invalid in zip(values, oracle):
        expected = (POISSON + str([value]), None) if invalid else None
        assert verdict(lambda: run("poisson", [value])) == expected, value


@pytest.mark.parametrize(
    "positions",
    [[0], [1023], [1024], [1023, 1024, 2047, 2048, 2999], [5, 7, 1030, 1031, 1032, 1033, 2990], [2999]],
)
@pytest.mark.parametrize("family", ["gaussian", "exponential", "poisson", "binomial"])
def test_offenders_across_block_edges_are_listed_in_order(family, positions, verdict):
    values = np.ones(3000)
    for k, p in enumerate(positions):
        values[p] = -INF if k % 2 else INF
    if family != "gaussian":
        values[positions] = -(np.arange(len(positions)) + 1.0)
    with np.errstate(invalid="ignore"):
        expected = values[positions][:5].tolist()
    prefix = {"gaussian": FINITE["gaussian"], "exponential": POSITIVE["exponential"],
              "poisson": POISSON, "binomial": BINOMIAL_NUMERIC}[family]
    assert verdict(lambda: run(family, values, Ntrials=2)) == (prefix + str(expected), None)


def test_dropped_numpy_failure_is_not_attached_to_the_refusal(no_numpy):
    with pytest.raises(S.SafetyError) as info:
        run("gaussian", [1.0, INF])
    assert info.value.__cause__ is None and info.value.__context__ is None


def test_dropped_numeric_failure_is_not_attached_to_the_conversion_refusal():
    with pytest.raises(S.SafetyError) as info:
        run("poisson", [1, "x"])
    cause = info.value.__cause__
    # the element path walks numpy's flattened array: its items are numpy strings
    assert type(cause) is ValueError and str(cause) == "could not convert string to float: " + repr(np.str_("x"))
    assert info.value.__suppress_context__
    assert cause.__context__ is None


class LyingMath:
    """A stand-in for the module's `math`: infinite above 100, missing below -100."""

    def __init__(self):
        self.calls = []

    def isinf(self, v):
        self.calls.append(("isinf", v))
        return v > 100

    def isnan(self, v):
        self.calls.append(("isnan", v))
        return v < -100


@pytest.mark.parametrize(
    "family, response, expected",
    [
        ("gaussian", [1.0, 500.0, INF], FINITE["gaussian"] + "[500.0, inf]"),
        ("exponential", [-500.0, 500.0, 2.0, 0.0], POSITIVE["exponential"] + "[500.0, 0.0]"),
        ("poisson", [-500.0, 500.0, 2.5, 3.0], POISSON + "[500.0, 2.5]"),
        ("binomial", [-500.0, 1.0, -1.0], BINOMIAL_ELEMENT + "[-1.0]"),
    ],
)
def test_element_path_asks_the_modules_math_at_call_time(no_numpy, monkeypatch, family, response, expected, verdict):
    fake = LyingMath()
    monkeypatch.setattr(S, "math", fake)
    assert verdict(lambda: run(family, response)) == (expected, None)
    assert fake.calls


def test_element_path_judges_every_value_before_listing(no_numpy, monkeypatch, verdict):
    fake = LyingMath()
    monkeypatch.setattr(S, "math", fake)
    response = [float(v) for v in range(101, 108)]
    assert verdict(lambda: run("gaussian", response)) == (FINITE["gaussian"] + str(response[:5]), None)
    assert fake.calls == [("isinf", v) for v in response]


def test_numeric_path_does_not_consult_math(monkeypatch, verdict):
    fake = LyingMath()
    monkeypatch.setattr(S, "math", fake)
    assert verdict(lambda: run("gaussian", [1.0, 500.0, INF])) == (FINITE["gaussian"] + "[inf]", None)
    assert fake.calls == []


def test_element_path_without_math_in_the_module(no_numpy, monkeypatch):
    monkeypatch.delattr(S, "math")
    assert run("gaussian", []) is None  # nothing to judge, nothing looked up
    with pytest.raises(NameError) as info:
        run("gaussian", [1.0])
    assert str(info.value) == "name 'math' is not defined"


class Halt(BaseException):
    """Outside the Exception family, like a keyboard interrupt."""


class Halting:
    def __float__(self):
        raise Halt()


def survival_kwargs(time):
    from quorval.surv import vesk_surv

    return {"model": {"response": vesk_surv(time)}}


@pytest.mark.parametrize("numpy_state", ["present", "absent"])
@pytest.mark.parametrize(
    "call",
    [
        lambda: S._as_float_list("E", [1.0, Halting()]),
        lambda: S._normalize_positive_sequence("scale", Halting()),
        lambda: S._coerce_length([Halting()]),
        lambda: S._infer_observation_count({"data": {"y": [Halting()]}}),
        lambda: run("gaussian", [1.0, Halting()]),
        lambda: run("gamma", [1.0, Halting()]),
        lambda: run("poisson", [1.0, Halting()]),
        lambda: run("binomial", [1.0, Halting()], Ntrials=[2, 2]),
        lambda: S.enforce_beta_support({"model": {"response": [0.5, Halting()]}}, families=("beta",)),
    ],
)
def test_errors_outside_the_exception_family_pass_through(monkeypatch, numpy_state, call):
    if numpy_state == "absent":
        monkeypatch.setitem(sys.modules, "numpy", None)
    with pytest.raises(Halt):
        call()


def test_survival_value_checks_let_errors_outside_the_exception_family_through():
    # the guard that ends the check silently catches only the Exception family
    with pytest.raises(Halt):
        S.enforce_survival_response(survival_kwargs([1.0, Halting()]), families=("coxph",))


# ------------------------------------------------------------ Ntrials after the response

def flipping_dtype():
    """Ntrials in a float64 dtype that carries metadata (a dtype of its
    own), and a response item whose float() gives that dtype the other byte
    order in place, as numpy's own __setstate__ lets it."""
    bound = np.full(4, 5.0, dtype=np.dtype(np.float64, metadata={"of": "trials"}))
    state = list(bound.dtype.__reduce__()[2])
    state[1] = ">" if state[1] in "<=" else "<"

    class Flips:
        def __float__(self):
            bound.dtype.__setstate__(tuple(state))
            return 1.0

    return [Flips(), 1.0, 2.0, 3.0], bound


def rewriting_list():
    """Ntrials as a plain list that a response item's float() rewrites."""
    bound = [5.0, 5.0, 5.0, 5.0]

    class Rewrites:
        def __float__(self):
            bound[:] = [0.5] * 4
            return 1.0

    return [Rewrites(), 1.0, 2.0, 3.0], bound


@pytest.mark.parametrize("make", [flipping_dtype, rewriting_list], ids=["dtype flipped", "list rewritten"])
@pytest.mark.parametrize("family", ["binomial", "xbinomial", "betabinomial"])
def test_ntrials_is_read_after_the_response_as_numpys_road_reads_it(make, family):
    # numpy's road converts the response, then Ntrials as it is by then:
    # the bound the response's items changed is the one the values meet.
    def check(response, bound):
        return ending(lambda: S.enforce_binomial_support({"model": {"response": response}, "Ntrials": bound},
                                                         families=(family,)))

    response, bound = make()
    converted = np.asarray(response, dtype=float)
    numpys = check(converted, bound)
    assert numpys[:2] == ("raised", "SafetyError")
    assert check(*make()) == numpys


def test_ntrials_is_not_converted_when_every_value_is_missing():
    # numpy's road returns before it converts Ntrials then.
    asked = []

    class Bound:
        def __array__(self, dtype=None, copy=None):
            asked.append(dtype)
            return np.full(2, 5.0)

    assert S.enforce_binomial_support({"model": {"response": [NAN, NAN]}, "Ntrials": Bound()},
                                      families=("binomial",)) is None
    assert asked == []


# ------------------------------------------------------------ complex values

COMPLEX = {
    "array": lambda: np.array([1 + 2j, 3 + 0j]),
    "complex64 array": lambda: np.array([1 + 2j, 3], np.complex64),
    "list of numpy's complex": lambda: [np.complex128(1 + 2j), 3.0],
    "list of complex": lambda: [1 + 2j, 3.0],
    "strided": lambda: np.array([1 + 2j, 0, 3 + 0j, 0])[::2],
}


@pytest.mark.parametrize("value", list(COMPLEX))
@pytest.mark.parametrize("family", ["gaussian", "gamma", "poisson", "beta"])
def test_a_complex_response_warns_as_numpy_does(family, value):
    # numpy's float conversion keeps the real parts and warns that it
    # discards the imaginary ones: so does the check, with the same ending.
    def check(response):
        return ending(lambda: getattr(S, f"enforce_{family}_support")({"model": {"response": response}},
                                                                     families=(family,)))

    numpys = check(np.asarray(COMPLEX[value]()))
    got = check(COMPLEX[value]())
    assert ("ComplexWarning", "Casting complex values to real discards the imaginary part") in got[-1]
    assert got == numpys

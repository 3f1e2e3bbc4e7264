"""scale: admitted for gaussian, logistic, t and nbinomial (strictly
positive values) and xbinomial, gamma and beta (non-negative values, at most
1 for xbinomial); never infinite or NaN."""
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
ONLY = GATE_PREFIX + "'scale' is only permitted for gaussian, nbinomial, xbinomial, gamma, beta, logistic, or t likelihoods."
STRICT = GATE_PREFIX + "all entries in 'scale' must be strictly positive for gaussian/logistic/t/nbinomial; found invalid values {}."
NONNEG = GATE_PREFIX + "'scale' must be non-negative for xbinomial/gamma/beta; found invalid values {}."
BOUND = GATE_PREFIX + "'scale' entries for xbinomial must be <= 1; found values above 1: {}."
UNREADABLE = GATE_PREFIX + "could not interpret 'scale' as numeric values."


@pytest.fixture
def scale_check(verdict):
    """What enforce_scale_usage comes to for these kwargs and families."""
    return lambda kwargs, families: verdict(lambda: S.enforce_scale_usage(kwargs, families=families))


CASES = [
    # admission
    (None, ("poisson",), None),
    ([1.0], ("poisson",), (ONLY, None)),
    ([1.0], ("poisson", "gaussian"), None),
    ([1.0], ("Gaussian",), (ONLY, None)),
    ("abc", ("poisson",), (ONLY, None)),  # admission comes before conversion
    ([], ("gaussian",), None),
    ([], ("beta",), None),
    # strictly positive group
    ([1.0, 0.0, -2.5, NAN], ("gaussian",), (STRICT.format("[0.0, -2.5, nan]"), None)),
    ([0.0], ("logistic",), (STRICT.format("[0.0]"), None)),
    ([-0.0], ("t",), (STRICT.format("[-0.0]"), None)),
    ([NAN], ("nbinomial",), (STRICT.format("[nan]"), None)),
    ([1e-300, 5.0], ("gaussian",), None),
    # an infinite scale is refused by either rule
    ([2.0, INF], ("gaussian",), (STRICT.format("[inf]"), None)),
    ([-INF], ("gaussian",), (STRICT.format("[-inf]"), None)),
    ([INF], ("gamma",), (NONNEG.format("[inf]"), None)),
    ([INF], ("xbinomial",), (NONNEG.format("[inf]"), None)),
    ([-1, -2, -3, -4, -5, -6, -7], ("gaussian",), (STRICT.format("[-1.0, -2.0, -3.0, -4.0, -5.0]"), None)),
    # non-negative group
    ([0.0, 3.0], ("gamma",), None),
    ([0.0], ("beta",), None),
    ([-0.0], ("xbinomial",), None),
    ([NAN], ("beta",), (NONNEG.format("[nan]"), None)),
    ([-1.0, 2.0], ("gamma", "xbinomial"), (NONNEG.format("[-1.0]"), None)),
    # the xbinomial bound, 1 + 1e-12
    ([1.0, 1.0000000000005], ("xbinomial",), None),
    ([1.000000000001], ("xbinomial",), None),
    ([1.000000000002, 0.5, 1.5], ("xbinomial",), (BOUND.format("[1.000000000002, 1.5]"), None)),
    ([1.5], ("gamma",), None),
    # one strictly positive family decides for the whole call
    ([5.0], ("gaussian", "xbinomial"), None),
    ([0.5, 0.0], ("gaussian", "xbinomial"), (STRICT.format("[0.0]"), None)),
    # no length test
    ([1.0], ("gaussian",), None),
    # conversion
    ("abc", ("gaussian",), (UNREADABLE, ValueError)),
    ([1.0, "x"], ("gamma",), (UNREADABLE, ValueError)),
]


@pytest.mark.parametrize("numpy_state", ["present", "absent"])
@pytest.mark.parametrize("scale, families, expected", CASES)
def test_scale(scale_check, monkeypatch, numpy_state, scale, families, expected):
    if numpy_state == "absent":
        monkeypatch.setitem(sys.modules, "numpy", None)
    assert scale_check({"scale": scale, "data": {"y": list(range(100))}}, families) == expected


@pytest.mark.parametrize(
    "scale, expected",
    [
        (2.0, None),
        (0.0, (STRICT.format("[0.0]"), None)),
        ([[1.0, 0.0], [2.0, -1.0]], (STRICT.format("[0.0, -1.0]"), None)),
        (np.array([1.0, 0.0, 2.0], dtype=">f8"), (STRICT.format("[0.0]"), None)),
        (np.arange(6, dtype=np.int32), (STRICT.format("[0.0]"), None)),
        pytest.param(pd and pd.Series([1.0, None]), (STRICT.format("[nan]"), None), marks=pytest.mark.needs("pandas")),
        pytest.param(pd and pd.DataFrame({"a": [1.0, 2.0], "s": [3.0, -1.0]})["s"],
                     (STRICT.format("[-1.0]"), None), marks=pytest.mark.needs("pandas")),
    ],
)
def test_numeric_inputs(scale_check, scale, expected):
    assert scale_check({"scale": scale}, ("gaussian",)) == expected


def test_family_derived_from_kwargs(scale_check):
    assert scale_check({"family": [" Gaussian "], "scale": [0.0]}, None) == (STRICT.format("[0.0]"), None)
    assert scale_check({"scale": [0.0]}, None) == (ONLY, None)


def test_large_scale_lists_the_first_five_like_numpy(scale_check):
    scale = np.full(1_000_000, 0.5)
    scale[[0, 4095, 4096, 600_000, 600_001, 999_999]] = [-1.0, NAN, 2.0, -INF, -3.0, -4.0]
    bad = scale[(scale < 0) | np.isnan(scale) | np.isinf(scale)][:5].tolist()
    assert scale_check({"scale": scale}, ("gamma",)) == (NONNEG.format(bad), None)
    above = scale[scale > 1 + 1e-12][:5].tolist()
    scale[(scale < 0) | np.isnan(scale) | np.isinf(scale)] = 0.25
    assert scale_check({"scale": scale}, ("xbinomial",)) == (BOUND.format(above[:5]), None)


def test_the_conversion_is_looked_up_by_name(scale_check, monkeypatch):
    calls = []
    monkeypatch.setattr(S, "_normalize_positive_sequence", lambda name, values: calls.append((name, values)) or [0.0])
    assert scale_check({"scale": "x"}, ("gaussian",)) == (STRICT.format("[0.0]"), None)
    assert calls == [("scale", "x")]


class LyingMath:
    """isnan says yes above 100; isinf never."""

    def __init__(self):
        self.calls = []

    def isnan(self, v):
        self.calls.append(v)
        return v > 100

    def isinf(self, v):
        return False


def test_nan_test_asks_the_modules_math(scale_check, monkeypatch):
    fake = LyingMath()
    monkeypatch.setattr(S, "math", fake)
    assert scale_check({"scale": [1.0, 500.0, -1.0]}, ("gamma",)) == (NONNEG.format("[500.0, -1.0]"), None)
    assert fake.calls


def test_gate_runs_scale_before_the_control_check(gate_refusal):
    assert gate_refusal({"family": "poisson", "scale": [1.0], "control": "not a mapping"}) == ONLY

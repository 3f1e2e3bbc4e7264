"""Structural rules of the clinear, seasonal, ar and generic latent models:
the range of clinear, the season length and the autoregressive order, and
the square Cmatrix of the generic models."""

import math
import sys

import pytest

from tests._safety.conftest import GATE_PREFIX

np = pytest.importorskip("numpy")
try:
    import scipy.sparse as sp
except ImportError:  # the cases that use it are marked needs("scipy")
    sp = None

INF = math.inf
NAN = math.nan

RANGE_SHAPE = GATE_PREFIX + "clinear 'range' must be a two-value sequence (low, high)."
RANGE_NUMERIC = GATE_PREFIX + "clinear 'range' entries must be numeric."
RANGE_ORDER = GATE_PREFIX + "clinear 'range' requires low < high (NaN not allowed)."
RANGE_INF = (
    GATE_PREFIX + "clinear 'range' with (-Inf, high) where high is finite is not supported by R-VESK. "
    "Use (low, Inf), (low, high) both finite, or (-Inf, Inf)."
)
SEASON_MISSING = (
    GATE_PREFIX + "seasonal model requires 'season.length' parameter (the periodicity m of the "
    "seasonal component)."
)
SEASON_INT = GATE_PREFIX + "seasonal 'season.length' must be a positive integer."
SEASON_LOW = GATE_PREFIX + "seasonal 'season.length' must be at least 2."
ORDER_MISSING = (
    GATE_PREFIX + "ar model requires 'order' parameter (the autoregressive order p, must be 1-10)."
)
ORDER_INT = GATE_PREFIX + "ar 'order' must be a positive integer (1-10)."
NO_CMATRIX = GATE_PREFIX + "generic/generic0/1/2 models require 'Cmatrix'."
NOT_SQUARE = GATE_PREFIX + "generic* model 'Cmatrix' must be a square matrix."


def order_range(n):
    return GATE_PREFIX + f"ar 'order' must be between 1 and 10 (inclusive); got {n}."




class Floaty:
    def __init__(self, v):
        self.v = v

    def __float__(self):
        return self.v


# ------------------------------------------------------------ clinear range

@pytest.mark.parametrize(
    "rng",
    [None, [0, 1], (0, 1), ("0", "1"), (True, 2), (-1e300, INF), (-INF, INF), (0.5, INF),
     (Floaty(0.0), Floaty(1.0)), (np.float32(0), np.int64(3))],
)
def test_clinear_ranges_that_pass(effect, rng):
    entry = {"model": "clinear", "covariate": "x", "range": rng}
    out = effect.run(entry)
    assert out["range"] is rng  # the user's own object, unconverted


@pytest.mark.parametrize(
    "rng, message",
    [
        ([1, 2, 3], RANGE_SHAPE), ([1], RANGE_SHAPE), ([], RANGE_SHAPE), ((), RANGE_SHAPE),
        ("ab", RANGE_SHAPE), (np.array([0.0, 1.0]), RANGE_SHAPE), ({0, 1}, RANGE_SHAPE),
        ({"low": 0, "high": 1}, RANGE_SHAPE), (5, RANGE_SHAPE),
        ((1, 1), RANGE_ORDER), ((2, 1), RANGE_ORDER), ((NAN, 1), RANGE_ORDER),
        ((0, NAN), RANGE_ORDER), (("nan", 1), RANGE_ORDER), ((INF, INF), RANGE_ORDER),
        ((-INF, -INF), RANGE_ORDER),
        ((-INF, 0), RANGE_INF), (("-inf", "1e3"), RANGE_INF),
    ],
)
def test_clinear_ranges_refused(effect, rng, message):
    err = effect.refused([{"model": " CLinear ", "covariate": "x", "range": rng}])
    assert str(err) == message and err.__cause__ is None


@pytest.mark.parametrize(
    "rng, cause",
    [
        (("abc", 1), ValueError),
        ((None, 1), TypeError),
        (([0], 1), TypeError),
        ((0, "x"), ValueError),
        ((10**400, 1), OverflowError),
        ((Floaty("not a float"), 1), TypeError),
    ],
)
def test_clinear_range_ends_must_convert(effect, rng, cause):
    err = effect.refused([{"model": "clinear", "covariate": "x", "range": rng}])
    assert str(err) == RANGE_NUMERIC and type(err.__cause__) is cause


def test_clinear_range_comes_before_its_hyperparameters(effect):
    err = effect.refused([{"model": "clinear", "covariate": "x", "range": (2, 1), "hyper": 5}])
    assert str(err) == RANGE_ORDER


def test_clinear_range_asks_a_replaced_math_module(safety, effect, monkeypatch):
    class Math:
        isnan = staticmethod(math.isnan)
        isinf = staticmethod(lambda v: True)  # every end looks infinite
        isfinite = staticmethod(lambda v: True)

    monkeypatch.setattr(safety, "math", Math)
    assert str(effect.refused([{"model": "clinear", "covariate": "x", "range": (-1, 1)}])) == RANGE_INF


@pytest.mark.parametrize("value", [1, "abc", [0, 1], {"a": 1}])
def test_linear_prior_keys_are_not_examined(effect, value):
    effect.run({"model": "linear", "covariate": "x", "mean.linear": value, "prec.linear": value})


# ------------------------------------------------------------ seasonal and ar

@pytest.mark.parametrize("value", [12, 2, 12.0, "12", " 12 ", np.int64(4), np.float64(3.0), 10**30])
def test_season_lengths_that_pass(effect, value):
    assert effect.run({"model": "seasonal", "id": "t", "season.length": value})[
        "season.length"] is value


@pytest.mark.parametrize(
    "value, message, cause",
    [
        (None, SEASON_MISSING, None),
        (1, SEASON_LOW, None), (0, SEASON_LOW, None), (-4, SEASON_LOW, None),
        (True, SEASON_LOW, None),
        ("12.0", SEASON_INT, ValueError), ("twelve", SEASON_INT, ValueError),
        (NAN, SEASON_INT, ValueError), ([12], SEASON_INT, TypeError),
        # whole numbers only: int() would read these as 2, 12 and 1
        (2.5, SEASON_INT, None), (12.9, SEASON_INT, None), (1.9, SEASON_INT, None),
        (np.float32(2.5), SEASON_INT, None),
    ],
)
def test_season_lengths_refused(effect, value, message, cause):
    entry = {"model": "Seasonal", "id": "t", "hyper": "invalid too"}
    if value is not None:
        entry["season.length"] = value
    err = effect.refused([entry])
    assert str(err) == message
    assert (err.__cause__ is None) if cause is None else (type(err.__cause__) is cause)


def test_infinite_season_length_raises_the_hosts_overflow_error(effect):
    with pytest.raises(OverflowError):
        effect.run({"model": "seasonal", "id": "t", "season.length": INF})


@pytest.mark.parametrize("value", [1, 10, True, "3", " 7", 4.0, np.int32(2)])
def test_orders_that_pass(effect, value):
    assert effect.run({"model": "ar", "id": "t", "order": value})["order"] is value


@pytest.mark.parametrize(
    "value, message, cause",
    [
        (None, ORDER_MISSING, None),
        (0, order_range(0), None), (11, order_range(11), None), (-1, order_range(-1), None),
        (False, order_range(0), None), ("-3", order_range(-3), None),
        (10**30, order_range(10**30), None),
        ("3.0", ORDER_INT, ValueError), ([3], ORDER_INT, TypeError),
        (10.7, ORDER_INT, None), (0.5, ORDER_INT, None), (-2.5, ORDER_INT, None),
    ],
)
def test_orders_refused(effect, value, message, cause):
    entry = {"model": "ar", "id": "t"}
    if value is not None:
        entry["order"] = value
    err = effect.refused([entry])
    assert str(err) == message
    assert (err.__cause__ is None) if cause is None else (type(err.__cause__) is cause)


def test_order_conversion_errors_outside_type_and_value_errors_propagate(effect):
    class Odd:
        def __int__(self):
            raise LookupError("odd")

    with pytest.raises(LookupError, match="odd"):
        effect.run({"model": "ar", "id": "t", "order": Odd()})


@pytest.mark.parametrize(
    "entry",
    [
        {"model": "ar1", "id": "t"},
        {"model": "iidkd", "id": "t", "order": "anything"},
        # the number of hyper entries of ar does not follow its order
        {"model": "ar", "id": "t", "order": 2, "hyper": [{}] * 11},
    ],
)
def test_order_rule_belongs_to_ar_alone(effect, entry):
    effect.run(entry)


# ---------------------------------------- whole numbers: order, season.length, variant

def number_type(**conversions):
    """A class whose dunders return (or raise) these values."""

    def dunder(value):
        def method(self):
            if isinstance(value, BaseException):
                raise value
            return value

        return method

    return type("UserNumber", (), {name: dunder(v) for name, v in conversions.items()})()


@pytest.mark.parametrize(
    "value, whole",
    [
        (2, True), (2.0, True), ("2", True), (np.int64(2), True), (np.float64(2.0), True),
        (number_type(__index__=2, __int__=2, __float__=2.0), True),
        (number_type(__index__=2), True),                       # float() goes through __index__
        (number_type(__int__=2), True),                         # no float at all
        (number_type(__index__=2, __float__=ValueError("none")), True),
        (2.5, False), (np.float32(2.5), False),
        (number_type(__int__=2, __float__=2.5), False),         # a fraction int() drops
        (number_type(__int__=2, __float__=NAN), False),
    ],
)
def test_whole_numbers_are_judged_alike_by_order_season_length_and_variant(safety, effect, value, whole):
    refusals = []
    try:
        effect.run({"model": "ar", "id": "t", "order": value})
    except safety.SafetyError as exc:
        refusals.append(str(exc))
    try:
        effect.run({"model": "seasonal", "id": "t", "season.length": value})
    except safety.SafetyError as exc:
        refusals.append(str(exc))
    try:
        safety.enforce_binomial_family_variant(
            {"family": "nbinomial", "control": {"family": {"variant": value}}})
    except safety.SafetyError as exc:
        refusals.append(str(exc))
    expected = [] if whole else [
        ORDER_INT, SEASON_INT, GATE_PREFIX + "control['family']['variant'] must be an integer (0 or 1)."]
    assert refusals == expected


# ------------------------------------------------------------ generic

@pytest.mark.parametrize(
    "cmatrix",
    [[[1, 0], [0, 1]], np.eye(3), np.zeros((0, 0)),
     pytest.param(sp and sp.eye(3, format="csr"), marks=pytest.mark.needs("scipy")), [["a", "b"], ["c", "d"]]],
)
@pytest.mark.parametrize("name", ["generic0", "generic1", " GENERIC2 "])
def test_square_cmatrix_passes(effect, name, cmatrix):
    out = effect.run({"model": name, "id": "u", "Cmatrix": cmatrix})
    assert out["Cmatrix"] is cmatrix and "hyper" not in out


@pytest.mark.parametrize(
    "cmatrix, message",
    [
        (None, NO_CMATRIX),
        (0, NOT_SQUARE), (False, NOT_SQUARE),
        (np.zeros((2, 3)), NOT_SQUARE), ([1, 2, 3, 4], NOT_SQUARE), (np.zeros((2, 2, 2)), NOT_SQUARE),
        pytest.param(sp and sp.csr_matrix((3, 4)), NOT_SQUARE, marks=pytest.mark.needs("scipy")),
    ],
)
def test_cmatrix_refused(effect, cmatrix, message):
    # the matrix is judged before any hyperparameter
    err = effect.refused([{"model": "generic0", "id": "u", "Cmatrix": cmatrix, "hyper": "bad"}])
    assert str(err) == message and err.__cause__ is None


class NoLength:
    """A matrix-like whose len() fails, as a scipy sparse matrix's does:
    numpy takes it as one value."""

    def __len__(self):
        raise TypeError("no length here")

    def __getitem__(self, i):
        return [1.0, 0.0]


@pytest.mark.parametrize(
    "cmatrix, scipy",
    [(NoLength, "present"), (NoLength, "blocked"),
     pytest.param(sp and (lambda: sp.eye(3, format="csr")), "blocked", marks=pytest.mark.needs("scipy"))],
    ids=["len fails", "len fails, scipy missing", "sparse, scipy missing"],
)
def test_cmatrix_whose_length_fails_is_one_value(effect, monkeypatch, cmatrix, scipy):
    # numpy takes such an object (a sparse matrix while scipy cannot be
    # imported) as one value, which is no square matrix: the refusal,
    # never the object's own error.
    value = cmatrix()
    if scipy == "blocked":
        monkeypatch.setitem(sys.modules, "scipy.sparse", None)
    err = effect.refused([{"model": "generic0", "id": "u", "Cmatrix": value}])
    assert str(err) == NOT_SQUARE and err.__cause__ is None


def test_missing_cmatrix(effect):
    assert str(effect.refused([{"model": "generic1", "id": "u"}])) == NO_CMATRIX


def test_cmatrix_numpy_refusal_reaches_the_caller(effect):
    with pytest.raises(ValueError):
        effect.run({"model": "generic0", "id": "u", "Cmatrix": [[1, 2], [3]]})


def test_without_scipy_dense_cmatrix_is_judged_the_same(effect, monkeypatch):
    monkeypatch.setitem(sys.modules, "scipy.sparse", None)
    effect.run({"model": "generic0", "id": "u", "Cmatrix": np.eye(2)})
    assert str(effect.refused([{"model": "generic0", "id": "u", "Cmatrix": np.ones((1, 2))}])) == NOT_SQUARE


@pytest.mark.needs("scipy")
def test_without_numpy_sparse_cmatrix_still_passes(effect, monkeypatch):
    monkeypatch.setitem(sys.modules, "numpy", None)
    effect.run({"model": "generic0", "id": "u", "Cmatrix": sp.eye(2, format="csr")})
    assert str(effect.refused([{"model": "generic0", "id": "u", "Cmatrix": sp.csr_matrix((1, 2))}])) == NOT_SQUARE
    with pytest.raises(ImportError):
        effect.run({"model": "generic0", "id": "u", "Cmatrix": [[1]]})

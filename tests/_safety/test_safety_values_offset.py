"""offset and weights for every family: finite values, weights also
strictly positive; numpy's float view first, float() of each item when numpy
cannot take the value."""
import array
import math
import sys
import types

import pytest

from tests._safety.conftest import GATE_PREFIX

np = pytest.importorskip("numpy")
try:
    import pandas as pd
except ImportError:  # the cases that use it are marked needs("pandas")
    pd = None

from quorval import _safety as S

NAN, INF = math.nan, math.inf
PREFIX = {
    "offset": GATE_PREFIX + "'offset' must contain finite values (no NaN/Inf); found invalid entries (showing up to 5): ",
    "weights": GATE_PREFIX + "'weights' must be strictly positive (> 0) and finite; found invalid entries (showing up to 5): ",
}
UNREADABLE = {key: GATE_PREFIX + f"could not interpret '{key}' as numeric values." for key in PREFIX}
CHECK = {"offset": S.enforce_offset_values, "weights": S.enforce_weights_values}


@pytest.fixture
def judge(verdict):
    """What the check of `key` comes to with `value` as that argument."""
    return lambda key, value: verdict(lambda: CHECK[key]({key: value, "family": "poisson"}))


def refused(key, listing):
    return PREFIX[key] + listing, None


BOTH_PATHS = [
    ("offset", [], None),
    ("offset", [1.0, -2.0, 0.0, 1e308], None),
    ("offset", [1.0, NAN, INF, -INF, 2.0], refused("offset", "[nan, inf, -inf]")),
    ("offset", [NAN] * 7, refused("offset", "[nan, nan, nan, nan, nan]")),
    ("offset", (1, "2", True), None),
    ("offset", {1.0: "a"}, None),
    ("weights", [0.5, 1.0, 1e-300], None),
    ("weights", [1.0, 0.0, -2.0, NAN], refused("weights", "[0.0, -2.0, nan]")),
    ("weights", [-0.0], refused("weights", "[-0.0]")),
    ("weights", [INF], refused("weights", "[inf]")),
    ("weights", [-1, -2, -3, -4, -5, -6, -7], refused("weights", "[-1.0, -2.0, -3.0, -4.0, -5.0]")),
    ("offset", [1.0, "abc"], (UNREADABLE["offset"], ValueError)),
    ("weights", "abc", (UNREADABLE["weights"], ValueError)),
    ("offset", [[1, 2], [3]], (UNREADABLE["offset"], TypeError)),
    ("weights", [10**400], (UNREADABLE["weights"], OverflowError)),
]

PATH_DEPENDENT = [
    # a number is one value for numpy; without numpy it cannot be iterated
    ("offset", 3.0, None, (UNREADABLE["offset"], TypeError)),
    ("weights", 0.0, refused("weights", "[0.0]"), (UNREADABLE["weights"], TypeError)),
    # nested lists are flattened row by row by numpy; float() refuses a row
    ("offset", [[1, 2], [3, NAN]], refused("offset", "[nan]"), (UNREADABLE["offset"], TypeError)),
    # None is NaN for numpy
    ("offset", [1.0, None], refused("offset", "[nan]"), (UNREADABLE["offset"], TypeError)),
    # a text numpy reads as one number; without it, its characters
    ("weights", "12", None, None),
    ("weights", "0", refused("weights", "[0.0]"), refused("weights", "[0.0]")),
    ("offset", "inf", refused("offset", "[inf]"), (UNREADABLE["offset"], ValueError)),
    # a set is one object element for numpy, which cannot make it a float
    ("offset", {1.0, INF}, refused("offset", "[inf]"), refused("offset", "[inf]")),
]


@pytest.mark.parametrize("numpy_state", ["present", "absent"])
@pytest.mark.parametrize("key, value, expected", BOTH_PATHS)
def test_values(judge, monkeypatch, numpy_state, key, value, expected):
    if numpy_state == "absent":
        monkeypatch.setitem(sys.modules, "numpy", None)
    assert judge(key, value) == expected


@pytest.mark.parametrize("key, value, with_numpy, without_numpy", PATH_DEPENDENT)
def test_values_by_path(judge, monkeypatch, key, value, with_numpy, without_numpy):
    assert judge(key, value) == with_numpy
    monkeypatch.setitem(sys.modules, "numpy", None)
    assert judge(key, value) == without_numpy


@pytest.mark.parametrize("key", ["offset", "weights"])
def test_absent_or_none_passes(key):
    assert CHECK[key]({}) is None
    assert CHECK[key]({key: None}) is None


@pytest.mark.parametrize(
    "value",
    [
        np.array([1.0, NAN, -1.0, 0.0, INF]),
        np.array([1.0, NAN, -1.0, 0.0, INF], dtype=">f8"),
        np.array([1.0, NAN, -1.0, 0.0, INF], dtype=np.float32),
        np.array([[1.0, NAN], [-1.0, 0.0]]),
        np.asfortranarray(np.array([[1.0, NAN], [-1.0, 0.0]])),
        np.array([1, 0, -3], dtype=np.int8),
        np.array([True, False]),
        np.arange(12.0).reshape(3, 4)[:, 1] - 5.0,
        pytest.param(pd and pd.Series([1.0, None, -2.0]), marks=pytest.mark.needs("pandas")),
        pytest.param(pd and pd.DataFrame({"a": [1.0, 2.0], "w": [0.0, NAN]})["w"], marks=pytest.mark.needs("pandas")),
        pytest.param(pd and pd.DataFrame({"a": [1.0, -2.0], "w": [0.0, NAN]}), marks=pytest.mark.needs("pandas")),
    ],
)
@pytest.mark.parametrize("key", ["offset", "weights"])
def test_numeric_layouts_like_numpy(judge, key, value):
    arr = np.asarray(value, dtype=float).reshape(-1)
    mask = ~np.isfinite(arr) if key == "offset" else ~np.isfinite(arr) | (arr <= 0.0)
    bad = arr[mask][:5].tolist()
    assert judge(key, value) == (refused(key, str(bad)) if bad else None)


@pytest.mark.parametrize("key", ["offset", "weights"])
def test_large_values_list_the_first_five_like_numpy(judge, key):
    rng = np.random.default_rng(3)
    value = rng.uniform(0.1, 3.0, size=1_000_000)
    value[[17, 1023, 1024, 333_333, 999_998, 999_999]] = [NAN, -INF, -1.0, INF, 0.0, NAN]
    mask = ~np.isfinite(value) if key == "offset" else ~np.isfinite(value) | (value <= 0.0)
    assert judge(key, value) == refused(key, str(value[mask][:5].tolist()))
    assert judge(key, np.abs(np.nan_to_num(value, nan=1.0, posinf=1.0, neginf=1.0)) + 0.5) is None


class LyingMath:
    def isfinite(self, v):
        return v < 100


def test_element_path_asks_the_modules_math(judge, monkeypatch):
    monkeypatch.setitem(sys.modules, "numpy", None)
    monkeypatch.setattr(S, "math", LyingMath())
    assert judge("offset", [1.0, 500.0, INF]) == refused("offset", "[500.0, inf]")


def test_numeric_path_failure_is_not_attached(monkeypatch):
    monkeypatch.setitem(sys.modules, "numpy", None)
    with pytest.raises(S.SafetyError) as exc:
        S.enforce_weights_values({"weights": 7})
    assert type(exc.value.__cause__) is TypeError
    assert exc.value.__cause__.__context__ is None


class Halt(BaseException):
    pass


class Halting:
    def __float__(self):
        raise Halt()


@pytest.mark.parametrize("numpy_state", ["present", "absent"])
@pytest.mark.parametrize("key", ["offset", "weights"])
def test_errors_outside_the_exception_family_pass_through(monkeypatch, numpy_state, key):
    if numpy_state == "absent":
        monkeypatch.setitem(sys.modules, "numpy", None)
    with pytest.raises(Halt):
        CHECK[key]({key: [1.0, Halting()]})


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({"family": "gaussian", "offset": [1.0, NAN], "weights": [0.0]}, PREFIX["offset"] + "[nan]"),
        ({"family": "gaussian", "offset": [1.0], "weights": [0.0]}, PREFIX["weights"] + "[0.0]"),
        # the response support checks come first
        ({"family": "gaussian", "model": {"response": [INF]}, "weights": [0.0]},
         GATE_PREFIX + "gaussian likelihood requires finite response values (no Inf); found invalid entries (showing up to 5): [inf]"),
    ],
)
def test_gate(gate_refusal, kwargs, expected):
    assert gate_refusal(kwargs) == expected


class Bytes(array.array):
    """A stand-in numpy array of one-byte cells."""

    def reshape(self, _):
        return self


@pytest.mark.parametrize("key", ["offset", "weights"])
def test_stand_in_numpy_cells_of_another_kind_are_not_read(judge, monkeypatch, key):
    fake = types.ModuleType("numpy")
    fake.asarray = fake.ascontiguousarray = lambda values, dtype=None: Bytes("b", [1, 2, 3, 4, 5, 6, 7, 8])
    monkeypatch.setitem(sys.modules, "numpy", fake)
    # the element path decides, on the values themselves
    assert judge(key, [1.0, -1.0]) == (None if key == "offset" else refused(key, "[-1.0]"))

"""The exposure E: admitted for poisson and nbinomial only; non-empty,
strictly positive and finite; one value per observation when the count can
be told."""
import array
import math
import sys
import tracemalloc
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
ONLY = GATE_PREFIX + "'E' (exposure) is only permitted for poisson or nbinomial likelihoods."
MSG = {
    "poisson": {
        "empty": GATE_PREFIX + "'E' (exposure) may not be empty.",
        "invalid": GATE_PREFIX + "'E' (exposure) must be strictly positive; found invalid values: {}.",
        "length": GATE_PREFIX + "'E' length ({}) must match number of observations ({}).",
    },
    "nbinomial": {
        "empty": GATE_PREFIX + "'E' (exposure) may not be empty for nbinomial.",
        "invalid": GATE_PREFIX + "'E' (exposure) must be strictly positive for nbinomial; found invalid values: {}.",
        "length": GATE_PREFIX + "'E' length ({}) must match number of observations ({}) for nbinomial.",
    },
}
UNREADABLE = GATE_PREFIX + "could not interpret 'E' as numeric values."
CHECK = {"poisson": S.enforce_poisson_exposure, "nbinomial": S.enforce_nbinomial_exposure}


# ---- admission -----------------------------------------------------------------------

@pytest.mark.parametrize(
    "kwargs, families, admitted",
    [
        ({"family": "gaussian"}, None, True),
        ({"family": "gaussian", "E": None}, None, True),
        ({"family": "gaussian", "E": []}, None, False),
        ({"family": "nbinomial2", "E": [1.0]}, None, False),
        ({"family": [" Poisson "], "E": [1.0]}, None, True),
        ({"family": ["gaussian", "nbinomial"], "E": [1.0]}, None, True),
        ({"E": [1.0]}, ("Poisson",), False),  # names passed in are not normalised
        ({"E": [1.0]}, None, False),  # no family at all
        ({"E": [1.0], "family": "poisson"}, (), False),  # families given win over the entry
        ({"E": "anything"}, ["poisson"], True),  # values are not looked at here
    ],
)
def test_exposure_usage(verdict, kwargs, families, admitted):
    assert verdict(lambda: S.enforce_exposure_usage(kwargs, families=families)) == (None if admitted else (ONLY, None))


# ---- values, the same with numpy and without -----------------------------------------

# (E, extra kwargs, expected: None | (message key, placeholders, cause type))
BOTH_PATHS = [
    ([1.0, 2.5, 1e-300], {}, None),
    ([0], {}, ("invalid", ["[0.0]"], None)),
    ([1, 0, -2, NAN, 5, -1, -3, 0], {}, ("invalid", ["[0.0, -2.0, nan, -1.0, -3.0]"], None)),
    ([-0.0, -INF], {}, ("invalid", ["[-0.0, -inf]"], None)),
    # an infinite exposure is refused like any other invalid value
    ([1.0, INF, 2.0], {}, ("invalid", ["[inf]"], None)),
    ([True, False], {}, ("invalid", ["[0.0]"], None)),
    (["2.5", "0"], {}, ("invalid", ["[0.0]"], None)),
    ([1.0, "abc"], {}, ("unreadable", [], ValueError)),
    ("abc", {}, ("unreadable", [], ValueError)),
    # the length test, once a count of observations can be told
    ([1.0, 2.0, 3.0], {"data": {"y": [1, 2, 3]}}, None),
    ([1.0, 2.0], {"data": {"y": [1, 2, 3]}}, ("length", [2, 3], None)),
    ([1.0], {"model": {"response": [4, 5, 6]}}, ("length", [1, 3], None)),
    ([1.0], {"model": {"response": [4]}}, None),
    ([1.0, 2.0], {"model": {"response": "y"}}, None),  # a column name without data: no count
    # sign before length
    ([0.0], {"data": {"y": [1, 2, 3]}}, ("invalid", ["[0.0]"], None)),
]

# (E, extra kwargs, with numpy, without numpy); "import" marks the host's
# ImportError of the value rule, which needs numpy once E holds a value.
PATH_DEPENDENT = [
    # a single number is one value either way
    (3.0, {"data": {"y": [1, 2, 3]}}, ("length", [1, 3], None), "import"),
    (3.0, {}, None, "import"),
    # a matrix counts all its cells; float() refuses a row
    ([[1, 2, 3], [4, 5, 6]], {"data": {"y": list(range(6))}}, None, ("unreadable", [], TypeError)),
    # None is NaN for numpy, no number for float()
    ([1.0, None], {}, ("invalid", ["[nan]"], None), ("unreadable", [], TypeError)),
]


def expected_outcome(family, expected):
    if expected == "import":
        return "import"
    if expected is None:
        return None
    key, args, cause = expected
    message = UNREADABLE if key == "unreadable" else MSG[family][key].format(*args)
    return message, cause


@pytest.mark.parametrize("family", ["poisson", "nbinomial"])
@pytest.mark.parametrize("numpy_state", ["present", "absent"])
@pytest.mark.parametrize("E, extra, expected", BOTH_PATHS)
def test_exposure_values(verdict, monkeypatch, family, numpy_state, E, extra, expected):
    kwargs = {"E": E, **extra}
    if numpy_state == "absent":
        monkeypatch.setitem(sys.modules, "numpy", None)
        if expected is None or expected[0] != "unreadable":
            expected = "import"  # past the emptiness test the value rule needs numpy
    assert verdict(lambda: CHECK[family](kwargs, families=(family,))) == expected_outcome(family, expected)


@pytest.mark.parametrize("family", ["poisson", "nbinomial"])
@pytest.mark.parametrize("E, extra, with_numpy, without_numpy", PATH_DEPENDENT)
def test_exposure_values_by_path(verdict, monkeypatch, family, E, extra, with_numpy, without_numpy):
    kwargs = {"E": E, **extra}
    assert verdict(lambda: CHECK[family](kwargs, families=(family,))) == expected_outcome(family, with_numpy)
    monkeypatch.setitem(sys.modules, "numpy", None)
    assert verdict(lambda: CHECK[family](kwargs, families=(family,))) == expected_outcome(family, without_numpy)


@pytest.mark.parametrize("family", ["poisson", "nbinomial"])
@pytest.mark.parametrize("E", [[], (), np.array([]), np.zeros((0, 3)),
                               pytest.param(pd and pd.Series([], dtype=float), marks=pytest.mark.needs("pandas"))])
def test_empty_exposure(verdict, family, E):
    assert verdict(lambda: CHECK[family]({"E": E}, families=(family,))) == (MSG[family]["empty"], None)


@pytest.mark.parametrize("family", ["poisson", "nbinomial"])
@pytest.mark.parametrize("E", [[], (), set(), {}])
def test_empty_exposure_without_numpy(verdict, no_numpy, family, E):
    # the emptiness test comes before numpy is needed
    assert verdict(lambda: CHECK[family]({"E": E}, families=(family,))) == (MSG[family]["empty"], None)


def test_missing_numpy_is_the_hosts_import_error(no_numpy):
    with pytest.raises(ImportError) as exc:
        S.enforce_poisson_exposure({"E": [1.0]}, families=("poisson",))
    assert str(exc.value) == "import of numpy halted; None in sys.modules"


@pytest.mark.parametrize(
    "kwargs, families",
    [
        ({"family": "gaussian", "E": [0.0]}, None),
        ({"E": [0.0]}, ("Poisson",)),
        ({"E": [0.0]}, None),
        ({"family": "poisson"}, None),
        ({"family": "poisson", "E": None}, None),
    ],
)
def test_value_checks_return_without_their_family_or_E(kwargs, families):
    assert S.enforce_poisson_exposure(kwargs, families=families) is None
    assert S.enforce_nbinomial_exposure(kwargs, families=families) is None


def test_family_derived_from_kwargs(verdict):
    assert verdict(lambda: S.enforce_nbinomial_exposure({"family": [" NBinomial "], "E": [0]})) == (
        MSG["nbinomial"]["invalid"].format("[0.0]"), None)


# ---- numeric inputs of every layout --------------------------------------------------

@pytest.mark.parametrize(
    "E",
    [
        np.array([1.0, 0.0, 2.0, -1.0]),
        np.array([1.0, 0.0, 2.0, -1.0], dtype=">f8"),
        np.array([1.0, 0.0, 2.0, -1.0], dtype=np.float32),
        np.array([1, 0, 2, -1], dtype=np.int64),
        np.array([[1.0, 0.0], [2.0, -1.0]]),
        np.asfortranarray(np.array([[1.0, 2.0], [0.0, -1.0]])),
        np.array([1.0, 9.0, 0.0, 9.0, 2.0, 9.0, -1.0, 9.0])[::2],
        pytest.param(pd and pd.Series([1.0, 0.0, 2.0, -1.0]), marks=pytest.mark.needs("pandas")),
        pytest.param(pd and pd.DataFrame({"a": [1.0, 2.0], "b": [0.0, -1.0]})["b"], marks=pytest.mark.needs("pandas")),
    ],
)
def test_numeric_layouts_are_read_row_by_row(verdict, E):
    expected = np.asarray(E, dtype=float).reshape(-1)
    listing = str(expected[~(expected > 0)][:5].tolist())
    assert verdict(lambda: S.enforce_poisson_exposure({"E": E}, families=("poisson",))) == (
        MSG["poisson"]["invalid"].format(listing), None)


@pytest.mark.needs("pandas")
def test_pandas_column_with_missing_values(verdict):
    frame = pd.DataFrame({"E": [1.0, None, 2.0]})
    assert verdict(lambda: S.enforce_poisson_exposure({"E": frame["E"]}, families=("poisson",))) == (
        MSG["poisson"]["invalid"].format("[nan]"), None)


def test_large_exposure_lists_the_first_five_like_numpy(verdict):
    rng = np.random.default_rng(7)
    E = rng.uniform(0.5, 2.0, size=1_000_003)
    positions = [0, 1023, 1024, 5000, 777_777, 1_000_002]
    E[positions] = [0.0, -1.0, NAN, INF, -2.0, -3.0]
    expected = E[~(E > 0) | np.isinf(E)][:5].tolist()
    assert verdict(lambda: S.enforce_poisson_exposure({"E": E}, families=("poisson",))) == (
        MSG["poisson"]["invalid"].format(expected), None)


# ---- late binding ----------------------------------------------------------------------

def test_helpers_are_looked_up_by_name(verdict, monkeypatch):
    calls = []

    def as_float_list(name, values):
        calls.append((name, values))
        return [2.0, 3.0]

    monkeypatch.setattr(S, "_as_float_list", as_float_list)
    monkeypatch.setattr(S, "_infer_observation_count", lambda kwargs: calls.append("count") or 5)
    assert verdict(lambda: S.enforce_poisson_exposure({"E": "x"}, families=("poisson",))) == (
        MSG["poisson"]["length"].format(2, 5), None)
    assert calls == [("E", "x"), "count"]


def test_count_compared_with_the_hosts_inequality(monkeypatch):
    class Count:
        def __ne__(self, other):
            return False

        def __eq__(self, other):
            return True

        def __format__(self, spec):
            return "many"

    monkeypatch.setattr(S, "_infer_observation_count", lambda kwargs: Count())
    assert S.enforce_poisson_exposure({"E": [1.0, 2.0]}, families=("poisson",)) is None


# ---- through the gate ----------------------------------------------------------------

@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({"family": "gaussian", "E": [1.0]}, ONLY),
        ({"family": ["poisson", "nbinomial"], "E": [0.0]}, MSG["poisson"]["invalid"].format("[0.0]")),
        ({"family": "nbinomial", "E": [1.0, 2.0], "model": {"response": [1, 2, 3]}}, MSG["nbinomial"]["length"].format(2, 3)),
        ({"family": "poisson", "E": [1.0, 2.0], "model": {"response": [1, 2]}}, None),
    ],
)
def test_gate(gate_refusal, kwargs, expected):
    assert gate_refusal(kwargs) == expected


class Cells(array.array):
    """A stand-in numpy array: float64 cells that claim to be many more."""

    size = 10**9

    def astype(self, _):
        return self

    def reshape(self, _):
        return self


def test_stand_in_numpy_is_never_read_past_its_buffer(verdict, monkeypatch):
    fake = types.ModuleType("numpy")
    fake.ndarray = Cells
    fake.asarray = lambda values, dtype=None: Cells("d", [2.0, 0.0])
    monkeypatch.setitem(sys.modules, "numpy", fake)
    # the cells cannot be read in place, so the module's coercion decides
    assert S._as_float_list("E", "x") == [2.0, 0.0]
    assert verdict(lambda: S.enforce_poisson_exposure({"E": "x"}, families=("poisson",))) == (
        MSG["poisson"]["invalid"].format("[0.0]"), None)

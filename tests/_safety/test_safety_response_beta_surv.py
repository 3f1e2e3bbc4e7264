"""The beta response check (open or closed unit interval by the censoring
setting) and the survival response check (recognised survival response,
finite non-negative times and bounds, event codes 0 to 4)."""
import inspect
import math

import pytest

from tests._safety.conftest import GATE_PREFIX

np = pytest.importorskip("numpy")

from quorval import _safety as S
from quorval.surv import vesk_surv

INF, NAN = math.inf, math.nan

OPEN = GATE_PREFIX + "beta likelihood requires response values in (0,1) when censoring disabled; found invalid values (showing up to 5): "
CLOSED = GATE_PREFIX + "beta likelihood requires response values in [0,1] when censoring enabled; found invalid values (showing up to 5): "
BETA_UNREADABLE = GATE_PREFIX + "could not interpret response values for beta likelihood."

NO_SURV = GATE_PREFIX + "survival likelihoods require the response to be built via quorval.surv.vesk_surv(...)."
NOT_SURV = GATE_PREFIX + "survival likelihoods require the response to be an vesk_surv(...) object."
EVENT = GATE_PREFIX + "survival event indicators must be in {0, 1, 2, 3, 4}; found invalid entries (showing up to 5): "


def surv_values(name):
    return GATE_PREFIX + f"survival '{name}' values must be non-negative and finite; found invalid entries (showing up to 5): "


CENSORED = {"family": {"beta.censor.value": 0.1}}


def beta(response, control=None, families=("beta",), **extra):
    kwargs = {"model": {"response": response}, **extra}
    if control is not None:
        kwargs["control"] = control
    return S.enforce_beta_support(kwargs, families=families)


# (response, control, with numpy, without numpy)
BETA = [
    ([0.2, NAN, 0.7], None, None, None),
    ([], None, None, None),
    ([NAN, NAN], None, None, None),
    ([0, 0.5], None, (OPEN + "[0.]", None), (OPEN + "[0.0]", None)),
    ([0, 0.5], CENSORED, None, None),
    ([0, 0.5], {"family": {"beta.censor.value": None}}, (OPEN + "[0.]", None), (OPEN + "[0.0]", None)),
    ([0, 0.5], {"family": {"beta.censor.value": 0}}, None, None),
    ([0, 0.5], {"family": {"beta.censor.value": False}}, None, None),
    ([0, 0.5], {"family": "beta"}, (OPEN + "[0.]", None), (OPEN + "[0.0]", None)),
    ([0, 0.5], [1], (OPEN + "[0.]", None), (OPEN + "[0.0]", None)),
    ([0, 0.5], {}, (OPEN + "[0.]", None), (OPEN + "[0.0]", None)),
    ([1.0], CENSORED, None, None),
    ([1.0000001], CENSORED, (CLOSED + "[1.0000001]", None), (CLOSED + "[1.0000001]", None)),
    ([INF], CENSORED, (CLOSED + "[inf]", None), (CLOSED + "[inf]", None)),
    ([-INF], None, (OPEN + "[-inf]", None), (OPEN + "[-inf]", None)),
    ([-0.0, 0.0], CENSORED, None, None),
    ([1.5, 0], None, (OPEN + "[1.5 0. ]", None), (OPEN + "[1.5, 0.0]", None)),
    ([2, 0.5], None, (OPEN + "[2.]", None), (OPEN + "[2.0]", None)),
    ([0.5, 1, 2, 3, 4, 5, 6, 7], None, (OPEN + "[1. 2. 3. 4. 5.]", None), (OPEN + "[1.0, 2.0, 3.0, 4.0, 5.0]", None)),
    ([[0.1, 1.2], [0.3, 0.4]], None, (OPEN + "[1.2]", None), (BETA_UNREADABLE, TypeError)),
    (["a", 0.5], None, (BETA_UNREADABLE, ValueError), (BETA_UNREADABLE, ValueError)),
    # no element retry after numpy fails: a ragged list is unreadable at once
    ([[0.5], 0.5], None, (BETA_UNREADABLE, ValueError), (BETA_UNREADABLE, TypeError)),
    ([0.5, None], None, None, (BETA_UNREADABLE, TypeError)),
    (0.5, None, None, (BETA_UNREADABLE, TypeError)),
    (("y", "0.5"), None, None, (BETA_UNREADABLE, ValueError)),
]


@pytest.mark.parametrize("response, control, with_numpy, without_numpy", BETA)
def test_beta_with_numpy(response, control, with_numpy, without_numpy, verdict):
    assert verdict(lambda: beta(response, control)) == with_numpy


@pytest.mark.parametrize("response, control, with_numpy, without_numpy", BETA)
def test_beta_without_numpy(no_numpy, response, control, with_numpy, without_numpy, verdict):
    assert verdict(lambda: beta(response, control)) == without_numpy


def test_beta_listing_follows_numpys_print_options(verdict):
    with np.printoptions(precision=1):
        assert verdict(lambda: beta([1.26])) == (OPEN + "[1.3]", None)


def test_beta_trigger_and_missing_response():
    assert beta([5.0], families=("betabinomial",)) is None
    assert beta([5.0], families=("Beta",)) is None
    with pytest.raises(S.SafetyError):
        S.enforce_beta_support({"family": " BETA ", "model": {"response": [5.0]}})
    assert S.enforce_beta_support({"control": CENSORED}, families=("beta",)) is None
    assert S.enforce_beta_support({"model": {"response": "y"}}, families=("beta",)) is None


def test_beta_reads_control_before_the_response():
    class Broken(dict):
        def get(self, key, default=None):
            raise LookupError("control read")

    with pytest.raises(LookupError):
        S.enforce_beta_support({"control": Broken(family=1)}, families=("beta",))
    with pytest.raises(ValueError):  # the truth test of an array of several elements
        S.enforce_beta_support({"control": np.array([1, 2])}, families=("beta",))


def test_beta_does_not_read_control_when_beta_is_not_requested():
    class Broken(dict):
        def get(self, key, default=None):
            raise LookupError("control read")

    assert S.enforce_beta_support({"control": Broken(family=1)}, families=("gaussian",)) is None


def test_beta_family_block_subclass_answers_through_get():
    class Block(dict):
        def get(self, key, default=None):
            return 0.05 if key == "beta.censor.value" else default

    assert beta([0.0, 1.0], control={"family": Block()}) is None


# ---- survival -----------------------------------------------------------------------------

def surv(response=None, families=("weibullsurv",), **extra):
    kwargs = dict(extra)
    if response is not None:
        kwargs["model"] = {"response": response}
    return S.enforce_survival_response(kwargs, families=families)


def mapping(**entries):
    return vesk_surv(**{"time": entries.pop("time", [1.0])}, **entries)


# (response, with numpy, without numpy)
SURVIVAL = [
    (None, (NO_SURV, None), (NO_SURV, None)),
    ([1.0, 2.0], (NOT_SURV, None), (NOT_SURV, None)),
    ({"time": [1.0]}, (NOT_SURV, None), (NOT_SURV, None)),
    (mapping(time=[1.0, 0.0, 2.5], event=[1, 0, 1]), None, None),
    (mapping(time=[1.0, -1.0, NAN]), (surv_values("time") + "[-1.0, nan]", None), None),
    (mapping(time=[-1.0, -2, -3, -4, -5, -6, -7]), (surv_values("time") + "[-1.0, -2.0, -3.0, -4.0, -5.0]", None), None),
    (mapping(lower=[INF]), (surv_values("lower") + "[inf]", None), None),
    (mapping(upper=[[1.0, -2.0], [-INF, 0.0]]), (surv_values("upper") + "[-2.0, -inf]", None), None),
    (mapping(upper=None), None, None),
    (mapping(event=[0, 1, 2, 3, 4]), None, None),
    (mapping(event=[1, 5, 1.5, NAN]), (EVENT + "[5.0, 1.5, nan]", None), None),
    (mapping(event=[True, False]), None, None),
    (mapping(event=[-0.0, INF]), (EVENT + "[inf]", None), None),
    (mapping(event=3), None, None),
    (mapping(event=7), (EVENT + "[7.0]", None), None),
    # the first entry in the order time, lower, upper, event decides
    (mapping(time=[-1.0], event=[9]), (surv_values("time") + "[-1.0]", None), None),
    (mapping(time=[1.0], lower=[-2.0], upper=[-3.0]), (surv_values("lower") + "[-2.0]", None), None),
    # a value that cannot be converted ends the check silently
    (mapping(time=["a"], event=[9]), None, None),
    (mapping(time=["2"], event=[1]), None, None),
    (mapping(time=[[1.0], 2.0], event=[9]), None, None),
]


@pytest.mark.parametrize("response, with_numpy, without_numpy", SURVIVAL)
def test_survival_with_numpy(response, with_numpy, without_numpy, verdict):
    assert verdict(lambda: surv(response)) == with_numpy


@pytest.mark.parametrize("response, with_numpy, without_numpy", SURVIVAL)
def test_survival_without_numpy(no_numpy, response, with_numpy, without_numpy, verdict):
    assert verdict(lambda: surv(response)) == without_numpy


@pytest.mark.parametrize(
    "families, family, runs",
    [
        (("weibull",), None, False),
        (("coxph",), None, True),
        (("fmrisurv", "gaussian"), None, True),
        (("ExponentialSurv",), None, False),
        (None, " GammaSurv ", True),
        (None, None, False),
    ],
)
def test_survival_trigger(families, family, runs):
    kwargs = {} if family is None else {"family": family}
    if runs:
        with pytest.raises(S.SafetyError) as info:
            S.enforce_survival_response(kwargs, families=families)
        assert str(info.value) == NO_SURV
    else:
        assert S.enforce_survival_response(kwargs, families=families) is None


@pytest.mark.parametrize(
    "member, expected",
    [
        (["coxph"], "unhashable type: 'list'"),
        ({"coxph": 1}, "unhashable type: 'dict'"),
        # a set is looked up as the equal frozenset: no member, no error
        ({"coxph"}, None),
    ],
)
def test_survival_unhashable_family(member, expected):
    if expected is None:
        assert S.enforce_survival_response({}, families=[member]) is None
    else:
        with pytest.raises(TypeError) as info:
            S.enforce_survival_response({}, families=[member])
        assert str(info.value) == expected


def test_survival_predicate_is_found_late_and_its_errors_propagate(monkeypatch, verdict):
    calls = []
    monkeypatch.setattr(S, "is_vesk_surv", lambda obj: calls.append(obj) or 1)
    response = {"time": [-1.0]}
    assert verdict(lambda: surv(response)) == (surv_values("time") + "[-1.0]", None)
    assert calls == [response]

    class NotToday(Exception):
        pass

    def refuse(obj):
        raise NotToday()

    monkeypatch.setattr(S, "is_vesk_surv", refuse)
    with pytest.raises(NotToday):
        surv([1.0])

    monkeypatch.setattr(S, "is_vesk_surv", lambda obj: [1.0])
    assert surv([-1.0]) is None  # recognised, not a mapping: passes without value checks


def test_survival_get_errors_end_the_check_silently():
    class Exploding(type(vesk_surv([1.0]))):
        def get(self, key, default=None):
            raise LookupError(key)

    assert surv(Exploding(time=[-1.0])) is None


def test_survival_leaves_the_response_unchanged():
    response = vesk_surv([1.0, -1.0], event=[1, 1])
    before = repr(response)
    with pytest.raises(S.SafetyError):
        surv(response)
    assert repr(response) == before


# ---- function attributes ------------------------------------------------------------------

def test_function_attributes():
    assert S.enforce_beta_support.__doc__ == "Validate that beta response values are in valid range (NaN allowed as missing data)."
    assert S.enforce_survival_response.__doc__ is None
    for check in (S.enforce_beta_support, S.enforce_survival_response):
        assert check.__kwdefaults__ == {"families": None}
        assert check.__annotations__ == {"kwargs": "Dict[str, Any]", "families": "Iterable[str] | None", "return": "None"}
        assert str(inspect.signature(check)) == (
            "(kwargs: 'Dict[str, Any]', *, families: 'Iterable[str] | None' = None) -> 'None'")


@pytest.mark.parametrize(
    "response, control, expected",
    [
        # the stand-in calls 0.25 missing and 0.75 infinite
        ([0.25, 0.75, 0.5], None, OPEN + "[0.75]"),
        ([0.25, 0.0, 1.0], None, OPEN + "[0.0, 1.0]"),
        ([0.25, 0.0, 1.0], CENSORED, None),
    ],
)
def test_beta_element_path_asks_the_modules_math_at_call_time(no_numpy, monkeypatch, response, control, expected, verdict):
    calls = []

    class FakeMath:
        def isnan(self, v):
            calls.append(v)
            return v == 0.25

        def isinf(self, v):
            return v == 0.75

    monkeypatch.setattr(S, "math", FakeMath())
    got = verdict(lambda: beta(response, control))
    assert got == (None if expected is None else (expected, None))
    assert calls == response

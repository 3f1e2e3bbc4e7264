"""The response checks as the gate runs them: in their fixed places among
the other checks, on the snapshot of a realistic call."""
import math

import pytest

from tests._safety.conftest import GATE_PREFIX

np = pytest.importorskip("numpy")
try:
    import pandas as pd
except ImportError:  # the cases that use it are marked needs("pandas")
    pd = None

from quorval import _safety as S
from quorval.surv import vesk_surv

INF = math.inf


@pytest.mark.parametrize(
    "family, response, extra, expected",
    [
        ("gaussian", [1.0, 2.0], {}, None),
        ("Gaussian", [1.0, INF], {},
         GATE_PREFIX + "gaussian likelihood requires finite response values (no Inf); found invalid entries (showing up to 5): [inf]"),
        # gamma's support check runs early, before the count checks
        (["poisson", "gamma"], [-1.0], {},
         GATE_PREFIX + "gamma likelihood requires strictly positive response values; found invalid entries (showing up to 5): [-1.]"),
        # beta's check runs before the survival and count checks
        (["poisson", "beta"], [-1.0], {},
         GATE_PREFIX + "beta likelihood requires response values in (0,1) when censoring disabled; found invalid values (showing up to 5): [-1.]"),
        (["gaussian", "weibullsurv"], [1.0], {},
         GATE_PREFIX + "survival likelihoods require the response to be an vesk_surv(...) object."),
        ("weibullsurv", vesk_surv([1.0, 2.0], event=[1, 0]), {}, None),
        # the count checks in order poisson, nbinomial, binomial, then the positive ones
        (["exponential", "binomial", "nbinomial"], [-1.0], {"Ntrials": [5]},
         GATE_PREFIX + "nbinomial likelihood requires non-negative integer response values; found invalid entries (showing up to 5): [-1.0]"),
        ("binomial", [0, 3, 7], {"Ntrials": [5, 5, 5]},
         GATE_PREFIX + "binomial likelihood requires non-negative integer response values not exceeding Ntrials; found invalid entries (showing up to 5): [7.0]"),
        (["weibull", "lognormal", "exponential"], [0.0], {},
         GATE_PREFIX + "exponential likelihood requires strictly positive response values; found invalid entries (showing up to 5): [0.0]"),
        (["sn", "t", "logistic", "loglogistic"], [-INF], {},
         GATE_PREFIX + "loglogistic likelihood requires strictly positive response values; found invalid entries (showing up to 5): [-inf]"),
        (["sn", "t", "logistic"], [-INF], {},
         GATE_PREFIX + "logistic likelihood requires finite response values (no Inf); found invalid entries (showing up to 5): [-inf]"),
        (["sn", "t"], [-INF], {},
         GATE_PREFIX + "student-t likelihood requires finite response values (no Inf); found invalid entries (showing up to 5): [-inf]"),
    ],
)
def test_gate_runs_the_response_checks_in_order(gate_refusal, family, response, extra, expected):
    assert gate_refusal({"family": family, "model": {"response": response}, **extra}) == expected


@pytest.mark.needs("pandas")
def test_gate_on_a_dataframe_column(gate_refusal):
    frame = pd.DataFrame({"y": np.arange(10, dtype=np.int64), "x": np.linspace(0, 1, 10)})
    snapshot = S.capture_user_call((), {"family": "poisson", "model": {"response": "y"}, "data": frame})
    assert snapshot["__families__"] == ("poisson",)
    frame.loc[3, "y"] = -4
    assert gate_refusal({"family": "poisson", "model": {"response": "y"}, "data": frame}) == (
        GATE_PREFIX + "poisson likelihood requires non-negative integer response values; "
        "found invalid entries (showing up to 5): [-4.0]"
    )


def test_gate_calls_a_replaced_support_check(monkeypatch):
    seen = []
    monkeypatch.setattr(S, "enforce_poisson_support", lambda kwargs, *, families=None: seen.append(families))
    S.capture_user_call((), {"family": "poisson", "model": {"response": [-1]}})
    assert seen == [("poisson",)]

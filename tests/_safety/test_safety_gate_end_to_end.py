"""Whole model calls through capture_user_call: realistic calls that pass,
with the key facts of their snapshot (the normalised random effects written
into the caller's model included), and calls that are refused, with the
exact first message the gate gives."""

import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp

from quorval.spde import SPDE2PcMatern
from quorval.surv import vesk_surv

PREFIX = "quorval safety check: "
N = 12
MESH = SPDE2PcMatern(6, (0.5, 0.05), (1.0, 0.01))


def areal_counts():
    frame = pd.DataFrame({
        "cases": np.arange(N) % 5,
        "expected": np.linspace(1.0, 3.0, N),
        "x": np.linspace(-1.0, 1.0, N),
        "region": np.arange(1, N + 1),
    })
    return dict(
        family="poisson",
        model={"response": "cases", "fixed": ["x"],
               "random": {"region": {"model": "bym2", "graph": "map.graph", "scale.model": True,
                                     "hyper": {"prec": {"prior": "pc.prec", "param": [1, 0.01]},
                                               "phi": {"prior": "pc", "param": [0.5, 0.5]}}}}},
        data=frame,
        E=frame["expected"].to_numpy(),
        control={"compute": {"dic": True, "waic": True}, "predictor": {"compute": True}},
    )


def smooth_trend():
    t = np.arange(N, dtype=float)
    return dict(
        family="gaussian",
        model={"response": "y",
               "random": [{"id": "time", "model": "rw2", "scale.model": True, "constr": True,
                           "hyper": [{"prior": "pc.prec", "param": [1, 0.01]}]},
                          {"id": "week", "model": "seasonal", "season.length": 4,
                           "hyper": {"precision": {"prior": "loggamma", "param": [1, 5e-5]}}},
                          {"id": "obs", "model": "iid"}]},
        data={"y": np.sin(t) + 0.1 * t, "time": t, "week": t % 4, "obs": t},
        control={"vesk": {"strategy": "simplified.laplace", "int.strategy": "ccd"}},
        quantiles=[0.025, 0.5, 0.975],
    )


def trials_and_slope():
    return dict(
        family="binomial",
        model={"response": [0, 2, 3, 1],
               "random": [{"model": "clinear", "covariate": "dose", "range": (0, float("inf")),
                           "hyper": {"beta": {"prior": "normal", "param": [0, 1]}}},
                          {"model": "ar1", "id": "batch",
                           "hyper": {"rho": {"prior": "pc.cor1", "param": [0.9, 0.9]}}}]},
        Ntrials=[3, 3, 3, 3],
    )


def design_effects():
    z = np.kron(np.eye(3), np.ones((2, 1)))  # six observations in three groups
    return dict(
        family=["Gaussian"],
        formula={"response": "y",
                 "random": {"model": "z", "id": "grp", "Z": z, "Cmatrix": np.eye(3),
                            "precision": 1e4,
                            "extraconstr": {"A": np.ones((1, 9)), "e": [0.0]},
                            "hyper": [{"prior": "loggamma", "param": [1, 1e-3]}]}},
        model=None,
        data={"y": [0.1, 0.2, -0.3, 0.0, 0.4, -0.1]},
    )


def spatial_survival():
    a_local = sp.random(5, 6, density=0.5, format="csr", random_state=1)
    return dict(
        family="weibullsurv",
        model={"response": vesk_surv([1.5, 2.0, 0.3, 4.1, 2.2], event=[1, 0, 1, 1, 0]),
               "random": [{"id": "field", "model": MESH, "A.local": a_local},
                          {"id": "centre", "model": "iid", "hyper": [{"prior": "pc.prec"}]}]},
    )


def generic_precision():
    q = sp.diags([2.0, -1.0, -1.0], [0, 1, -1], shape=(5, 5), format="csr")
    return dict(
        family="nbinomial",
        model={"response": [0, 4, 1, 7, 2],
               "random": [{"model": "Generic1", "id": "node", "Cmatrix": q,
                           "hyper": {"prec": {"prior": "loggamma"}, "beta": {"prior": "beta"}}},
                          {"model": "iidkd", "id": "kd", "order": 2,
                           "hyper": {"theta3": {"prior": "wishartkd"}}}]},
    )


ACCEPTED = [
    (areal_counts, ("poisson",), [
        {"model": "bym2", "graph": "map.graph", "scale.model": True, "id": "region",
         "hyper": [{"prior": "pc.prec", "param": [1, 0.01]}, {"prior": "pc", "param": [0.5, 0.5]}]},
    ]),
    (smooth_trend, ("gaussian",), [
        {"id": "time", "model": "rw2", "scale.model": True, "constr": True,
         "hyper": [{"prior": "pc.prec", "param": [1, 0.01]}]},
        {"id": "week", "model": "seasonal", "season.length": 4,
         "hyper": [{"prior": "loggamma", "param": [1, 5e-5]}]},
        {"id": "obs", "model": "iid"},
    ]),
    (trials_and_slope, ("binomial",), [
        {"model": "clinear", "covariate": "dose", "range": (0, float("inf")), "id": "dose",
         "hyper": [{"prior": "normal", "param": [0, 1]}]},
        {"model": "ar1", "id": "batch", "hyper": [{}, {"prior": "pc.cor1", "param": [0.9, 0.9]}]},
    ]),
    (spatial_survival, ("weibullsurv",), [
        {"id": "field", "model": MESH, "__spde_object__": True},
        {"id": "centre", "model": "iid", "hyper": [{"prior": "pc.prec"}]},
    ]),
    (generic_precision, ("nbinomial",), [
        {"model": "Generic1", "id": "node", "hyper": [{"prior": "loggamma"}, {"prior": "beta"}]},
        {"model": "iidkd", "id": "kd", "order": 2, "hyper": [{}, {}, {"prior": "wishartkd"}]},
    ]),
]


def key_facts(entries):
    """The entries without their matrices (compared by identity elsewhere)."""
    return [{k: v for k, v in e.items() if k not in ("A.local", "Cmatrix", "Z", "extraconstr")}
            for e in entries]


@pytest.mark.parametrize("make, families, random", ACCEPTED, ids=lambda x: getattr(x, "__name__", ""))
def test_accepted_calls(gate, make, families, random):
    kwargs = make()
    model = kwargs["model"]
    user_random = model["random"]
    snapshot = gate.capture_user_call((), kwargs)
    assert snapshot["__families__"] == families and snapshot["__args__"] == ()
    assert snapshot["model"] is model  # the caller's own mapping received the entries
    assert key_facts(model["random"]) == random
    assert model["random"] is not user_random


def test_accepted_call_through_formula(gate):
    kwargs = design_effects()
    formula = kwargs["formula"]
    spec = formula["random"]
    snapshot = gate.capture_user_call((), kwargs)
    assert snapshot["__families__"] == ("gaussian",)
    (entry,) = formula["random"]
    assert entry["Z"] is spec["Z"] and entry["extraconstr"] is spec["extraconstr"]
    assert entry["hyper"] == [{"prior": "loggamma", "param": [1, 1e-3]}]


def with_random(make, random, **extra):
    def build():
        kwargs = make()
        kwargs["model"]["random"] = random
        kwargs.update(extra)
        return kwargs

    return build


REFUSED = [
    ("ar order beyond 10",
     with_random(smooth_trend, [{"id": "t", "model": "ar", "order": 12}]),
     "ar 'order' must be between 1 and 10 (inclusive); got 12."),
    ("ar order not whole",
     with_random(smooth_trend, [{"id": "t", "model": "ar", "order": 2.5}]),
     "ar 'order' must be a positive integer (1-10)."),
    ("bym is not admitted",
     with_random(areal_counts, {"region": {"model": "bym", "graph": "map.graph"}}),
     "random effects currently support only model in ar, ar1, besag, bym2, clinear, generic0, "
     "generic1, generic2, iid, iidkd, linear, rw1, rw2, seasonal, z."),
    ("one prior given twice",
     with_random(smooth_trend, [{"id": "t", "model": "rw1",
                                 "hyper": {"prec": {"prior": "pc.prec"},
                                           "precision": {"prior": "loggamma"}}}]),
     "rw1 model 'hyper' keys 'prec' and 'precision' both map to position 1; give each "
     "hyperparameter only once."),
    ("marker on a named model",
     with_random(smooth_trend, [{"id": "t", "model": "iid", "__spde_object__": True,
                                 "hyper": "anything"}]),
     "unknown key(s) __spde_object__ for 'iid' random effect. Allowed keys: constr, diagonal, "
     "fixed, hyper, id, initial, model, n."),
    ("spde effect with a hyper",
     with_random(spatial_survival, [{"id": "f", "model": MESH, "A.local": np.eye(5),
                                     "hyper": [{}]}]),
     "SPDE random effects only allow keys {id, model, A.local}; found unexpected: hyper."),
    ("spde projection as nested lists",
     with_random(spatial_survival, [{"id": "f", "model": MESH, "A.local": [[1.0] * 6] * 5}]),
     "SPDE 'A.local' must be a 2D array or sparse matrix."),
    ("huge positional hyper name",
     with_random(trials_and_slope, [{"id": "b", "model": "ar1",
                                     "hyper": {"theta1000000000000": {}}}]),
     "ar1 model expects between 1 and 3 hyperparameter entries; got 1000000000000."),
    # the random effects are checked after the control sections ...
    ("control section first",
     with_random(smooth_trend, [{"id": "t", "model": "nope"}], control={"vesk": {"bad": 1}}),
     "control['vesk'] currently supports only adaptive_max, control_vb, int.strategy, "
     "int_strategy, strategy overrides; found bad."),
    # ... and before the compute section, the support checks and untested arguments
    ("random before compute",
     with_random(smooth_trend, [{"id": "t", "model": "nope"}],
                 control={"compute": {"dic": 2}}),
     "random effects currently support only model in ar, ar1, besag, bym2, clinear, generic0, "
     "generic1, generic2, iid, iidkd, linear, rw1, rw2, seasonal, z."),
    ("random before poisson support",
     with_random(lambda: dict(areal_counts(), data={"cases": [-1, 2]}, E=None),
                 {"region": {"model": "iid", "hyper": []}}),
     "iid model expects exactly 1 hyperparameter entry; got 0."),
    ("random before untested arguments",
     with_random(trials_and_slope, [{"id": "b", "model": "seasonal"}], strata=[1, 2]),
     "seasonal model requires 'season.length' parameter (the periodicity m of the seasonal "
     "component)."),
    ("gamma support before random",
     with_random(lambda: dict(family="gamma", model={"response": [1.0, -2.0]}),
                 [{"id": "t", "model": "nope"}]),
     "gamma likelihood requires strictly positive response values; found invalid entries "
     "(showing up to 5): [-2.]"),
    ("compute section after a good random",
     lambda: dict(smooth_trend(), control={"compute": {"dic": 2}}),
     "control['compute']['dic'] must be boolean."),
    ("poisson support after a good random",
     lambda: dict(areal_counts(), data={"cases": [-1, 2]}, E=None),
     "poisson likelihood requires non-negative integer response values; found invalid entries "
     "(showing up to 5): [-1.0]"),
]


# Refused by a check that runs after the random effects were written back.
AFTER_WRITE_BACK = {"compute section after a good random", "poisson support after a good random"}


@pytest.mark.parametrize("what, make, message", REFUSED, ids=[r[0] for r in REFUSED])
def test_refused_calls(gate, what, make, message):
    kwargs = make()
    model = kwargs.get("model") or kwargs.get("formula")
    before = model["random"]
    with pytest.raises(gate.SafetyError) as exc:
        gate.capture_user_call((), kwargs)
    assert str(exc.value) == PREFIX + message
    if what in AFTER_WRITE_BACK:
        assert type(model["random"]) is list and model["random"] is not before
    else:
        assert model["random"] is before

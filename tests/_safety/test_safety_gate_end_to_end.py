"""Whole model calls through capture_user_call, as users make them: data as
dicts of lists, numpy arrays and pandas DataFrames, random effects, control
sections and likelihood hyperparameters together.

Accepted calls are checked for the key facts of their snapshot and for what
the gate writes into the caller's own mappings (the normalised random-effect
list and the normalised control['family']['hyper']). Refused calls are
checked for the whole first message and for what they leave behind: nothing
at all, unless a check that normalises in place ran before the refusal."""

import copy

import pytest

from tests._safety.conftest import GATE_PREFIX

np = pytest.importorskip("numpy")

from quorval.spde import SPDE2PcMatern
from quorval.surv import vesk_surv

N = 12
MESH = SPDE2PcMatern(6, (0.5, 0.05), (1.0, 0.01))
ALLOWED_FAMILIES = (
    "beta, betabinomial, binomial, exponential, exponentialsurv, gamma, gammasurv, gaussian, "
    "logistic, loglogistic, loglogisticsurv, lognormal, lognormalsurv, nbinomial, nbinomial2, "
    "poisson, sn, t, weibull, weibullsurv, xbinomial"
)
LATENT_MODELS = (
    "ar, ar1, besag, bym2, clinear, generic0, generic1, generic2, iid, iidkd, linear, rw1, rw2, "
    "seasonal, z"
)


# pandas and scipy are taken as a case runs: a case that needs one skips
# where it is not installed.
def data_frame(columns):
    return pytest.importorskip("pandas").DataFrame(columns)


def series(*args, **kwargs):
    return pytest.importorskip("pandas").Series(*args, **kwargs)


# ------------------------------------------------------------ realistic calls

def areal_counts():
    """Disease mapping: counts per region against expected counts, a DataFrame."""
    frame = data_frame({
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
    """A gaussian time series with trend, season and noise: a dict of arrays."""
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
    """Successes out of three trials, the response given as values."""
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
    """A z effect with its own design matrix, given through `formula`."""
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
    """Weibull survival times with a spatial SPDE field and a centre effect."""
    sp = pytest.importorskip("scipy.sparse")
    a_local = sp.random(5, 6, density=0.5, format="csr", random_state=1)
    return dict(
        family="weibullsurv",
        model={"response": vesk_surv([1.5, 2.0, 0.3, 4.1, 2.2], event=[1, 0, 1, 1, 0]),
               "random": [{"id": "field", "model": MESH, "A.local": a_local},
                          {"id": "centre", "model": "iid", "hyper": [{"prior": "pc.prec"}]}]},
    )


def generic_precision():
    """Overdispersed counts with a structured precision matrix."""
    sp = pytest.importorskip("scipy.sparse")
    q = sp.diags([2.0, -1.0, -1.0], [0, 1, -1], shape=(5, 5), format="csr")
    return dict(
        family="nbinomial",
        model={"response": [0, 4, 1, 7, 2],
               "random": [{"model": "Generic1", "id": "node", "Cmatrix": q,
                           "hyper": {"prec": {"prior": "loggamma"}, "beta": {"prior": "beta"}}},
                          {"model": "iidkd", "id": "kd", "order": 2,
                           "hyper": {"theta3": {"prior": "wishartkd"}}}]},
    )


def plot_yields():
    """Positive yields per plot (gamma) with a scale per plot, a quantile link
    and one hyper entry for the precision, from a DataFrame."""
    frame = data_frame({
        "yield": np.linspace(2.0, 6.0, 8),
        "area": np.full(8, 0.5),
        "plot": np.arange(8) % 4,
    })
    return dict(
        family="Gamma",
        model={"response": "yield",
               "random": [{"id": "plot", "model": "iid",
                           "hyper": {"prec": {"prior": "pc.prec", "param": [1, 0.01]}}}]},
        data=frame,
        scale=frame["area"],
        control={"family": {"hyper": {"prior": "loggamma", "param": [1, 0.01]},
                            "link": "Log",
                            "control.link": {"model": "quantile", "quantile": 0.5}},
                 "compute": {"cpo": True, "config": 1}},
    )


def heavy_tails():
    """Returns with heavy tails (student-t), priors given by name, weights."""
    r = np.array([0.01, -0.02, 0.5, -0.7, 0.03, np.nan, 0.0, 0.02])
    return dict(
        family="t",
        model={"response": ("returns", r),
               "random": [{"id": "day", "model": "ar", "order": 2,
                           "hyper": {"prec": {"prior": "pc.prec"},
                                     "pacf1": {"prior": "pc.cor0", "param": [0.5, 0.5]}}}]},
        control={"family": {"hyper": {"dof": {"prior": "pc.dof", "param": [15, 0.5]},
                                      "prec": {"prior": "loggamma", "param": [1, 5e-5]}},
                            "link": "identity"}},
        weights=np.linspace(0.5, 1.5, 8),
        offset=np.zeros(8),
    )


def coverage_shares():
    """Shares of land cover in [0, 1] (beta), zeros and ones censored."""
    frame = data_frame({"share": [0.0, 0.2, 0.55, 1.0, 0.9, np.nan]})
    return dict(
        family="beta",
        model={"response": "share"},
        data=frame,
        control={"family": {"beta.censor.value": 0.05, "link": {"model": "Logit"},
                            "hyper": [{"prior": "loggamma", "param": [1, 0.1]}]}},
    )


def skewed_scores():
    """Skewed test scores: precision and skewness priors as a list."""
    return dict(
        family="sn",
        model={"response": [52.0, 61.5, 47.0, 70.25, 58.0]},
        control={"family": {"hyper": [{"prior": "loggamma", "param": [1, 5e-5]},
                                      {"prior": "pc.sn", "param": [10]}]}},
    )


def binary_outcomes():
    """0/1 outcomes without Ntrials, a probit link and a linear slope."""
    frame = data_frame({"infected": [0, 1, 1, 0, 0, 1], "age": [3.0, 7, 2, 9, 4, 5]})
    return dict(
        family="binomial",
        model={"response": "infected",
               "random": [{"model": "linear", "covariate": "age",
                           "mean.linear": 0, "prec.linear": 0.001}]},
        data=frame,
        control={"family": {"variant": 1, "link": "probit"}},
        offset=frame["age"] * 0.0,
    )


def counts_with_size():
    """Negative binomial counts with exposure and the quadratic variance variant."""
    return dict(
        family=" NBinomial ",
        model={"response": "visits"},
        data={"visits": [3, 0, 12, 5], "days": [7, 7, 14, 7]},
        E=[7.0, 7.0, 14.0, 7.0],
        control={"family": {"variant": 2, "hyper": {"size": {"prior": "pc.mgamma"}}}},
    )


# ------------------------------------------------------------ accepted calls

def key_facts(entries):
    """The entries without their matrices (compared by identity elsewhere)."""
    return [{k: v for k, v in e.items() if k not in ("A.local", "Cmatrix", "Z", "extraconstr")}
            for e in entries]


# (builder, __families__, normalised random list or None, normalised
# control['family']['hyper'], None when the call gives none)
ACCEPTED = [
    (areal_counts, ("poisson",), [
        {"model": "bym2", "graph": "map.graph", "scale.model": True, "id": "region",
         "hyper": [{"prior": "pc.prec", "param": [1, 0.01]}, {"prior": "pc", "param": [0.5, 0.5]}]},
    ], None),
    (smooth_trend, ("gaussian",), [
        {"id": "time", "model": "rw2", "scale.model": True, "constr": True,
         "hyper": [{"prior": "pc.prec", "param": [1, 0.01]}]},
        {"id": "week", "model": "seasonal", "season.length": 4,
         "hyper": [{"prior": "loggamma", "param": [1, 5e-5]}]},
        {"id": "obs", "model": "iid"},
    ], None),
    (trials_and_slope, ("binomial",), [
        {"model": "clinear", "covariate": "dose", "range": (0, float("inf")), "id": "dose",
         "hyper": [{"prior": "normal", "param": [0, 1]}]},
        {"model": "ar1", "id": "batch", "hyper": [{}, {"prior": "pc.cor1", "param": [0.9, 0.9]}]},
    ], None),
    (spatial_survival, ("weibullsurv",), [
        {"id": "field", "model": MESH, "__spde_object__": True},
        {"id": "centre", "model": "iid", "hyper": [{"prior": "pc.prec"}]},
    ], None),
    (generic_precision, ("nbinomial",), [
        {"model": "Generic1", "id": "node", "hyper": [{"prior": "loggamma"}, {"prior": "beta"}]},
        {"model": "iidkd", "id": "kd", "order": 2, "hyper": [{}, {}, {"prior": "wishartkd"}]},
    ], None),
    # a single hyper entry becomes a one-element list
    (plot_yields, ("gamma",), [
        {"id": "plot", "model": "iid", "hyper": [{"prior": "pc.prec", "param": [1, 0.01]}]},
    ], [{"prior": "loggamma", "param": [1, 0.01]}]),
    # entries by name stay by name, in the family's own order
    (heavy_tails, ("t",), [
        {"id": "day", "model": "ar", "order": 2,
         "hyper": [{"prior": "pc.prec"}, {"prior": "pc.cor0", "param": [0.5, 0.5]}]},
    ], {"prec": {"prior": "loggamma", "param": [1, 5e-5]},
        "dof": {"prior": "pc.dof", "param": [15, 0.5]}}),
    (coverage_shares, ("beta",), None, [{"prior": "loggamma", "param": [1, 0.1]}]),
    (skewed_scores, ("sn",), None,
     [{"prior": "loggamma", "param": [1, 5e-5]}, {"prior": "pc.sn", "param": [10]}]),
    (binary_outcomes, ("binomial",), [
        {"model": "linear", "covariate": "age", "mean.linear": 0, "prec.linear": 0.001,
         "id": "age"},
    ], None),
    # no check normalises the nbinomial block: it stays the caller's own
    (counts_with_size, ("nbinomial",), None, "as given"),
]


def family_hyper(kwargs):
    control = kwargs.get("control") or {}
    return (control.get("family") or {}).get("hyper")


@pytest.mark.parametrize("make, families, random, hyper", ACCEPTED,
                         ids=[row[0].__name__ for row in ACCEPTED])
def test_accepted_calls(gate, make, families, random, hyper):
    kwargs = make()
    model = kwargs.get("model") or kwargs.get("formula")
    user_random = model.get("random")
    user_hyper = family_hyper(kwargs)
    user_entries = copy.deepcopy(user_hyper)
    args = ("y ~ x",)
    snapshot = gate.capture_user_call(args, kwargs)

    assert snapshot["__families__"] == families and snapshot["__args__"] is args
    assert snapshot["family"] is kwargs["family"]
    assert "__args__" not in kwargs and "__families__" not in kwargs
    if random is None:
        assert "random" not in model
    else:
        assert key_facts(model["random"]) == random and model["random"] is not user_random
    if hyper is None:
        assert user_hyper is None
    elif hyper == "as given":
        assert family_hyper(kwargs) is user_hyper and user_hyper == user_entries
    else:
        # written into the caller's own control, as new objects; the user's
        # entry mappings themselves are left alone
        written = family_hyper(kwargs)
        assert snapshot["control"] is kwargs["control"]
        assert written == hyper and written is not user_hyper
        assert user_hyper == user_entries


def test_accepted_call_through_formula(gate):
    kwargs = design_effects()
    formula = kwargs["formula"]
    spec = formula["random"]
    snapshot = gate.capture_user_call((), kwargs)
    assert snapshot["__families__"] == ("gaussian",) and snapshot["__args__"] == ()
    (entry,) = formula["random"]
    assert entry["Z"] is spec["Z"] and entry["extraconstr"] is spec["extraconstr"]
    assert entry["hyper"] == [{"prior": "loggamma", "param": [1, 1e-3]}]


BUILDERS = [row[0] for row in ACCEPTED] + [design_effects]


@pytest.mark.parametrize("make", BUILDERS, ids=[b.__name__ for b in BUILDERS])
def test_an_accepted_call_passes_again_unchanged(gate, make):
    # What the gate wrote back is itself a valid call, and a second run
    # writes back the same: a caller may reuse its model and control.
    kwargs = make()
    gate.capture_user_call((), kwargs)
    model = kwargs.get("model") or kwargs.get("formula")
    first_random = model.get("random")
    first_hyper = family_hyper(kwargs)
    facts = (copy.copy(first_random), copy.deepcopy(first_hyper))
    gate.capture_user_call((), kwargs)
    assert (model.get("random"), family_hyper(kwargs)) == facts


# ------------------------------------------------------------ refused calls

def frozen(obj):
    """The containers reachable from obj (dicts, lists, tuples) with the
    identity of every object they hold: equal before and after a call
    exactly when nothing in them was replaced, added or removed."""
    if isinstance(obj, dict):
        return ("dict", id(obj), tuple((k, frozen(v)) for k, v in obj.items()))
    if isinstance(obj, (list, tuple)):
        return (type(obj).__name__, id(obj), tuple(frozen(v) for v in obj))
    return ("leaf", id(obj))


def changed(make, **extra):
    """A builder: make()'s call with the keyword arguments in `extra` set."""
    def build():
        kwargs = make()
        kwargs.update(extra)
        return kwargs

    return build


def with_random(make, random, **extra):
    def build():
        kwargs = make()
        kwargs["model"]["random"] = random
        kwargs.update(extra)
        return kwargs

    return build


def with_block(make, **entries):
    """make()'s call with these entries set in its family block."""
    def build():
        kwargs = make()
        control = kwargs.setdefault("control", {})
        control.setdefault("family", {}).update(entries)
        return kwargs

    return build


def with_section(make, name, section):
    """make()'s call with this section of control."""
    def build():
        kwargs = make()
        kwargs.setdefault("control", {})[name] = section
        return kwargs

    return build


def finite_message(label, listing):
    return (f"{label} likelihood requires finite response values (no Inf); found invalid "
            f"entries (showing up to 5): {listing}")


def positive_message(family, listing):
    return (f"{family} likelihood requires strictly positive response values; found invalid "
            f"entries (showing up to 5): {listing}")


def untested(name, description):
    return (f"'{name}' ({description}) is not yet tested for input file parity with R-VESK. "
            "This feature will be enabled once testing coverage is complete.")


def plain(family, response, **extra):
    """A one-line model call: a family and its response values."""
    return lambda: dict(family=family, model={"response": response}, **extra)


# What a refusal leaves behind in the caller's model and control:
UNTOUCHED = "untouched"
HYPER = "hyper rewritten"    # a hyperparameter check normalised the family block first
RANDOM = "random written"    # the random effects passed and were written back first
BOTH = "hyper and random"

# (id, builder, whole first message without the prefix, what stays)
REFUSED = [
    # ---- family admission: before anything else
    ("no family", lambda: {k: v for k, v in smooth_trend().items() if k != "family"},
     "please pass the 'family' argument explicitly.", UNTOUCHED),
    ("family outside the list",
     changed(smooth_trend, family=["gaussian", "zip", "ZIP", "hurdle"], strata=[1]),
     f"unsupported family requested: hurdle, zip. Only {ALLOWED_FAMILIES} allowed.", UNTOUCHED),
    ("empty family", changed(areal_counts, family=[]), "'family' may not be empty.", UNTOUCHED),

    # ---- likelihood hyperparameters
    ("gaussian loggamma with one parameter",
     with_block(smooth_trend, hyper=[{"prior": "loggamma", "param": [1]}]),
     "loggamma prior requires two positive parameters (shape, rate).", UNTOUCHED),
    ("gaussian precision offset given a prior",
     with_block(smooth_trend, hyper=[{"prior": "pc.prec"}, {"id": "precoffset", "prior": "pc.prec"}]),
     "gaussian 'precoffset' prior is read-only (must remain 'none').", UNTOUCHED),
    ("gaussian prior outside the list",
     with_block(smooth_trend, hyper=[{"prior": " Gamma "}]),
     "unsupported prior ' Gamma ' for gaussian; allowed: loggamma, pc.prec.", UNTOUCHED),
    ("gaussian hyper as one mapping",
     with_block(smooth_trend, hyper={"prior": "loggamma", "param": [1, 0.01]}),
     "control['family']['hyper'] must be a list of dicts.", UNTOUCHED),
    ("gamma entry without a prior",
     with_block(plot_yields, hyper=[{"param": [1, 0.01]}]),
     "gamma/gammasurv hyperparameters require explicit 'prior'.", HYPER),
    ("gamma hyper as a tuple",
     with_block(plot_yields, hyper=({"prior": "loggamma"},)),
     "control['family']['hyper'] must be a list or dict when overriding hyperparameters.",
     UNTOUCHED),
    ("logistic prior outside the list",
     changed(with_block(heavy_tails, hyper={"prior": "pc.gamma"}), family="logistic"),
     "logistic hyperparameters currently support only 'loggamma' or 'pc.prec' prior.", HYPER),
    ("loglogistic named by another family's name",
     lambda: dict(family="loglogistic", model={"response": [1.5, 2.0]},
                  control={"family": {"hyper": {"prec": {"prior": "loggamma"}}}}),
     "unsupported hyperparameter keys prec for this likelihood.", UNTOUCHED),
    ("skew-normal skewness with a precision prior",
     with_block(skewed_scores, hyper={"skew": {"prior": "loggamma"}}),
     "skew parameter for skew-normal supports only 'pc.sn' prior.", HYPER),
    ("student-t degrees of freedom with a gamma prior",
     with_block(heavy_tails, hyper={"dof": {"prior": "loggamma"}}),
     "degrees-of-freedom parameter for student-t supports only 'pc.dof' prior.", HYPER),
    ("beta priors by name",
     with_block(coverage_shares, hyper={"prec": {"prior": "loggamma"}}),
     "provide hyperparameters as a list or map by known keys for this likelihood.", UNTOUCHED),

    # ---- scale
    ("scale for poisson", changed(areal_counts, scale=np.ones(N)),
     "'scale' is only permitted for gaussian, nbinomial, xbinomial, gamma, beta, logistic, or t "
     "likelihoods.", UNTOUCHED),
    ("gaussian scale not positive", changed(smooth_trend, scale=[1.0, 0.0, -2.5, np.nan] + [1.0] * 8),
     "all entries in 'scale' must be strictly positive for gaussian/logistic/t/nbinomial; found "
     "invalid values [0.0, -2.5, nan].", UNTOUCHED),
    ("gamma scale negative",
     lambda: dict(plot_yields(), scale=series([0.5, -1.0, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5])),
     "'scale' must be non-negative for xbinomial/gamma/beta; found invalid values [-1.0].", HYPER),
    ("xbinomial scale above one",
     lambda: dict(family="xbinomial", model={"response": [0, 1, 1]}, scale=[0.5, 1.5, 1.0]),
     "'scale' entries for xbinomial must be <= 1; found values above 1: [1.5].", UNTOUCHED),
    ("scale that is no number", changed(smooth_trend, scale="wide"),
     "could not interpret 'scale' as numeric values.", UNTOUCHED),

    # ---- control structure
    ("unknown control section",
     with_section(smooth_trend, "solver", {}), "unsupported keys in 'control': solver.", UNTOUCHED),
    ("predictor compute given as 1",
     with_section(areal_counts, "predictor", {"compute": 1}),
     "control['predictor']['compute'] must be True/False.", UNTOUCHED),
    ("control.link for poisson",
     with_block(areal_counts, **{"control.link": {"model": "quantile", "quantile": 0.5}}),
     "control.link is only allowed for gamma likelihoods.", UNTOUCHED),
    ("gamma quantile outside (0,1)",
     with_block(plot_yields, **{"control.link": {"model": "quantile", "quantile": 1.5}}),
     "quantile must be in (0,1).", HYPER),
    ("gamma link model other than quantile",
     with_block(plot_yields, **{"control.link": {"model": "log"}}),
     "only 'quantile' control.link model is allowed for gamma.", HYPER),
    ("engine strategy unknown",
     with_section(smooth_trend, "vesk", {"strategy": "fast"}),
     "control['vesk']['strategy'] must be one of adaptive, auto, gaussian, laplace, "
     "simplified.laplace; got 'fast'.", UNTOUCHED),
    ("variational strategy unknown",
     with_section(smooth_trend, "vesk", {"control_vb": {"strategy": "mean_field"}}),
     "control['vesk']['control_vb']['strategy'] must be 'mean' or 'variance'; got 'mean_field'.",
     UNTOUCHED),

    # ---- random effects
    ("ar order beyond 10",
     with_random(smooth_trend, [{"id": "t", "model": "ar", "order": 12}]),
     "ar 'order' must be between 1 and 10 (inclusive); got 12.", UNTOUCHED),
    ("ar order not whole",
     with_random(smooth_trend, [{"id": "t", "model": "ar", "order": 2.5}]),
     "ar 'order' must be a positive integer (1-10).", UNTOUCHED),
    ("bym is not admitted",
     with_random(areal_counts, {"region": {"model": "bym", "graph": "map.graph"}}),
     f"random effects currently support only model in {LATENT_MODELS}.", UNTOUCHED),
    ("one prior given twice",
     with_random(smooth_trend, [{"id": "t", "model": "rw1",
                                 "hyper": {"prec": {"prior": "pc.prec"},
                                           "precision": {"prior": "loggamma"}}}]),
     "rw1 model 'hyper' keys 'prec' and 'precision' both map to position 1; give each "
     "hyperparameter only once.", UNTOUCHED),
    ("marker on a named model",
     with_random(smooth_trend, [{"id": "t", "model": "iid", "__spde_object__": True,
                                 "hyper": "anything"}]),
     "unknown key(s) __spde_object__ for 'iid' random effect. Allowed keys: constr, diagonal, "
     "fixed, hyper, id, initial, model, n.", UNTOUCHED),
    ("spde effect with a hyper",
     with_random(spatial_survival, [{"id": "f", "model": MESH, "A.local": np.eye(5),
                                     "hyper": [{}]}]),
     "SPDE random effects only allow keys {id, model, A.local}; found unexpected: hyper.",
     UNTOUCHED),
    ("spde projection as nested lists",
     with_random(spatial_survival, [{"id": "f", "model": MESH, "A.local": [[1.0] * 6] * 5}]),
     "SPDE 'A.local' must be a 2D array or sparse matrix.", UNTOUCHED),
    ("huge positional hyper name",
     with_random(trials_and_slope, [{"id": "b", "model": "ar1",
                                     "hyper": {"theta1000000000000": {}}}]),
     "ar1 model expects between 1 and 3 hyperparameter entries; got 1000000000000.", UNTOUCHED),
    ("effect without an id",
     with_random(plot_yields, [{"model": "iid"}]),
     "random effects must include an 'id' (or 'covariate' for linear/clinear models).", HYPER),
    ("clinear range reversed",
     with_random(trials_and_slope, [{"model": "clinear", "covariate": "dose", "range": [1, 0]}]),
     "clinear 'range' requires low < high (NaN not allowed).", UNTOUCHED),
    ("z design matrix missing",
     lambda: dict(design_effects(), formula={"response": "y", "random": {"model": "z", "id": "g"}}),
     "z model requires 'Z' design matrix.", UNTOUCHED),
    ("generic matrix not square",
     with_random(generic_precision, [{"model": "generic0", "id": "n", "Cmatrix": np.ones((2, 3))}]),
     "generic* model 'Cmatrix' must be a square matrix.", UNTOUCHED),

    # ---- compute section
    ("compute switch unknown",
     with_section(smooth_trend, "compute", {"dic": True, "cpu": True, "gpu": False}),
     "unsupported keys in control['compute']: cpu, gpu. Allowed: config, cpo, dic, mlik, po, "
     "return_marginals, waic.", RANDOM),
    ("compute switch as text",
     with_section(areal_counts, "compute", {"waic": "yes"}),
     "control['compute']['waic'] must be boolean.", RANDOM),

    # ---- exposure and trials
    ("exposure for gaussian", changed(smooth_trend, E=np.ones(N)),
     "'E' (exposure) is only permitted for poisson or nbinomial likelihoods.", RANDOM),
    ("exposure with zeros",
     lambda: dict(areal_counts(), E=np.r_[1.0, 0.0, -2.0, np.nan, np.ones(N - 4)]),
     "'E' (exposure) must be strictly positive; found invalid values: [0.0, -2.0, nan].", RANDOM),
    ("exposure one short", lambda: dict(areal_counts(), E=np.ones(N - 1)),
     f"'E' length ({N - 1}) must match number of observations ({N}).", RANDOM),
    ("nbinomial exposure empty", changed(counts_with_size, E=[]),
     "'E' (exposure) may not be empty for nbinomial.", UNTOUCHED),
    ("nbinomial exposure one short", changed(counts_with_size, E=[7.0, 7.0, 14.0]),
     "'E' length (3) must match number of observations (4) for nbinomial.", UNTOUCHED),
    ("trials for gaussian", changed(smooth_trend, Ntrials=np.full(N, 3)),
     "'Ntrials' is only permitted for binomial/xbinomial/betabinomial/nbinomial2 likelihoods.",
     RANDOM),
    ("trials not whole", changed(trials_and_slope, Ntrials=[3, 2.5, 3, 3]),
     "'Ntrials' must be integers; found non-integer values: [2.5].", RANDOM),
    ("trials not positive", changed(trials_and_slope, Ntrials=[3, 0, -1, 3]),
     "'Ntrials' must be positive; found invalid values: [0.0, -1.0].", RANDOM),
    ("trials one short", changed(trials_and_slope, Ntrials=[3, 3, 3]),
     "'Ntrials' length (3) must match number of observations (4).", RANDOM),
    ("aggregated data without trials",
     lambda: {k: v for k, v in trials_and_slope().items() if k != "Ntrials"},
     "aggregated binomial data requires 'Ntrials'; response contains values other than 0/1.",
     RANDOM),
    ("no response and no trials", plain("binomial", None),
     "provide 'Ntrials' for aggregated binomial responses (currently missing).", UNTOUCHED),

    # ---- family options and links
    ("binomial variant 2", with_block(binary_outcomes, variant=2),
     "control['family']['variant'] must be one of [0, 1] for the requested family.", RANDOM),
    ("nbinomial2 variant 1",
     lambda: dict(family="nbinomial2", model={"response": [1, 0, 2]}, Ntrials=[3, 3, 3],
                  control={"family": {"variant": 1}}),
     "control['family']['variant'] must be one of [0] for the requested family.", UNTOUCHED),
    ("hyper block for poisson", with_block(areal_counts, hyper=[{"prior": "loggamma"}]),
     "control['family'] only accepts link for these likelihoods: hyper.", RANDOM),
    ("beta censoring at one half", with_block(coverage_shares, **{"beta.censor.value": 0.5}),
     "control['family']['beta.censor.value'] must be in [0, 0.5); got 0.5.", HYPER),
    ("poisson link outside the list", with_block(areal_counts, link="probit"),
     "control['family']['link'] for poisson must be one of ['default', 'log', 'logoffset', "
     "'quantile']; got 'probit'.", RANDOM),
    ("beta link given as a mapping", with_block(coverage_shares, link={"model": "identity"}),
     "control['family']['link'] for beta must be one of ['cauchit', 'ccloglog', 'cloglog', "
     "'default', 'loga', 'logit', 'loglog', 'probit']; got '{'model': 'identity'}'.", HYPER),
    ("student-t link", with_block(heavy_tails, link=" Log "),
     "control['family']['link'] for t must be one of ['default', 'identity']; got ' Log '.",
     BOTH),

    # ---- support of each family (with numpy)
    ("gaussian infinite response",
     lambda: dict(smooth_trend(), data={"y": np.r_[1.0, np.inf, 2.0, -np.inf, np.zeros(N - 4)]}),
     finite_message("gaussian", "[inf, -inf]"), RANDOM),
    ("student-t infinite response", plain("t", [0.1, float("inf")]),
     finite_message("student-t", "[inf]"), UNTOUCHED),
    ("logistic infinite response", plain("logistic", np.array([[0.0, -np.inf], [1.0, 2.0]])),
     finite_message("logistic", "[-inf]"), UNTOUCHED),
    ("skew-normal infinite response",
     lambda: dict(skewed_scores(), model={"response": [50.0, float("inf")]}),
     finite_message("skew-normal", "[inf]"), HYPER),
    ("gamma response not positive",
     lambda: dict(plot_yields(), data=data_frame({"yield": [2.0, -1.0, 0.0, np.nan]})),
     positive_message("gamma", "[-1.  0.]"), HYPER),
    ("exponential response not positive", plain("exponential", [3.0, 0.0, -1.5, np.nan]),
     positive_message("exponential", "[0.0, -1.5]"), UNTOUCHED),
    ("lognormal response not positive",
     lambda: dict(family="lognormal", model={"response": series([1.0, -0.5])}),
     positive_message("lognormal", "[-0.5]"), UNTOUCHED),
    ("weibull response not positive", plain("weibull", [0.0]),
     positive_message("weibull", "[0.0]"), UNTOUCHED),
    ("loglogistic response not positive", plain("loglogistic", [2.0, -np.inf]),
     positive_message("loglogistic", "[-inf]"), UNTOUCHED),
    ("poisson response negative and fractional",
     lambda: dict(areal_counts(), data=areal_counts()["data"].assign(cases=[3, -1, 2.5] + [1] * 9)),
     "poisson likelihood requires non-negative integer response values; found invalid entries "
     "(showing up to 5): [-1.0, 2.5]", RANDOM),
    ("nbinomial response fractional",
     lambda: dict(counts_with_size(), data={"visits": [3, 0.5, 12, 5]}),
     "nbinomial likelihood requires non-negative integer response values; found invalid entries "
     "(showing up to 5): [0.5]", UNTOUCHED),
    ("binomial successes above trials", changed(trials_and_slope, Ntrials=[3, 1, 3, 3]),
     "binomial likelihood requires non-negative integer response values not exceeding Ntrials; "
     "found invalid entries (showing up to 5): [2.0]", RANDOM),
    ("beta response outside (0,1)",
     lambda: dict(family="beta", model={"response": np.array([0.2, 1.0, 0.7, 0.0])}),
     "beta likelihood requires response values in (0,1) when censoring disabled; found invalid "
     "values (showing up to 5): [1. 0.]", UNTOUCHED),
    ("beta response outside [0,1]",
     lambda: dict(coverage_shares(), data=data_frame({"share": [0.5, 1.2, np.nan]})),
     "beta likelihood requires response values in [0,1] when censoring enabled; found invalid "
     "values (showing up to 5): [1.2]", HYPER),
    ("survival response as plain times", plain("weibullsurv", [1.5, 2.0]),
     "survival likelihoods require the response to be an vesk_surv(...) object.", UNTOUCHED),
    ("survival without a response",
     lambda: dict(family="exponentialsurv", model={"random": {"model": "iid", "id": "u"}}),
     "survival likelihoods require the response to be built via quorval.surv.vesk_surv(...).",
     RANDOM),
    ("survival time negative",
     lambda: dict(spatial_survival(), model={"response": vesk_surv([1.0, -1.0, np.nan], event=[1, 0, 1])}),
     "survival 'time' values must be non-negative and finite; found invalid entries (showing up "
     "to 5): [-1.0, nan]", UNTOUCHED),
    ("survival event code 5",
     lambda: dict(family="gammasurv", model={"response": vesk_surv(series([1.0, 2.0]), event=[1, 5])}),
     "survival event indicators must be in {0, 1, 2, 3, 4}; found invalid entries (showing up "
     "to 5): [5.0]", UNTOUCHED),

    # ---- offset and weights
    ("offset not finite", changed(heavy_tails, offset=[0.0, np.nan, np.inf] + [0.0] * 5),
     "'offset' must contain finite values (no NaN/Inf); found invalid entries (showing up to 5): "
     "[nan, inf]", BOTH),
    ("offset from a DataFrame column with a gap",
     lambda: dict(binary_outcomes(), offset=series([0.0, None, 0.1, 0, 0, 0], dtype=float)),
     "'offset' must contain finite values (no NaN/Inf); found invalid entries (showing up to 5): "
     "[nan]", RANDOM),
    ("weights not positive", changed(heavy_tails, weights=np.r_[1.0, 0.0, -2.0, np.ones(5)]),
     "'weights' must be strictly positive (> 0) and finite; found invalid entries (showing up to "
     "5): [0.0, -2.0]", BOTH),
    ("weights as text", changed(smooth_trend, weights="even"),
     "could not interpret 'weights' as numeric values.", RANDOM),

    # ---- untested arguments
    ("strata", changed(areal_counts, strata=["a", "b"]),
     untested("strata", "stratification specification"), RANDOM),
    ("custom binary", changed(smooth_trend, enginerun="/opt/vesk/bin/vesk"),
     untested("enginerun", "custom VESK binary path"), RANDOM),
    ("safe mode off", changed(heavy_tails, safe=False),
     untested("safe", "safe mode retry behavior"), BOTH),
    ("custom quantiles", changed(plot_yields, quantiles=np.array([0.1, 0.5, 0.9])),
     "custom 'quantiles' values are not yet tested for input file parity with R-VESK. Please use "
     "the default quantiles (0.025, 0.5, 0.975) or omit the argument.", BOTH),

    # ---- two violations: the fixed order decides which one is reported
    ("gaussian hyper before scale",
     with_block(changed(smooth_trend, scale=[0.0] * N), hyper=[{"prior": "loggamma"}]),
     "loggamma prior requires two positive parameters (shape, rate).", UNTOUCHED),
    ("gaussian block before links",
     changed(with_block(smooth_trend, link="probit"), family=["poisson", "gaussian"]),
     "unsupported keys in control['family'] for gaussian: link.", UNTOUCHED),
    ("gamma hyper before gamma support",
     lambda: dict(with_block(plot_yields, hyper=[{}])(),
                  data=data_frame({"yield": [-1.0] * 8})),
     "gamma/gammasurv hyperparameters require explicit 'prior'.", HYPER),
    ("gamma support before scale",
     lambda: dict(plot_yields(), data=data_frame({"yield": [-1.0]}), scale=[-1.0]),
     positive_message("gamma", "[-1.]"), HYPER),
    ("skew-normal before student-t",
     lambda: dict(heavy_tails(), family=["t", "sn"],
                  control={"family": {"hyper": [{"prior": "pc.sn"}]}}),
     "precision parameter for skew-normal supports only 'loggamma' or 'pc.prec' prior.", HYPER),
    ("scale before control", changed(areal_counts, scale=[1.0], control={"solver": True}),
     "'scale' is only permitted for gaussian, nbinomial, xbinomial, gamma, beta, logistic, or t "
     "likelihoods.", UNTOUCHED),
    ("control before random",
     with_random(smooth_trend, [{"id": "t", "model": "nope"}], control={"vesk": {"bad": 1}}),
     "control['vesk'] currently supports only adaptive_max, control_vb, int.strategy, "
     "int_strategy, strategy overrides; found bad.", UNTOUCHED),
    ("control.link refused before the family block admits it",
     lambda: dict(family="weibull", model={"response": [1.0, 2.0]},
                  control={"family": {"control.link": {"model": "quantile", "quantile": 0.5},
                                      "variant": 5}}),
     "control.link is only allowed for gamma likelihoods.", UNTOUCHED),
    ("random before compute",
     with_random(smooth_trend, [{"id": "t", "model": "nope"}], control={"compute": {"dic": 2}}),
     f"random effects currently support only model in {LATENT_MODELS}.", UNTOUCHED),
    ("compute before exposure",
     lambda: dict(smooth_trend(), E=[1.0], control={"compute": {"dic": 2}}),
     "control['compute']['dic'] must be boolean.", RANDOM),
    ("exposure before trials", changed(smooth_trend, E=[1.0], Ntrials=[1]),
     "'E' (exposure) is only permitted for poisson or nbinomial likelihoods.", RANDOM),
    ("poisson exposure before nbinomial exposure",
     lambda: dict(areal_counts(), family=["nbinomial", "poisson"], E=[0.0] * N),
     "'E' (exposure) must be strictly positive; found invalid values: [0.0, 0.0, 0.0, 0.0, 0.0].",
     RANDOM),
    ("exposure before the family block", with_block(changed(areal_counts, E=np.zeros(N)), link="probit"),
     "'E' (exposure) must be strictly positive; found invalid values: [0.0, 0.0, 0.0, 0.0, 0.0].",
     RANDOM),
    ("trials before the family block",
     with_block(changed(trials_and_slope, Ntrials=[3, 2.5, 3, 3]), variant=3),
     "'Ntrials' must be integers; found non-integer values: [2.5].", RANDOM),
    ("family block before beta support",
     lambda: dict(with_block(coverage_shares, **{"beta.censor.value": 0.7})(),
                  data=data_frame({"share": [1.5]})),
     "control['family']['beta.censor.value'] must be in [0, 0.5); got 0.7.", HYPER),
    ("links in the order of their lists",
     lambda: dict(family=["poisson", "gamma", "gammasurv"], model={"response": [1, 2]},
                  control={"family": {"link": "neglog"}}),
     "control['family']['link'] for poisson must be one of ['default', 'log', 'logoffset', "
     "'quantile']; got 'neglog'.", UNTOUCHED),
    ("poisson support before binomial support",
     lambda: dict(family=["binomial", "poisson"], model={"response": [-1, 7]}, Ntrials=[5, 5]),
     "poisson likelihood requires non-negative integer response values; found invalid entries "
     "(showing up to 5): [-1.0]", UNTOUCHED),
    ("exponential support before gaussian support",
     plain(["gaussian", "exponential"], [0.0, float("inf")]),
     positive_message("exponential", "[0.0, inf]"), UNTOUCHED),
    ("gamma support before poisson support",
     plain(["poisson", "gamma"], [0, 1]), positive_message("gamma", "[0.]"), UNTOUCHED),
    ("gaussian support before offset",
     lambda: dict(plain("gaussian", [float("-inf")])(), offset=[float("nan")]),
     finite_message("gaussian", "[-inf]"), UNTOUCHED),
    ("offset before weights", changed(heavy_tails, offset=[np.nan] * 8, weights=np.zeros(8)),
     "'offset' must contain finite values (no NaN/Inf); found invalid entries (showing up to 5): "
     "[nan, nan, nan, nan, nan]", BOTH),
    ("weights before untested arguments", changed(smooth_trend, weights=[-1.0] * N, debug=True),
     "'weights' must be strictly positive (> 0) and finite; found invalid entries (showing up to "
     "5): [-1.0, -1.0, -1.0, -1.0, -1.0]", RANDOM),
    ("first untested argument in table order",
     changed(smooth_trend, collect=0, selection={"x": 1}, strata=None, lp_scale=[1.0]),
     untested("lp_scale", "linear predictor scale"), RANDOM),
    ("untested arguments before quantiles", changed(smooth_trend, quantiles=[0.5], silent=False),
     untested("silent", "silent mode"), RANDOM),
]


def callers_objects(kwargs):
    return kwargs.get("model") or kwargs.get("formula"), kwargs.get("control")


@pytest.mark.parametrize("what, make, message, stays", REFUSED, ids=[r[0] for r in REFUSED])
def test_refused_calls(gate, what, make, message, stays):
    kwargs = make()
    model, control = callers_objects(kwargs)
    random_before = model.get("random") if isinstance(model, dict) else None
    hyper_before = family_hyper(kwargs) if isinstance(control, dict) else None
    model_frozen, control_frozen = frozen(model), frozen(control)

    with pytest.raises(gate.SafetyError) as exc:
        gate.capture_user_call((), kwargs)
    assert str(exc.value) == GATE_PREFIX + message

    assert callers_objects(kwargs) == (model, control)
    if stays in (RANDOM, BOTH):
        assert type(model["random"]) is list and model["random"] is not random_before
        model["random"] = random_before  # the rest of the model is as it was
    if stays in (HYPER, BOTH):
        assert type(control["family"]["hyper"]) in (list, dict)
        assert control["family"]["hyper"] is not hyper_before
        control["family"]["hyper"] = hyper_before
    assert (frozen(model), frozen(control)) == (model_frozen, control_frozen)


# ------------------------------------------------------------ without numpy

@pytest.mark.parametrize(
    "kwargs, message",
    [
        # the element paths decide, with the host's list of floats
        (dict(family="gamma", model={"response": [1.0, -1.0, 0.0]}),
         positive_message("gamma", "[-1.0, 0.0]")),
        (dict(family="beta", model={"response": [0.5, 2]}),
         "beta likelihood requires response values in (0,1) when censoring disabled; found "
         "invalid values (showing up to 5): [2.0]"),
        (dict(family="binomial", model={"response": [1, -2, 9]}, Ntrials=[5, 5]),
         None),  # the trial counts need numpy: the host's ImportError
        (dict(family="binomial", model={"response": [0, 3]}),
         "aggregated binomial data requires 'Ntrials'; response contains values other than 0/1."),
        (dict(family="gaussian", model={"response": [1.0, float("inf")]}, weights=[1.0, 0.0]),
         finite_message("gaussian", "[inf]")),
        (dict(family="gaussian", model={"response": [1.0, 2.0]}, weights=[1.0, 0.0]),
         "'weights' must be strictly positive (> 0) and finite; found invalid entries (showing up "
         "to 5): [0.0]"),
    ],
)
def test_calls_without_numpy(gate, no_numpy, kwargs, message):
    if message is None:
        with pytest.raises(ImportError):
            gate.capture_user_call((), kwargs)
        return
    with pytest.raises(gate.SafetyError) as exc:
        gate.capture_user_call((), kwargs)
    assert str(exc.value) == GATE_PREFIX + message


def test_random_effects_without_numpy(gate, no_numpy):
    kwargs = dict(family="poisson", model={"response": [1, 2],
                                           "random": {"u": {"model": "iid"},
                                                      "t": {"model": "rw1", "hyper": {"prec": {}}}}})
    gate.capture_user_call((), kwargs)
    assert kwargs["model"]["random"] == [{"model": "iid", "id": "u"},
                                         {"model": "rw1", "id": "t", "hyper": [{}]}]


# ------------------------------------------------------------ interplay

def test_hyper_rewritten_by_a_refused_call_passes_when_the_call_is_mended(gate):
    # The first call is refused after the family block was normalised; the
    # caller mends the response and calls again with the same control.
    control = {"family": {"hyper": {"prior": "loggamma", "param": [1, 0.5]}}}
    kwargs = {"family": "t", "model": {"response": [1.0, float("inf")]}, "control": control}
    with pytest.raises(gate.SafetyError):
        gate.capture_user_call((), kwargs)
    assert control["family"]["hyper"] == [{"prior": "loggamma", "param": [1, 0.5]}]
    kwargs["model"]["response"] = [1.0, 2.0]
    gate.capture_user_call((), kwargs)
    assert control["family"]["hyper"] == [{"prior": "loggamma", "param": [1, 0.5]}]


@pytest.mark.parametrize(
    "families, hyper",
    [
        # one entry is the precision for every family that reads it after another
        (["gamma", "t"], {"prior": "loggamma"}),
        (["logistic", "sn"], {"prior": "pc.prec"}),
        (["loglogistic", "t"], {"prior": "loggamma"}),
        (["beta", "t"], {"prior": "pc.prec"}),
        # entries by name, read again by the next check of the same call
        (["gamma", "logistic", "t"], {"prec": {"prior": "pc.prec"}}),
    ],
)
def test_one_family_block_read_by_several_hyper_checks(gate, families, hyper):
    kwargs = {"family": families, "model": {"response": [0.5, 0.25]},
              "control": {"family": {"hyper": hyper}}}
    gate.capture_user_call((), kwargs)
    written = kwargs["control"]["family"]["hyper"]
    gate.capture_user_call((), kwargs)
    assert kwargs["control"]["family"]["hyper"] == written


def test_random_written_back_by_a_refused_call_passes_again(gate):
    kwargs = areal_counts()
    kwargs["E"] = np.ones(N - 1)
    with pytest.raises(gate.SafetyError):
        gate.capture_user_call((), kwargs)
    written = kwargs["model"]["random"]
    assert key_facts(written) == ACCEPTED[0][2]
    kwargs["E"] = np.ones(N)
    gate.capture_user_call((), kwargs)
    assert kwargs["model"]["random"] == written


def test_refused_random_effects_leave_the_written_hyper(gate):
    # the hyperparameter checks run before the random effects
    kwargs = plot_yields()
    kwargs["model"]["random"] = [{"model": "iid"}]
    entry = kwargs["control"]["family"]["hyper"]
    with pytest.raises(gate.SafetyError):
        gate.capture_user_call((), kwargs)
    assert kwargs["control"]["family"]["hyper"] == [entry]
    assert kwargs["model"]["random"] == [{"model": "iid"}]


def test_snapshot_shares_the_normalised_objects(gate):
    kwargs = heavy_tails()
    snapshot = gate.capture_user_call(("r ~ 1",), kwargs)
    assert snapshot["model"]["random"] is kwargs["model"]["random"]
    assert snapshot["control"]["family"]["hyper"] is kwargs["control"]["family"]["hyper"]
    assert list(snapshot) == list(kwargs) + ["__args__", "__families__"]

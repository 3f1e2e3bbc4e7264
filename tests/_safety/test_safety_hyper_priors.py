"""Prior rules of the likelihood hyperparameters: gamma, logistic,
loglogistic and beta entries name loggamma or pc.prec; skew-normal and
Student-t entries follow per-hyperparameter rules, an unnamed entry being the
hyperparameter of its position (precision first)."""
import collections
import copy

import pytest

from tests._safety.conftest import GATE_PREFIX

from quorval import _safety as S

REQUIRED = {
    "gamma": ("enforce_gamma_hyperstructure", "gamma/gammasurv"),
    "gammasurv": ("enforce_gamma_hyperstructure", "gamma/gammasurv"),
    "logistic": ("enforce_logistic_hyperstructure", "logistic"),
    "loglogistic": ("enforce_loglogistic_hyperstructure", "loglogistic"),
    "loglogisticsurv": ("enforce_loglogistic_hyperstructure", "loglogistic"),
    "beta": ("enforce_beta_hyperstructure", "beta"),
}
FIRST_NAME = {"gamma": "prec", "gammasurv": "prec", "logistic": "prec", "loglogistic": "alpha",
              "loglogisticsurv": "alpha", "beta": None}
UNSUPPORTED_KEYS = GATE_PREFIX + "unsupported hyperparameter keys {} for this likelihood."
PROVIDE = GATE_PREFIX + "provide hyperparameters as a list or map by known keys for this likelihood."
FORM = GATE_PREFIX + "control['family']['hyper'] must be a list or dict when overriding hyperparameters."

SN_MISSING = GATE_PREFIX + "skew-normal hyperparameters require explicit 'prior'."
SN_SKEW = GATE_PREFIX + "skew parameter for skew-normal supports only 'pc.sn' prior."
SN_PREC = GATE_PREFIX + "precision parameter for skew-normal supports only 'loggamma' or 'pc.prec' prior."
T_MISSING = GATE_PREFIX + "student-t hyperparameters require explicit 'prior'."
T_PREC = GATE_PREFIX + "precision parameter for student-t supports only 'loggamma' or 'pc.prec' prior."
T_DOF = GATE_PREFIX + "degrees-of-freedom parameter for student-t supports only 'pc.dof' prior."


def missing(family):
    return GATE_PREFIX + f"{REQUIRED[family][1]} hyperparameters require explicit 'prior'."


def unsupported(family):
    return GATE_PREFIX + f"{REQUIRED[family][1]} hyperparameters currently support only 'loggamma' or 'pc.prec' prior."


def run(name, hyper, families):
    kwargs = {"control": {"family": {"hyper": hyper}}}
    try:
        getattr(S, name)(kwargs, families=families)
    except S.SafetyError as exc:
        return str(exc)
    return None


# ---- the prior-required template ------------------------------------------------------

@pytest.mark.parametrize("family", list(REQUIRED))
@pytest.mark.parametrize(
    "hyper, expected",
    [
        ([{"prior": "PC.Prec"}], None),
        ([{"prior": " LogGamma ", "param": [1, 0.01]}], None),
        ([], None),
        ({"prior": "loggamma"}, None),
        ({"prior": "loggamma", "theta": {"prior": "nonsense"}}, None),
        ([{"param": [1, 0.01]}], "missing"),
        ([{"prior": None, "fixed": True}], "missing"),
        ([{"prior": "loggamma"}, {"fixed": True}], "missing"),
        ([{"prior": "pc.gamma"}], "unsupported"),
        ([{"prior": 1}], "unsupported"),
        ([{"prior": ""}], "unsupported"),
        ([{"prior": "pc.gamma"}, {"param": 1}], "unsupported"),
        ((), FORM),
        ([3], GATE_PREFIX + "hyperparameter entries must be dicts (with 'prior', 'param', etc.)."),
    ],
)
def test_prior_required(family, hyper, expected):
    expected = {"missing": missing(family), "unsupported": unsupported(family)}.get(expected, expected)
    assert run(REQUIRED[family][0], hyper, (family,)) == expected


@pytest.mark.parametrize("family", list(REQUIRED))
def test_by_name(family):
    first = FIRST_NAME[family]
    if first is None:
        assert run(REQUIRED[family][0], {"prec": {"prior": "loggamma"}}, (family,)) == PROVIDE
        assert run(REQUIRED[family][0], {}, (family,)) == PROVIDE
        return
    assert run(REQUIRED[family][0], {first: {"prior": "loggamma"}}, (family,)) is None
    assert run(REQUIRED[family][0], {first: {"prior": "gamma"}}, (family,)) == unsupported(family)
    assert run(REQUIRED[family][0], {}, (family,)) is None
    other = "prec" if first == "alpha" else "alpha"
    assert run(REQUIRED[family][0], {"theta1": {}, other: {}}, (family,)) == UNSUPPORTED_KEYS.format(f"{other}, theta1")


@pytest.mark.parametrize(
    "name, families",
    [
        ("enforce_gamma_hyperstructure", ("Gamma",)),
        ("enforce_gamma_hyperstructure", "gamma"),  # a text is taken letter by letter
        ("enforce_gamma_hyperstructure", ("poisson",)),
        ("enforce_loglogistic_hyperstructure", ("logistic",)),
        ("enforce_logistic_hyperstructure", ("loglogistic",)),
        ("enforce_beta_hyperstructure", ("betabinomial",)),
        ("enforce_sn_hyperstructure", ("SN",)),
        ("enforce_t_hyperstructure", ("gaussian",)),
    ],
)
def test_other_families_leave_the_block_alone(name, families):
    hyper = [{"prior": "nonsense"}, 3]
    control = {"family": {"hyper": hyper}}
    assert getattr(S, name)({"control": control}, families=families) is None
    assert control["family"]["hyper"] is hyper


@pytest.mark.parametrize(
    "kwargs",
    [
        {},
        {"control": None},
        {"control": {}},
        {"control": [1]},
        {"control": {"family": None}},
        {"control": {"family": [{"prior": "x"}]}},
        {"control": {"family": {}}},
        {"control": {"family": {"hyper": None}}},
        {"control": 0},
    ],
)
@pytest.mark.parametrize("name, family", [("enforce_gamma_hyperstructure", "gamma"), ("enforce_t_hyperstructure", "t"),
                                          ("enforce_beta_hyperstructure", "beta")])
def test_nothing_to_check(kwargs, name, family):
    before = copy.deepcopy(kwargs)
    assert getattr(S, name)(kwargs, families=(family,)) is None
    assert kwargs == before


def test_family_derived_from_kwargs():
    kwargs = {"family": [" GammaSurv "], "control": {"family": {"hyper": [{}]}}}
    with pytest.raises(S.SafetyError) as exc:
        S.enforce_gamma_hyperstructure(kwargs)
    assert str(exc.value) == missing("gamma")
    assert S.enforce_gamma_hyperstructure({"control": {"family": {"hyper": [{}]}}}) is None


def test_failing_prior_leaves_the_normalised_copies():
    entry = {"prior": "pc.gamma"}
    control = {"family": {"hyper": entry}}
    with pytest.raises(S.SafetyError):
        S.enforce_gamma_hyperstructure({"control": control}, families=("gamma",))
    assert control["family"]["hyper"] == [entry] and control["family"]["hyper"][0] is not entry


def test_prior_is_compared_not_rewritten():
    control = {"family": {"hyper": {"prior": " LogGamma "}}}
    S.enforce_gamma_hyperstructure({"control": control}, families=("gamma",))
    assert control["family"]["hyper"] == [{"prior": " LogGamma "}]


def test_dict_subclass_block_reaches_the_normaliser():
    kwargs = {"control": {"family": collections.OrderedDict(hyper=[])}}
    with pytest.raises(TypeError) as exc:
        S.enforce_gamma_hyperstructure(kwargs, families=("gamma",))
    assert str(exc.value).startswith("Argument 'family_block' has incorrect type (expected dict, got OrderedDict)")


def test_normaliser_and_flag_helper_are_looked_up_by_name(monkeypatch):
    seen = []

    def normalize(block, **kw):
        seen.append(kw)
        return [("skew", {"fixed": "sure"})]

    monkeypatch.setattr(S, "_normalize_hyper_entries", normalize)
    monkeypatch.setattr(S, "_is_truthy", lambda v: seen.append(v) or True)
    assert run("enforce_sn_hyperstructure", [], ("sn",)) is None
    assert run("enforce_beta_hyperstructure", [], ("beta",)) == missing("beta")
    assert seen == [{"allowed_names": ["prec", "skew"]}, "sure", {}]


# ---- skew-normal and Student-t ------------------------------------------------------

@pytest.mark.parametrize(
    "name, families, hyper, expected",
    [
        # skew-normal
        ("enforce_sn_hyperstructure", ("sn",), {"prec": {"prior": "loggamma"}, "skew": {"prior": " PC.SN "}}, None),
        ("enforce_sn_hyperstructure", ("sn",), {"skew": {"prior": "loggamma"}}, SN_SKEW),
        ("enforce_sn_hyperstructure", ("sn",), {"prec": {"prior": "pc.sn"}}, SN_PREC),
        ("enforce_sn_hyperstructure", ("sn",), {"prior": "pc.sn"}, SN_PREC),
        ("enforce_sn_hyperstructure", ("sn",), {"skew": {"fixed": True}}, None),
        ("enforce_sn_hyperstructure", ("sn",), {"skew": {"fixed": "yes"}}, None),
        ("enforce_sn_hyperstructure", ("sn",), {"skew": {"fixed": "no"}}, SN_MISSING),
        ("enforce_sn_hyperstructure", ("sn",), {"skew": {"fixed": None}}, SN_MISSING),
        ("enforce_sn_hyperstructure", ("sn",), {"skew": {}}, SN_MISSING),
        ("enforce_sn_hyperstructure", ("sn",), {"skew": {"prior": "loggamma", "fixed": True}}, SN_SKEW),
        ("enforce_sn_hyperstructure", ("sn",), {"skew": {"prior": ""}}, SN_SKEW),
        ("enforce_sn_hyperstructure", ("sn",), {"alpha": {}}, UNSUPPORTED_KEYS.format("alpha")),
        # list form: precision first, then skewness
        ("enforce_sn_hyperstructure", ("sn",), [{"prior": "pc.prec"}, {"prior": "pc.sn"}], None),
        ("enforce_sn_hyperstructure", ("sn",), [{"prior": "pc.prec"}, {"prior": "pc.prec"}], SN_SKEW),
        ("enforce_sn_hyperstructure", ("sn",), [{"prior": "pc.sn"}], SN_PREC),
        ("enforce_sn_hyperstructure", ("sn",), [{"prior": "loggamma"}, {"prior": "pc.sn"}, {"prior": "pc.sn"}], SN_PREC),
        # Student-t
        ("enforce_t_hyperstructure", ("t",), {"prior": "loggamma"}, None),
        ("enforce_t_hyperstructure", ("t",), {"dof": {"prior": "pcdof"}}, None),
        ("enforce_t_hyperstructure", ("t",), {"dof": {"prior": "pc.dof"}}, None),
        ("enforce_t_hyperstructure", ("t",), {"dof": {"prior": "loggamma"}}, T_DOF),
        ("enforce_t_hyperstructure", ("t",), {"prec": {"prior": "pc.dof"}}, T_PREC),
        ("enforce_t_hyperstructure", ("t",), {"prec": {"prior": 1}}, T_PREC),
        ("enforce_t_hyperstructure", ("t",), {"dof": {"fixed": 1}}, None),
        ("enforce_t_hyperstructure", ("t",), {"dof": {"fixed": 0}}, T_MISSING),
        ("enforce_t_hyperstructure", ("t",), [{"prior": "loggamma"}, {"prior": "pc.dof"}], None),
        ("enforce_t_hyperstructure", ("t",), [{"prior": "loggamma"}], None),
        ("enforce_t_hyperstructure", ("t",), [{"prior": "pc.dof"}], T_PREC),
        ("enforce_t_hyperstructure", ("t",), [{"prior": "loggamma"}, {"prior": "loggamma"}], T_DOF),
        ("enforce_t_hyperstructure", ("t",), [{"fixed": True}, {"prior": "pcdof"}, {"prior": "loggamma"}], T_DOF),
    ],
)
def test_per_name_rules(name, families, hyper, expected):
    assert run(name, hyper, families) == expected


@pytest.mark.parametrize(
    "families, hyper",
    [
        (("t",), {"prior": "loggamma"}),
        (("t",), [{"prior": "pc.prec"}, {"prior": "pc.dof"}]),
        (("sn",), {"prior": "loggamma"}),
        (("sn",), [{"prior": "loggamma"}, {"prior": "pc.sn"}]),
        (("gamma", "t"), {"prior": "loggamma"}),
        (("sn", "t"), [{"prior": "loggamma"}]),
        (("logistic", "sn"), {"prior": "pc.prec"}),
    ],
)
def test_the_same_control_passes_twice(families, hyper):
    kwargs = {"family": list(families), "control": {"family": {"hyper": hyper}}}
    for _ in range(2):
        snapshot = S.capture_user_call((), kwargs)
        assert snapshot["control"] is kwargs["control"]


def test_gate_rewrites_the_callers_hyper_in_place():
    entry = {"prior": "loggamma", "param": [1, 0.5]}
    control = {"family": {"hyper": entry}}
    S.capture_user_call((), {"family": "gamma", "control": control})
    assert control["family"]["hyper"] == [entry] and control["family"]["hyper"][0] is not entry


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        # gamma's prior check runs before gamma's support check
        ({"family": "gamma", "model": {"response": [-1.0]}, "control": {"family": {"hyper": [{}]}}}, missing("gamma")),
        # skew-normal before Student-t
        ({"family": ["t", "sn"], "control": {"family": {"hyper": [{"prior": "pc.sn"}]}}}, SN_PREC),
        # a mapping by name written back by an earlier check is read again by the next
        ({"family": ["gamma", "t"], "control": {"family": {"hyper": {"prec": {"prior": "loggamma"}}}}}, None),
        ({"family": ["sn", "t"], "control": {"family": {"hyper": {"skew": {"prior": "pc.sn"}}}}},
         UNSUPPORTED_KEYS.format("skew")),
    ],
)
def test_gate_order(kwargs, expected):
    try:
        S.capture_user_call((), kwargs)
    except S.SafetyError as exc:
        assert str(exc) == expected
    else:
        assert expected is None

"""enforce_control_structure: admitted sections, the family block, the
predictor and engine sections, and the link-control validation."""

import collections
import math

import pytest

from tests._safety.conftest import GATE_PREFIX

from tests.conftest import SUBCLASS_NOTE


VESK_KEYS = "adaptive_max, control_vb, int.strategy, int_strategy, strategy"
VB_KEYS = (
    "emergency, enable, f_enable_limit, hessian_strategy, hessian_update, iter_max, strategy, "
    "verbose"
)
ONLY_GAMMA = "control.link is only allowed for gamma likelihoods."
NOT_A_DICT = "control.link configuration must be a dict."
NO_MODEL = "control.link['model'] must be specified."
GAMMA_MODEL = "only 'quantile' control.link model is allowed for gamma."
SURV_MODEL = "only 'log', 'neglog', or 'quantile' control.link model is allowed for gammasurv."
NO_QUANTILE = "control.link['quantile'] must be provided when model='quantile'."
NOT_NUMERIC = "quantile must be numeric."
OUT_OF_RANGE = "quantile must be in (0,1)."


def strategy_msg(name, allowed, value):
    return f"control['vesk']['{name}'] must be one of {allowed}; got '{value}'."


STRATEGIES = "adaptive, auto, gaussian, laplace, simplified.laplace"
INT_STRATEGIES = "auto, ccd, eb, grid, user, user.std"


class Sub(dict):
    pass


def check(safety, control, families=(), **extra):
    kwargs = {"control": control, **extra}
    return safety.enforce_control_structure(kwargs, families)


# ------------------------------------------------------------ passing inputs

@pytest.mark.parametrize(
    "control, families",
    [
        (None, ()),
        ({}, ()),
        ({"family": None}, ()),
        ({"family": {}}, ()),
        ({"family": {"hyper": [], "variant": 1, "link": "log"}}, ()),
        ({"fixed": 1, "mode": 2, "expert": 3, "hazard": 4, "lincomb": 5, "update": 6,
          "lp_scale": 7, "pardiso": 8, "stiles": 9, "taucs": 10, "numa": 11,
          "only_hyperparam": 12, "compute": "anything"}, ()),
        ({"family": {"control.link": {}}}, ()),  # falsy setting: nothing validated
        ({"family": {"control.link": ""}}, ()),
        ({"family": {"control.link": 0}}, ()),
        ({"family": {"control.link": {"model": "quantile", "quantile": 0.5}}}, ("gamma",)),
        ({"family": {"control_link": {"model": "quantile", "quantile": 0.5}}}, ("gamma",)),
        ({"family": Sub({"control.link": {"model": "log"}})}, ("gammasurv",)),
        ({"predictor": {}}, ()),
        ({"predictor": {"compute": False, "link": object()}}, ()),
        ({"predictor": {"compute": True}}, ()),
        ({"predictor": {"control.link": {"model": "neglog"}}}, ("gammasurv",)),
        ({"predictor": Sub(compute=True)}, ()),
        ({"predictor": {}, "vesk": {}}, ()),
        ({"vesk": {"strategy": " Simplified_Laplace "}}, ()),
        ({"vesk": {"strategy": "ADAPTIVE", "int.strategy": "user_std"}}, ()),
        ({"vesk": {"int_strategy": "CCD"}}, ()),
        ({"vesk": {"int.strategy": "grid", "int_strategy": "bogus"}}, ()),
        ({"vesk": {"int.strategy": None, "int_strategy": "grid"}}, ()),
        ({"vesk": {"control_vb": None, "adaptive_max": object()}}, ()),
        ({"vesk": {"control_vb": {"strategy": " MEAN ", "hessian_strategy": "Full"}}}, ()),
        ({"vesk": {"control_vb": {"strategy": "variance", "hessian_strategy": "diagonal",
                                  "enable": 1, "iter_max": 2, "hessian_update": 3,
                                  "verbose": 4, "f_enable_limit": 5, "emergency": 6}}}, ()),
        ({"vesk": {"control_vb": {"strategy": None, "hessian_strategy": None}}}, ()),
        ({"vesk": Sub(strategy="laplace")}, ()),
        ({"vesk": {"strategy": None, "int.strategy": None}}, ()),
    ],
)
def test_passes(safety, control, families):
    assert check(safety, control, families) is None


def test_missing_control_and_families_by_keyword(safety):
    assert safety.enforce_control_structure({}) is None
    assert safety.enforce_control_structure({"other": 5}, families=("gamma",)) is None
    assert safety.enforce_control_structure(kwargs={"control": None}) is None


def test_nothing_is_written(safety):
    control = {
        "family": {"control.link": {"model": " Quantile ", "quantile": "0.25"}},
        "predictor": {"compute": True},
        "vesk": {"strategy": "Simplified_Laplace", "control_vb": {"strategy": " MEAN "}},
    }
    snapshot = repr(control)
    check(safety, control, ("gamma",))
    assert repr(control) == snapshot


# ------------------------------------------------------------ refusals

@pytest.mark.parametrize(
    "control, families, message",
    [
        ([], (), "'control' must be a dict when provided."),
        ("x", (), "'control' must be a dict when provided."),
        (0, (), "'control' must be a dict when provided."),
        ({"b": 1, "a": 2, "family": {}}, (), "unsupported keys in 'control': a, b."),
        ({"Family": {}}, (), "unsupported keys in 'control': Family."),
        ({"zzz": 1, "family": 5}, (), "unsupported keys in 'control': zzz."),
        ({"family": 5}, (), "control['family'] must be a dict."),
        ({"family": []}, (), "control['family'] must be a dict."),
        ({"family": {"control.link": {"model": "quantile", "quantile": 0.5}}}, ("gaussian",),
         ONLY_GAMMA),
        ({"family": {"control.link": {}, "control_link": {"model": "log"}}}, ("gamma",),
         GAMMA_MODEL),
        ({"predictor": 5}, (), "control['predictor'] must be a dict."),
        ({"predictor": []}, (), "control['predictor'] must be a dict."),
        ({"predictor": {"control.link": None}}, ("gamma",), NOT_A_DICT),
        ({"predictor": {"control.link": None}}, (), ONLY_GAMMA),
        ({"predictor": {"control_link": None}}, ("gamma",), NOT_A_DICT),
        ({"predictor": {"control_link": {"model": "quantile", "quantile": 0.2}}}, ("gamma",),
         "unsupported keys in control['predictor']: control_link."),
        ({"predictor": {"b": 1, "a": 1, "link": 1}}, (),
         "unsupported keys in control['predictor']: a, b."),
        ({"predictor": {"compute": 1}}, (), "control['predictor']['compute'] must be True/False."),
        ({"predictor": {"compute": 0}}, (), "control['predictor']['compute'] must be True/False."),
        ({"predictor": {"compute": None}}, (),
         "control['predictor']['compute'] must be True/False."),
        ({"predictor": {"compute": "True"}}, (),
         "control['predictor']['compute'] must be True/False."),
        ({"predictor": {}, "vesk": 5}, (), "control['vesk'] must be a dict when provided."),
        ({"vesk": {"foo": 1, "bar": 2, "strategy": "fast"}}, (),
         f"control['vesk'] currently supports only {VESK_KEYS} overrides; found bar, foo."),
        ({"vesk": {"control_vb": 5}}, (), "control['vesk']['control_vb'] must be a dict."),
        ({"vesk": {"control_vb": {"zz": 1, "aa": 2, "strategy": "bad"}}}, (),
         f"control['vesk']['control_vb'] supports only {VB_KEYS} keys; found aa, zz."),
        ({"vesk": {"control_vb": {"strategy": "mean_field"}}}, (),
         "control['vesk']['control_vb']['strategy'] must be 'mean' or 'variance'; "
         "got 'mean_field'."),
        ({"vesk": {"control_vb": {"strategy": 3}}}, (),
         "control['vesk']['control_vb']['strategy'] must be 'mean' or 'variance'; got '3'."),
        ({"vesk": {"control_vb": {"hessian_strategy": "diag"}}}, (),
         "control['vesk']['control_vb']['hessian_strategy'] must be one of 'default', 'full', "
         "'partial', 'diagonal'; got 'diag'."),
        ({"vesk": {"control_vb": {"strategy": "mean", "hessian_strategy": " Part "}}}, (),
         "control['vesk']['control_vb']['hessian_strategy'] must be one of 'default', 'full', "
         "'partial', 'diagonal'; got ' Part '."),
        ({"vesk": {"control_vb": {"strategy": "x", "hessian_strategy": "y"}}}, (),
         "control['vesk']['control_vb']['strategy'] must be 'mean' or 'variance'; got 'x'."),
        ({"vesk": {"strategy": "fast"}}, (), strategy_msg("strategy", STRATEGIES, "fast")),
        ({"vesk": {"strategy": 5}}, (), strategy_msg("strategy", STRATEGIES, "5")),
        ({"vesk": {"strategy": " Fast_Mode "}}, (),
         strategy_msg("strategy", STRATEGIES, " Fast_Mode ")),
        ({"vesk": {"strategy": "simplified-laplace"}}, (),
         strategy_msg("strategy", STRATEGIES, "simplified-laplace")),
        ({"vesk": {"int_strategy": "bogus"}}, (),
         strategy_msg("int.strategy", INT_STRATEGIES, "bogus")),
        ({"vesk": {"int.strategy": "user-std"}}, (),
         strategy_msg("int.strategy", INT_STRATEGIES, "user-std")),
        ({"vesk": {"strategy": "auto", "int.strategy": ["ccd"]}}, (),
         strategy_msg("int.strategy", INT_STRATEGIES, "['ccd']")),
        # the engine-section rules come after the predictor rules
        ({"predictor": {"x": 1}, "vesk": 5}, (), "unsupported keys in control['predictor']: x."),
    ],
)
def test_refusals(safety, control, families, message):
    with pytest.raises(safety.SafetyError) as exc:
        check(safety, control, families)
    assert str(exc.value) == GATE_PREFIX + message


# The engine section is examined whether or not a predictor section is
# present: a control mapping without (or with a None) predictor section must
# not let an unsupported engine section through.
@pytest.mark.parametrize(
    "control, message",
    [
        ({"vesk": 5}, "control['vesk'] must be a dict when provided."),
        ({"vesk": 5, "predictor": None}, "control['vesk'] must be a dict when provided."),
        ({"vesk": {"strategy": "fast"}}, strategy_msg("strategy", STRATEGIES, "fast")),
        ({"vesk": {"int_strategy": "bogus"}, "predictor": None},
         strategy_msg("int.strategy", INT_STRATEGIES, "bogus")),
        ({"vesk": {"foo": 1}, "family": {}},
         f"control['vesk'] currently supports only {VESK_KEYS} overrides; found foo."),
        ({"vesk": {"control_vb": []}}, "control['vesk']['control_vb'] must be a dict."),
    ],
)
def test_engine_section_checked_without_predictor(safety, control, message):
    with pytest.raises(safety.SafetyError) as exc:
        check(safety, control)
    assert str(exc.value) == GATE_PREFIX + message


def test_engine_section_without_predictor_still_passes_when_valid(safety):
    assert check(safety, {"vesk": {"strategy": "laplace"}, "predictor": None}) is None


def test_choice_conversion_failure_has_its_cause(safety):
    class Unprintable:
        def __str__(self):
            raise ValueError("cannot print")

    for key, name in (("strategy", "strategy"), ("int.strategy", "int.strategy"),
                      ("int_strategy", "int.strategy")):
        with pytest.raises(safety.SafetyError) as exc:
            check(safety, {"vesk": {key: Unprintable()}})
        assert str(exc.value) == GATE_PREFIX + f"control['vesk']['{name}'] must be a string."
        assert isinstance(exc.value.__cause__, ValueError)
        assert str(exc.value.__cause__) == "cannot print"
        assert exc.value.__suppress_context__ is True


def test_vb_value_conversion_failure_propagates(safety):
    class Unprintable:
        def __str__(self):
            raise ValueError("cannot print")

    with pytest.raises(ValueError, match="cannot print"):
        check(safety, {"vesk": {"control_vb": {"strategy": Unprintable()}}})


def test_unsortable_extra_keys_raise_the_hosts_type_error(safety):
    with pytest.raises(TypeError):
        check(safety, {1: "x", "a": "y"})


# ------------------------------------------------------------ the link-control setting type

@pytest.mark.parametrize(
    "control, families, got",
    [
        ({"family": {"control.link": "log"}}, (), "str"),
        ({"family": {"control.link": "log"}}, ("gamma",), "str"),
        ({"family": {"control_link": ["quantile"]}}, ("gamma",), "list"),
        ({"family": {"control.link": Sub(model="quantile", quantile=0.5)}}, ("gamma",), "Sub"),
        ({"predictor": {"control.link": 5}}, ("gamma",), "int"),
        ({"predictor": {"control.link": None, "control_link": "x"}}, ("gamma",), "str"),
    ],
)
def test_link_setting_must_be_exactly_a_dict(safety, control, families, got):
    with pytest.raises(TypeError) as exc:
        check(safety, control, families)
    assert str(exc.value) == f"Expected dict, got {got}"


# ------------------------------------------------------------ link-control validation

@pytest.mark.parametrize(
    "families, setting",
    [
        (("gammasurv",), {"model": " NegLog "}),
        (("gamma", "gammasurv"), {"model": "log"}),
        (("gammasurv",), {"model": "log", "quantile": "junk"}),
        (("gammasurv",), {"model": "quantile", "quantile": 0.1}),
        (("gamma",), {"model": "quantile", "quantile": "0.25"}),
        (("gamma",), {"model": "QUANTILE", "quantile": 0.25}),
        (("gamma",), {"model": "quantile", "quantile": 0.5, "extra": object()}),
        (("gamma",), {"model": "quantile", "quantile": b" 0.75 "}),
        (("gaussian", "gamma"), {"model": "quantile", "quantile": 0.999}),
    ],
)
def test_link_validation_passes(safety, families, setting):
    assert check(safety, {"family": {"control.link": setting}}, families) is None
    assert check(safety, {"predictor": {"control.link": setting}}, families) is None


# A falsy dotted setting is passed over in favour of the alternative key. In
# the family block nothing at all is validated then; in the predictor section
# the key's presence alone starts the validation, which receives the
# alternative entry (None when missing) and refuses None as not a dict.
@pytest.mark.parametrize("falsy", [{}, "", 0, False])
@pytest.mark.parametrize(
    "families, control_of, outcome",
    [
        (("gamma",), lambda v: {"family": {"control.link": v}}, None),
        ((), lambda v: {"family": {"control.link": v}}, None),
        (("gamma",), lambda v: {"predictor": {"control.link": v}}, NOT_A_DICT),
        ((), lambda v: {"predictor": {"control.link": v}}, ONLY_GAMMA),
        (("gamma",),
         lambda v: {"predictor": {"control.link": v,
                                  "control_link": {"model": "quantile", "quantile": 0.5}}},
         "unsupported keys in control['predictor']: control_link."),
        (("gamma",), lambda v: {"predictor": {"control.link": v, "control_link": {}}}, NO_MODEL),
    ],
)
def test_falsy_dotted_setting_falls_back_to_the_alternative_key(
        safety, falsy, families, control_of, outcome):
    control = control_of(falsy)
    if outcome is None:
        assert check(safety, control, families) is None
        return
    with pytest.raises(safety.SafetyError) as exc:
        check(safety, control, families)
    assert str(exc.value) == GATE_PREFIX + outcome


@pytest.mark.parametrize(
    "families, setting, message",
    [
        (("gaussian",), {"model": "quantile", "quantile": 0.5}, ONLY_GAMMA),
        ((), {"model": "quantile", "quantile": 0.5}, ONLY_GAMMA),
        (("Gamma",), {"model": "quantile", "quantile": 0.5}, ONLY_GAMMA),  # never normalised
        (("gamma",), {}, NO_MODEL),
        (("gamma",), {"model": None}, NO_MODEL),
        (("gamma",), {"model": "log"}, GAMMA_MODEL),
        (("gamma",), {"model": 1}, GAMMA_MODEL),
        (("gammasurv",), {"model": "probit"}, SURV_MODEL),
        (("gamma",), {"model": "QUANTILE"}, NO_QUANTILE),
        (("gamma",), {"model": "quantile", "quantile": None}, NO_QUANTILE),
        (("gammasurv",), {"model": "quantile"}, NO_QUANTILE),
        (("gamma",), {"model": "quantile", "quantile": 0}, OUT_OF_RANGE),
        (("gamma",), {"model": "quantile", "quantile": 1}, OUT_OF_RANGE),
        (("gamma",), {"model": "quantile", "quantile": 1.0}, OUT_OF_RANGE),
        (("gamma",), {"model": "quantile", "quantile": -0.5}, OUT_OF_RANGE),
        (("gamma",), {"model": "quantile", "quantile": math.nan}, OUT_OF_RANGE),
        (("gamma",), {"model": "quantile", "quantile": "nan"}, OUT_OF_RANGE),
        (("gamma",), {"model": "quantile", "quantile": "inf"}, OUT_OF_RANGE),
        (("gamma",), {"model": "quantile", "quantile": True}, OUT_OF_RANGE),
        (("gamma",), {"model": "quantile", "quantile": False}, OUT_OF_RANGE),
    ],
)
def test_link_validation_refuses(safety, families, setting, message):
    # The alternative key is taken as it is; the dotted key only when truthy.
    controls = [{"family": {"control_link": setting}}, {"predictor": {"control_link": setting}}]
    if setting:
        controls += [{"family": {"control.link": setting}},
                     {"predictor": {"control.link": setting}}]
    for control in controls:
        with pytest.raises(safety.SafetyError) as exc:
            check(safety, control, families)
        assert str(exc.value) == GATE_PREFIX + message
        assert exc.value.__cause__ is None


@pytest.mark.parametrize(
    "quantile, cause_type",
    [("half", ValueError), ([0.5], TypeError), (object(), TypeError), (10 ** 400, OverflowError)],
)
def test_link_quantile_conversion_failure_has_its_cause(safety, quantile, cause_type):
    with pytest.raises(safety.SafetyError) as exc:
        check(safety, {"family": {"control.link": {"model": "quantile", "quantile": quantile}}},
              ("gamma",))
    assert str(exc.value) == GATE_PREFIX + NOT_NUMERIC
    assert type(exc.value.__cause__) is cause_type
    assert exc.value.__suppress_context__ is True


def test_link_model_conversion_failure_propagates(safety):
    class Unprintable:
        def __str__(self):
            raise LookupError("no text")

    with pytest.raises(LookupError, match="no text"):
        check(safety, {"family": {"control.link": {"model": Unprintable()}}}, ("gamma",))


def test_family_block_link_checked_before_predictor(safety):
    control = {
        "family": {"control.link": {"model": "log"}},
        "predictor": {"control.link": None},
    }
    with pytest.raises(safety.SafetyError) as exc:
        check(safety, control, ("gamma",))
    assert str(exc.value) == GATE_PREFIX + GAMMA_MODEL


# ------------------------------------------------------------ sections that are dict subclasses

def test_subclass_sections_answer_through_their_own_methods(safety):
    class Hiding(dict):
        """Reports no keys and no entries, whatever it holds."""

        def keys(self):
            return []

        def get(self, key, default=None):
            return default

        def __contains__(self, key):
            return False

    assert check(safety, Hiding(junk=1, vesk=5)) is None
    assert check(safety, {"predictor": Hiding(bad=1, compute=5)}) is None
    assert check(safety, {"vesk": Hiding(strategy="fast", foo=1)}) is None


def test_subclass_get_error_propagates(safety):
    class Raising(dict):
        def get(self, key, default=None):
            raise KeyError("get refused")

    with pytest.raises(KeyError):
        check(safety, Raising())


# ------------------------------------------------------------ entry checks

@pytest.mark.parametrize(
    "call, message",
    [
        # kwargs is tested before families (its type with the module's functions)
        (lambda f: f(None, None),
         "Argument 'kwargs' has incorrect type (expected dict, got NoneType)"),
        (lambda f: f({}, None),
         "Argument 'families' has incorrect type (expected tuple, got NoneType)"),
        (lambda f: f({}, ["gamma"]),
         "Argument 'families' has incorrect type (expected tuple, got list)"),
        (lambda f: f({}, families=collections.namedtuple("F", "a")("gamma")),
         "Argument 'families' has incorrect type (expected tuple, got F)" + SUBCLASS_NOTE),
    ],
)
def test_entry_type_errors(safety, call, message):
    with pytest.raises(TypeError) as exc:
        call(safety.enforce_control_structure)
    assert str(exc.value) == message


# ------------------------------------------------------------ user code mutating what is walked

def test_mutating_get_cannot_crash_the_check(safety):
    class Mutating(dict):
        def get(self, key, default=None):
            value = dict.get(self, key, default)
            self.clear()  # drops every entry (and its last reference) mid-check
            return value

    predictor = Mutating(compute=True)
    vesk = Mutating(strategy="fast")
    control = Mutating(predictor=predictor, vesk=vesk)
    # The first get empties control; what the check sees afterwards is
    # whatever the mapping now answers, and nothing is read from freed memory.
    assert check(safety, control) is None


def test_key_equality_that_mutates_the_section(safety):
    section = {}

    class Key(str):
        def __eq__(self, other):
            section.clear()
            return str.__eq__(self, other)

        __hash__ = str.__hash__

    section[Key("strategy")] = "laplace"
    section["int.strategy"] = "ccd"
    # Either outcome is acceptable; a crash is not.
    try:
        check(safety, {"vesk": section})
    except safety.SafetyError:
        pass

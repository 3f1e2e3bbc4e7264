"""enforce_binomial_family_variant: its binding, the family-block key
admission, `variant`, `hyper` placement and container, the beta censoring
threshold and the link allow-lists, on their own and through the gate."""

import collections
import decimal
import fractions
import math

import pytest

from tests._safety.conftest import GATE_PREFIX

np = pytest.importorskip("numpy")

NAME = "enforce_binomial_family_variant"
NAN = math.nan
INF = math.inf

FAMILIES = [
    "gaussian", "poisson", "binomial", "xbinomial", "gamma", "nbinomial", "nbinomial2", "beta",
    "betabinomial", "exponential", "exponentialsurv", "gammasurv", "lognormal", "lognormalsurv",
    "logistic", "loglogistic", "loglogisticsurv", "sn", "t", "weibull", "weibullsurv",
]
ALL_KEYS = ["variant", "hyper", "beta.censor.value", "link", "control.link"]

# The keys each family's block may hold, family by family.
ADMITTED = {
    "gaussian": {"hyper", "link"},
    "poisson": {"link"},
    "binomial": {"variant", "link"},
    "xbinomial": {"variant", "link"},
    "gamma": {"hyper", "link", "control.link"},
    "nbinomial": {"variant", "hyper", "link", "control.link"},
    "nbinomial2": {"variant", "hyper", "link"},
    "beta": {"hyper", "beta.censor.value", "link"},
    "betabinomial": {"variant", "hyper", "link"},
    "exponential": {"link"},
    "exponentialsurv": {"hyper", "link"},
    "gammasurv": {"hyper", "link", "control.link"},
    "lognormal": {"hyper", "link"},
    "lognormalsurv": {"hyper", "link"},
    "logistic": {"hyper", "link"},
    "loglogistic": {"variant", "hyper", "link"},
    "loglogisticsurv": {"variant", "hyper", "link"},
    "sn": {"hyper", "link"},
    "t": {"hyper", "link"},
    "weibull": {"variant", "hyper", "link", "control.link"},
    "weibullsurv": {"variant", "hyper", "link", "control.link"},
}

# Link lists, in the order they are tested, with the name their message uses.
LINKS = [
    ("beta", "beta", {"cauchit", "ccloglog", "cloglog", "default", "loga", "logit", "loglog", "probit"}),
    ("exponential", "exponential", {"default", "log"}),
    ("exponentialsurv", "exponentialsurv", {"default", "log", "neglog"}),
    ("lognormal", "lognormal", {"default", "identity"}),
    ("lognormalsurv", "lognormalsurv", {"default", "identity"}),
    ("logistic", "logistic", {"default", "identity"}),
    ("sn", "sn", {"default", "identity"}),
    ("loglogistic", "loglogistic", {"default", "log", "neglog"}),
    ("loglogisticsurv", "loglogisticsurv", {"default", "log", "neglog"}),
    ("weibull", "weibull", {"default", "log", "neglog", "quantile"}),
    ("weibullsurv", "weibullsurv", {"default", "log", "neglog", "quantile"}),
    ("t", "t", {"default", "identity"}),
    ("gaussian", "gaussian", {"cauchit", "default", "identity", "log", "loga", "logit", "logoffset"}),
    ("poisson", "poisson", {"default", "log", "logoffset", "quantile"}),
    ("binomial", "binomial", {
        "cauchit", "ccloglog", "cgevit", "cloglog", "default", "gevit", "log", "loga", "logit",
        "logitoffset", "loglog", "powerlogit", "pquantile", "probit", "quantile", "robit", "sn",
        "sslogit"}),
    ("xbinomial", "binomial", {
        "cauchit", "ccloglog", "cgevit", "cloglog", "default", "gevit", "log", "loga", "logit",
        "logitoffset", "loglog", "powerlogit", "pquantile", "probit", "quantile", "robit", "sn",
        "sslogit"}),
    ("gamma", "gamma", {"default", "log", "quantile"}),
    ("nbinomial", "nbinomial", {"default", "log", "logoffset", "quantile"}),
    ("betabinomial", "betabinomial", {
        "cauchit", "ccloglog", "cloglog", "default", "loga", "logit", "loglog", "probit", "robit", "sn"}),
    ("gammasurv", "gammasurv", {"default", "log", "neglog", "quantile"}),
]
LINK_OF = {family: (label, allowed) for family, label, allowed in LINKS}

NOT_DICT = GATE_PREFIX + "control['family'] must be a dict when specifying family options."
VARIANT_INT = GATE_PREFIX + "control['family']['variant'] must be an integer (0 or 1)."
HYPER_PLACE = GATE_PREFIX + (
    "control['family']['hyper'] is only allowed for gaussian/gamma/gammasurv/exponentialsurv/"
    "nbinomial/betabinomial/beta/logistic/lognormal/lognormalsurv/weibull/weibullsurv/"
    "loglogistic/loglogisticsurv/sn/t."
)
HYPER_KIND = GATE_PREFIX + "control['family']['hyper'] must be a dict or list of dicts."
CENSOR_NUMBER = GATE_PREFIX + "control['family']['beta.censor.value'] must be a number."


def admission_msg(admitted, offending):
    return GATE_PREFIX + "control['family'] only accepts {} for these likelihoods: {}.".format(
        ", ".join(sorted(admitted)), ", ".join(sorted(offending)))


def variant_range(allowed):
    return GATE_PREFIX + f"control['family']['variant'] must be one of {allowed} for the requested family."


def censor_range(text):
    return GATE_PREFIX + f"control['family']['beta.censor.value'] must be in [0, 0.5); got {text}."


def link_msg(family, got):
    label, allowed = LINK_OF[family]
    return (GATE_PREFIX + f"control['family']['link'] for {label} must be one of "
            + repr(sorted(allowed)) + f"; got '{got}'.")


def check(safety, family, block, **kw):
    """The check on a call whose family block is `block`, which returns None."""
    kwargs = {"family": family, "control": {"family": block}}
    assert safety.enforce_binomial_family_variant(kwargs, **kw) is None


def run(safety, family, block, **kw):
    """The check on a call whose family block is `block`; the error, or None."""
    try:
        check(safety, family, block, **kw)
    except Exception as exc:  # noqa: BLE001 - every error is compared
        return exc
    return None


@pytest.fixture
def variant_refusal(safety, refusal):
    """The check's refusal of a call whose family block is `block`: the
    SafetyError's message, or None when it passes."""
    return lambda family, block, **kw: refusal(lambda: check(safety, family, block, **kw))


class Sub(dict):
    pass


class SubList(list):
    pass


# ------------------------------------------------------------ binding

def test_signature(safety):
    f = safety.enforce_binomial_family_variant
    assert f.__name__ == NAME and f.__qualname__ == NAME and f.__module__ == "quorval._safety"
    assert f.__defaults__ is None and f.__kwdefaults__ == {"families": None}
    assert f.__annotations__ == {
        "kwargs": "Dict[str, Any]", "families": "Iterable[str] | None", "return": "None"}
    assert NAME in safety.__all__


@pytest.mark.parametrize(
    "call",
    [
        lambda f, kw: f(kw),                                   # families from kwargs['family']
        lambda f, kw: f(kw, families=("poisson",)),            # as the gate calls it
        lambda f, kw: f(kwargs=kw, families=["poisson"]),       # both by keyword
    ],
)
def test_calling_forms_reach_the_rules(safety, call):
    kwargs = {"family": " Poisson ", "control": {"family": {"variant": 1}}}
    with pytest.raises(safety.SafetyError) as exc:
        call(safety.enforce_binomial_family_variant, kwargs)
    assert str(exc.value) == admission_msg({"link"}, {"variant"})


def test_families_is_used_as_given(safety, variant_refusal):
    block = {"variant": 1}
    # not lower-cased again: no flag, so nothing is read
    assert variant_refusal("poisson", block, families=("Poisson",)) is None
    # a text is taken character by character: "t" is the Student-t family
    assert variant_refusal("poisson", block, families="tx") == admission_msg({"hyper", "link"}, {"variant"})
    # a number is no iterable; the host's error is not wrapped
    exc = run(safety, "poisson", block, families=5)
    assert type(exc) is TypeError and str(exc) == "'int' object is not iterable"


def test_uses_the_module_family_normaliser_at_call_time(safety, monkeypatch, variant_refusal):
    monkeypatch.setattr(safety, "_normalize_family_spec", lambda family: ("nbinomial2",))
    assert variant_refusal("poisson", {"variant": 1}) == variant_range([0])


# ------------------------------------------------------------ early returns

@pytest.mark.parametrize(
    "kwargs, families",
    [
        ({"control": 5}, ()),
        ({"control": 5}, ("foo", None)),
        ({"family": "Binomial", "control": {"family": 5}}, ("Binomial",)),
        ({"control": {"family": 5}}, None),            # no family at all
        ({"family": "poisson", "control": []}, None),  # falsy: an empty mapping
        ({"family": "poisson", "control": 0}, None),
        ({"family": "poisson", "control": ""}, None),
        ({"family": "poisson", "control": [1]}, None),  # truthy, no mapping: not examined
        ({"family": "poisson"}, None),
        ({"family": "poisson", "control": {}}, None),
        ({"family": "poisson", "control": {"family": None}}, None),
        ({"family": "poisson", "control": {"family": {}}}, None),
        ({"family": "poisson", "control": Sub(family=Sub())}, None),
    ],
)
def test_nothing_to_check(safety, kwargs, families):
    assert safety.enforce_binomial_family_variant(kwargs, families=families) is None


@pytest.mark.parametrize("block", [[], "", 0, ("link",), {"link"}])
def test_family_block_must_be_a_dict(block, variant_refusal):
    assert variant_refusal("poisson", block) == NOT_DICT


# ------------------------------------------------------------ key admission

@pytest.mark.parametrize("family", FAMILIES)
def test_admitted_keys_of_every_family(family, variant_refusal):
    admitted = ADMITTED[family]
    # every admitted key present (a variant needs a value; None is no integer)
    assert variant_refusal(family, {k: 0 if k == "variant" else None for k in admitted}) is None
    every = {k: None for k in ALL_KEYS}
    assert variant_refusal(family, every) == admission_msg(admitted, set(ALL_KEYS) - admitted)


@pytest.mark.parametrize(
    "families, block, admitted, offending",
    [
        # the example of a poisson block: only link is admitted
        (["poisson"], {"variant": 0, "hyper": [], "link": "log"}, {"link"}, {"hyper", "variant"}),
        # several families admit the union of their keys
        (["poisson", "beta"], {"variant": 1}, {"beta.censor.value", "hyper", "link"}, {"variant"}),
        (["gamma", "binomial"], {"beta.censor.value": 0.1},
         {"control.link", "hyper", "link", "variant"}, {"beta.censor.value"}),
        # keys nobody admits, and the underscore spelling of control.link
        (["weibull"], {"control_link": {}, "Link": "log", "prior": "x"},
         {"control.link", "hyper", "link", "variant"}, {"Link", "control_link", "prior"}),
        (["sn", "t"], {"link": None, "family": None}, {"hyper", "link"}, {"family"}),
    ],
)
def test_admission_of_several_families(families, block, admitted, offending, variant_refusal):
    assert variant_refusal(families, block) == admission_msg(admitted, offending)


def test_admission_reads_a_dict_subclass_through_its_keys(variant_refusal):
    class Hidden(dict):
        def keys(self):
            return ["link", "hyper"]

    assert variant_refusal("poisson", Hidden(link="log")) == admission_msg({"link"}, {"hyper"})


def test_admission_message_needs_text_keys(safety):
    exc = run(safety, "poisson", {1: "x", "variant": 2})
    assert type(exc) is TypeError
    # which pair the sort compares first depends on the set's order
    assert str(exc) in {
        "'<' not supported between instances of 'str' and 'int'",
        "'<' not supported between instances of 'int' and 'str'",
    }
    exc = run(safety, "poisson", {1: "x"})
    assert type(exc) is TypeError and str(exc) == "sequence item 0: expected str instance, int found"


def test_a_key_that_empties_the_block_while_compared(variant_refusal):
    block = {}

    class Clearing(str):
        """Equal to "hyper", and empties the block when compared with it."""

        def __hash__(self):
            return hash("hyper")

        def __eq__(self, other):
            block.clear()
            return str.__eq__(self, other)

    block.update({"link": "log", Clearing("hyper"): 1.5, "variant": 1})
    assert variant_refusal("weibull", block) is None
    assert block == {}


# ------------------------------------------------------------ variant

@pytest.mark.parametrize(
    "family, value, message, cause",
    [
        ("binomial", 0, None, None),
        ("binomial", 1, None, None),
        ("binomial", True, None, None),
        ("binomial", False, None, None),
        ("binomial", 1.0, None, None),
        ("binomial", " 1 ", None, None),
        ("binomial", np.int64(1), None, None),
        ("binomial", np.float64(0.0), None, None),
        ("binomial", fractions.Fraction(2, 2), None, None),
        ("xbinomial", decimal.Decimal("1"), None, None),
        ("nbinomial", 2, None, None),
        (["nbinomial", "weibull"], 2.0, None, None),
        ("nbinomial2", 0, None, None),
        # the integer must be one the requested families admit
        ("binomial", 2, variant_range([0, 1]), None),
        ("loglogisticsurv", -1, variant_range([0, 1]), None),
        ("weibull", 10 ** 30, variant_range([0, 1]), None),
        ("nbinomial", 3, variant_range([0, 1, 2]), None),
        ("nbinomial2", 1, variant_range([0]), None),
        (["nbinomial", "nbinomial2"], 1, variant_range([0]), None),
        (["nbinomial2", "nbinomial"], 2, variant_range([0]), None),
        # values int() cannot take, with its error as the cause
        ("binomial", "1.0", VARIANT_INT, (ValueError, "invalid literal for int() with base 10: '1.0'")),
        ("binomial", "one", VARIANT_INT, (ValueError, "invalid literal for int() with base 10: 'one'")),
        ("binomial", None, VARIANT_INT,
         (TypeError, "int() argument must be a string, a bytes-like object or a real number, not 'NoneType'")),
        ("binomial", NAN, VARIANT_INT, (ValueError, "cannot convert float NaN to integer")),
        ("binomial", INF, VARIANT_INT, (OverflowError, "cannot convert float infinity to integer")),
        # fractional values, which int() would truncate, are refused outright
        ("binomial", 1.9, VARIANT_INT, None),
        ("betabinomial", 0.5, VARIANT_INT, None),
        ("binomial", -0.5, VARIANT_INT, None),
        ("nbinomial", 2.25, VARIANT_INT, None),
        ("binomial", np.float64(1.5), VARIANT_INT, None),
        ("binomial", decimal.Decimal("1.9"), VARIANT_INT, None),
        ("binomial", fractions.Fraction(3, 2), VARIANT_INT, None),
    ],
)
def test_variant(safety, family, value, message, cause):
    exc = run(safety, family, {"variant": value})
    if message is None:
        assert exc is None
        return
    assert type(exc) is safety.SafetyError and str(exc) == message
    if cause is None:
        assert exc.__cause__ is None
    else:
        assert type(exc.__cause__) is cause[0]
        # the host's own words, whichever version wrote them
        if cause[0] is TypeError:
            assert str(exc.__cause__).startswith("int() argument must be a string")
        else:
            assert str(exc.__cause__) == cause[1]


def test_variant_of_a_number_type_without_float_is_judged_by_its_int(variant_refusal):
    class OnlyIndex:
        def __index__(self):
            return 1

    class FloatFails:
        def __int__(self):
            return 1

        def __index__(self):
            return 1

        def __float__(self):
            raise ValueError("no float here")

    assert variant_refusal("binomial", {"variant": OnlyIndex()}) is None
    assert variant_refusal("binomial", {"variant": FloatFails()}) is None


def test_variant_lookup_failure_is_refused_with_its_cause(safety):
    class Lying(dict):
        def __getitem__(self, key):
            raise KeyError(key)

    exc = run(safety, "binomial", Lying(variant=1))
    assert str(exc) == VARIANT_INT and type(exc.__cause__) is KeyError


def test_variant_conversion_interrupt_is_not_caught(safety):
    class Stop:
        def __int__(self):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        safety.enforce_binomial_family_variant(
            {"family": "binomial", "control": {"family": {"variant": Stop()}}})


# ------------------------------------------------------------ hyper

@pytest.mark.parametrize(
    "family, hyper, message",
    [
        ("weibull", [], None),
        ("weibull", [1, 2], None),  # the items are not examined here
        ("weibull", {}, None),
        ("lognormal", Sub(prec={}), None),
        ("gaussian", SubList([{"prior": "loggamma"}]), None),
        (["nbinomial2", "exponentialsurv"], {"theta": 1}, None),
        ("nbinomial2", None, None),
        # admitted for nbinomial2, but nowhere to put it
        ("nbinomial2", [], HYPER_PLACE),
        ("nbinomial2", {"prior": "pc.prec"}, HYPER_PLACE),
        # placement comes before the container test
        ("nbinomial2", (), HYPER_PLACE),
        ("weibull", (), HYPER_KIND),
        ("sn", ({"prior": "loggamma"},), HYPER_KIND),
        ("t", "loggamma", HYPER_KIND),
        ("beta", 0, HYPER_KIND),
        ("loglogistic", collections.OrderedDict(), None),
        ("loglogisticsurv", {1, 2}, HYPER_KIND),
    ],
)
def test_hyper(family, hyper, message, variant_refusal):
    assert variant_refusal(family, {"hyper": hyper}) == message


# ------------------------------------------------------------ beta.censor.value

@pytest.mark.parametrize(
    "value, message",
    [
        (None, None),
        (0.0, None),
        (0, None),
        (0.49999, None),
        (-0.0, None),
        ("0.25", None),
        (" 1e-3 ", None),
        (False, None),
        (np.float32(0.1), None),
        (0.5, censor_range("0.5")),
        (1, censor_range("1.0")),
        (True, censor_range("1.0")),
        (-1e-300, censor_range("-1e-300")),
        (INF, censor_range("inf")),
        (-INF, censor_range("-inf")),
        ("0.75", censor_range("0.75")),
        (decimal.Decimal("0.5"), censor_range("0.5")),
        # NaN is no number in [0, 0.5)
        (NAN, censor_range("nan")),
        ("nan", censor_range("nan")),
        (np.float64("nan"), censor_range("nan")),
    ],
)
def test_censor_value_range(safety, value, message):
    exc = run(safety, "beta", {"beta.censor.value": value})
    assert (None if exc is None else str(exc)) == message
    if exc is not None:
        assert type(exc) is safety.SafetyError and exc.__cause__ is None


@pytest.mark.parametrize(
    "value, cause, cause_text",
    [
        ("half", ValueError, "could not convert string to float: 'half'"),
        ("", ValueError, "could not convert string to float: ''"),
        ([0.1], TypeError, None),
        ({}, TypeError, None),
    ],
)
def test_censor_value_not_a_number(safety, value, cause, cause_text):
    exc = run(safety, "beta", {"beta.censor.value": value})
    assert type(exc) is safety.SafetyError and str(exc) == CENSOR_NUMBER
    assert type(exc.__cause__) is cause
    if cause_text is not None:
        assert str(exc.__cause__) == cause_text


def test_censor_value_other_conversion_errors_pass_through(safety):
    exc = run(safety, "beta", {"beta.censor.value": 10 ** 400})
    assert type(exc) is OverflowError and str(exc) == "int too large to convert to float"

    class Odd:
        def __float__(self):
            raise ZeroDivisionError("odd")

    exc = run(safety, "beta", {"beta.censor.value": Odd()})
    assert type(exc) is ZeroDivisionError and str(exc) == "odd"


def test_censor_value_without_beta_is_an_unadmitted_key(variant_refusal):
    assert variant_refusal("betabinomial", {"beta.censor.value": 7}) == admission_msg(
        {"hyper", "link", "variant"}, {"beta.censor.value"})


# ------------------------------------------------------------ links

LINK_ACCEPTED = [(family, link) for family, _, allowed in LINKS for link in sorted(allowed)]


@pytest.mark.parametrize("family, link", LINK_ACCEPTED)
def test_every_listed_link_is_accepted(family, link, variant_refusal):
    assert variant_refusal(family, {"link": link}) is None
    assert variant_refusal(family, {"link": f" {link.upper()}\t"}) is None
    assert variant_refusal(family, {"link": {"model": link.title()}}) is None


@pytest.mark.parametrize(
    "family, refused",
    [
        ("beta", "identity"),
        ("exponential", "neglog"),
        ("exponentialsurv", "quantile"),
        ("lognormal", "log"),
        ("lognormalsurv", "log"),
        ("logistic", "logit"),
        ("sn", "log"),
        ("loglogistic", "identity"),
        ("loglogisticsurv", "quantile"),
        ("weibull", "identity"),
        ("weibullsurv", "logit"),
        ("t", "log"),
        ("gaussian", "probit"),
        ("poisson", "identity"),
        ("binomial", "identity"),
        ("xbinomial", "neglog"),
        ("gamma", "neglog"),
        ("nbinomial", "identity"),
        ("betabinomial", "log"),
        ("gammasurv", "identity"),
    ],
)
def test_a_link_outside_the_list_is_refused(family, refused, variant_refusal):
    assert variant_refusal(family, {"link": refused}) == link_msg(family, refused)
    # the value is shown as given, case and blanks included
    shown = f"  {refused.upper()} "
    assert variant_refusal(family, {"link": shown}) == link_msg(family, shown)


@pytest.mark.parametrize(
    "families, link, message",
    [
        (["gaussian"], " Foo ", link_msg("gaussian", " Foo ")),
        (["binomial"], " Logit ", None),
        (["beta"], {"model": "probit"}, None),
        (["beta"], {"model": "identity"}, link_msg("beta", "{'model': 'identity'}")),
        (["beta"], Sub(model="identity", x=1), link_msg("beta", "{'model': 'identity', 'x': 1}")),
        # a mapping without a model says nothing about the link
        (["beta", "poisson"], {}, None),
        (["poisson"], {"model": None}, None),
        (["poisson"], {"name": "identity"}, None),
        (["poisson"], None, None),
        # another kind of mapping is taken as text as a whole
        (["poisson"], collections.UserDict(model="log"), link_msg("poisson", "{'model': 'log'}")),
        (["poisson"], "", link_msg("poisson", "")),
        (["binomial"], 1, link_msg("binomial", "1")),
        (["binomial"], ["logit"], link_msg("binomial", "['logit']")),
        # nbinomial2 has no list
        (["nbinomial2"], "anything", None),
        (["nbinomial2", "poisson"], "identity", link_msg("poisson", "identity")),
        # the first list, in the fixed order, that lacks the link is reported
        (["poisson", "gaussian"], "probit", link_msg("gaussian", "probit")),
        (["gaussian", "poisson"], "probit", link_msg("gaussian", "probit")),
        (["gaussian", "poisson"], "identity", link_msg("poisson", "identity")),
        (["gamma", "gammasurv"], "neglog", link_msg("gamma", "neglog")),
        (["gammasurv", "binomial"], "quantile", None),
        (["loglogisticsurv"], "neglog", None),
        (["loglogistic", "loglogisticsurv"], "identity", link_msg("loglogistic", "identity")),
        (["loglogisticsurv", "t"], "log", link_msg("t", "log")),
        (["xbinomial", "betabinomial"], "gevit", link_msg("betabinomial", "gevit")),
        (["betabinomial", "beta", "binomial"], "robit", link_msg("beta", "robit")),
        (FAMILIES, "default", None),
    ],
)
def test_link_cases(families, link, message, variant_refusal):
    assert variant_refusal(families, {"link": link}) == message


def test_link_text_conversion_error_passes_through(safety):
    class NoText:
        def __str__(self):
            raise LookupError("no text")

    exc = run(safety, "poisson", {"link": NoText()})
    assert type(exc) is LookupError and str(exc) == "no text"


def test_link_is_fetched_and_normalised_once_per_triggered_list(safety, monkeypatch, variant_refusal):
    seen = []

    def normalise(value):
        seen.append(value)
        return "log"

    monkeypatch.setattr(safety, "_normalize_link_value", normalise)
    assert variant_refusal(["poisson", "gamma", "nbinomial2"], {"link": "LOG"}) is None
    assert seen == ["LOG", "LOG"]
    seen.clear()
    assert variant_refusal(["poisson"], {"link": None}) is None
    assert seen == []


def test_the_block_is_asked_for_the_link_by_each_list(variant_refusal):
    class Shifting(dict):
        """Answers "log" the first time, "identity" afterwards."""

        asked = 0

        def get(self, key, default=None):
            if key != "link":
                return dict.get(self, key, default)
            Shifting.asked += 1
            return "log" if Shifting.asked == 1 else "identity"

    # the exponential list passes "log"; the gamma list then sees "identity"
    assert variant_refusal(["gamma", "exponential"], Shifting(link="x")) == link_msg("gamma", "identity")


def test_nothing_is_written(safety):
    hyper = [{"prior": "loggamma"}]
    block = {"hyper": hyper, "link": " LOG ", "variant": 1.0}
    control = {"family": block}
    kwargs = {"family": "weibull", "control": control}
    assert safety.enforce_binomial_family_variant(kwargs) is None
    assert kwargs == {"family": "weibull", "control": {"family": {
        "hyper": [{"prior": "loggamma"}], "link": " LOG ", "variant": 1.0}}}
    assert control["family"] is block and block["hyper"] is hyper


def test_uses_the_module_safety_error_at_call_time(safety, monkeypatch):
    class Other(Exception):
        pass

    monkeypatch.setattr(safety, "SafetyError", Other)
    with pytest.raises(Other) as exc:
        safety.enforce_binomial_family_variant({"family": "t", "control": {"family": {"link": "log"}}})
    assert str(exc.value) == link_msg("t", "log")


# ------------------------------------------------------------ through the gate

@pytest.mark.parametrize(
    "family, block, message",
    [
        ("Binomial", {"variant": 1, "link": " probit "}, None),
        (["Binomial"], {"variant": 1.9}, VARIANT_INT),
        ("xbinomial", {"link": "identity"}, link_msg("xbinomial", "identity")),
        ([" NBinomial "], {"variant": 2, "link": "logoffset"}, None),
        (["nbinomial", "nbinomial2"], {"variant": 2}, variant_range([0])),
        ("poisson", {"variant": 0}, admission_msg({"link"}, {"variant"})),
        ("nbinomial2", {"hyper": {"theta": {}}}, HYPER_PLACE),
        ("weibull", {"hyper": ({},)}, HYPER_KIND),
        ("beta", {"beta.censor.value": 0.2, "link": "logit"}, None),
        ("beta", {"beta.censor.value": NAN}, censor_range("nan")),
        ("beta", {"beta.censor.value": "x"}, CENSOR_NUMBER),
        ("exponential", {"link": "Identity"}, link_msg("exponential", "Identity")),
    ],
)
def test_through_the_gate(gate, family, block, message):
    responses = {"beta": [0.2, 0.7], "weibull": [1.0, 2.5], "exponential": [1.0]}
    name = family if isinstance(family, str) else family[0]
    response = responses.get(name.strip().lower(), [0, 1, 1])
    kwargs = {"family": family, "model": {"response": response}, "control": {"family": block}}
    if message is None:
        assert gate.capture_user_call((), kwargs)["control"]["family"] is block
        return
    with pytest.raises(gate.SafetyError) as exc:
        gate.capture_user_call((), kwargs)
    assert str(exc.value) == message


def test_gate_passes_the_admitted_names(gate, monkeypatch):
    seen = []
    original = gate.enforce_binomial_family_variant

    def spy(kwargs, *, families=None):
        seen.append(families)
        return original(kwargs, families=families)

    monkeypatch.setattr(gate, "enforce_binomial_family_variant", spy)
    kwargs = {"family": [" Poisson", "GAMMA"], "model": {"response": [1, 2]},
              "control": {"family": {"link": "logoffset"}}}
    with pytest.raises(gate.SafetyError) as exc:
        gate.capture_user_call((), kwargs)
    assert str(exc.value) == link_msg("gamma", "logoffset")
    assert seen == [("poisson", "gamma")]

"""Family normalisation, the allow-list admission, link normalisation and
flag coercion."""

import collections

import pytest

from tests._safety.conftest import GATE_PREFIX

np = pytest.importorskip("numpy")

SORTED_ALLOWED = (
    "beta, betabinomial, binomial, exponential, exponentialsurv, gamma, gammasurv, gaussian, "
    "logistic, loglogistic, loglogisticsurv, lognormal, lognormalsurv, nbinomial, nbinomial2, "
    "poisson, sn, t, weibull, weibullsurv, xbinomial"
)


def unsupported(bad, allowed=SORTED_ALLOWED):
    return GATE_PREFIX + f"unsupported family requested: {bad}. Only {allowed} allowed."


class MyList(list):
    pass


class MyTuple(tuple):
    pass


class MySet(set):
    pass


class Named:
    def __str__(self):
        return "  LogNormal "


# ------------------------------------------------------------ _normalize_family_spec

@pytest.mark.parametrize(
    "family, expected",
    [
        (None, []),
        ("  Gaussian ", ["gaussian"]),
        (["Poisson", None, " T "], ["poisson", "t"]),
        (("gamma", "gamma"), ["gamma", "gamma"]),
        ([], []),
        ((), []),
        (set(), []),
        ([None, None], []),
        ("", [""]),
        (5, ["5"]),
        (2.5, ["2.5"]),
        (Named(), ["lognormal"]),
        ({"Beta"}, ["beta"]),
        (MyList(["SN", "t"]), ["sn", "t"]),
        (MyTuple(["Weibull"]), ["weibull"]),
        (MySet(["Gamma"]), ["gamma"]),
        # a frozenset, bytes, a nested list and a dict are each one name
        (frozenset({"gaussian"}), ["frozenset({'gaussian'})"]),
        (b"gaussian", ["b'gaussian'"]),
        ([["gaussian"]], ["['gaussian']"]),
        ({"a": 1}, ["{'a': 1}"]),
        (["\tBinomial\n", "NBINOMIAL2"], ["binomial", "nbinomial2"]),
    ],
)
def test_normalize_family_spec(safety, family, expected):
    result = safety._normalize_family_spec(family)
    assert type(result) is list
    assert result == expected


def test_normalize_family_spec_keyword_and_fresh_list(safety):
    names = ["gaussian"]
    result = safety._normalize_family_spec(family=names)
    assert result == ["gaussian"] and result is not names


def test_normalize_family_spec_str_error_propagates(safety):
    class Broken:
        def __str__(self):
            raise RuntimeError("no text")

    with pytest.raises(RuntimeError, match="no text"):
        safety._normalize_family_spec(["gaussian", Broken()])


def test_normalize_family_spec_survives_mutation_during_walk(safety):
    items = []

    class Mutator:
        def __str__(self):
            items.clear()
            items.extend(["x"] * 50)
            return "M"

    items.extend([Mutator(), "a", "b"])
    # Whatever the walk sees after the mutation, it neither crashes nor
    # returns anything but normalised texts.
    result = safety._normalize_family_spec(items)
    assert result[0] == "m" and all(isinstance(x, str) for x in result)


# ------------------------------------------------------------ enforce_allowed_family

@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({"family": " GAUSSIAN "}, ("gaussian",)),
        ({"family": ["poisson", "poisson"]}, ("poisson", "poisson")),
        ({"family": ("T", None, "sn")}, ("t", "sn")),
        ({"family": {"weibullsurv"}}, ("weibullsurv",)),
        ({"family": "gammasurv", "other": None}, ("gammasurv",)),
    ],
)
def test_allowed_family_accepts(safety, kwargs, expected):
    result = safety.enforce_allowed_family(kwargs)
    assert type(result) is tuple and result == expected


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({}, GATE_PREFIX + "please pass the 'family' argument explicitly."),
        ({"Family": "gaussian"}, GATE_PREFIX + "please pass the 'family' argument explicitly."),
        ({"family": None}, GATE_PREFIX + "'family' may not be empty."),
        ({"family": []}, GATE_PREFIX + "'family' may not be empty."),
        ({"family": ()}, GATE_PREFIX + "'family' may not be empty."),
        ({"family": set()}, GATE_PREFIX + "'family' may not be empty."),
        ({"family": [None]}, GATE_PREFIX + "'family' may not be empty."),
        ({"family": ""}, unsupported("")),
        ({"family": ["gaussian", "foo", "Foo", "bar"]}, unsupported("bar, foo")),
        ({"family": frozenset({"gaussian"})}, unsupported("frozenset({'gaussian'})")),
        ({"family": b"gaussian"}, unsupported("b'gaussian'")),
        ({"family": [["gaussian"]]}, unsupported("['gaussian']")),
        ({"family": 5}, unsupported("5")),
        ({"family": "gaussian2"}, unsupported("gaussian2")),
    ],
)
def test_allowed_family_refuses(safety, kwargs, message):
    with pytest.raises(safety.SafetyError) as exc:
        safety.enforce_allowed_family(kwargs)
    assert str(exc.value) == message
    assert exc.value.__cause__ is None


@pytest.mark.parametrize(
    "allowed, family, expected",
    [
        (["Gaussian "], "gaussian", ("gaussian",)),
        (("x", "Y"), ["y", "X"], ("y", "x")),
        (iter(["poisson"]), "Poisson", ("poisson",)),
        ({"a": 1}, "A", ("a",)),
    ],
)
def test_allowed_family_custom_allow_list(safety, allowed, family, expected):
    assert safety.enforce_allowed_family({"family": family}, allowed=allowed) == expected


def test_allowed_family_custom_allow_list_listing(safety):
    with pytest.raises(safety.SafetyError) as exc:
        safety.enforce_allowed_family({"family": "gaussian"}, allowed=[])
    assert str(exc.value) == unsupported("gaussian", "")
    with pytest.raises(safety.SafetyError) as exc:
        safety.enforce_allowed_family({"family": ["c", "b"]}, allowed=["Z", " a", "a"])
    assert str(exc.value) == unsupported("b, c", "a, z")


@pytest.mark.parametrize("kwargs", [{}, {"family": "gaussian"}])
def test_allow_list_is_read_before_kwargs(safety, kwargs):
    with pytest.raises(TypeError) as exc:
        safety.enforce_allowed_family(kwargs, allowed=5)
    assert str(exc.value) == "'int' object is not iterable"


def test_allowed_family_leaves_kwargs_alone(safety):
    kwargs = {"family": [" Gaussian "]}
    safety.enforce_allowed_family(kwargs)
    assert kwargs == {"family": [" Gaussian "]}


# ------------------------------------------------------------ _normalize_link_value

class GetDict(dict):
    def get(self, key, default=None):
        return "  From_Get " if key == "model" else default


@pytest.mark.parametrize(
    "value, expected",
    [
        (None, None),
        (" LOG ", "log"),
        ({"model": "NegLog"}, "neglog"),
        ({"model": None}, None),
        ({}, None),
        ({"link": "log"}, None),
        (3, "3"),
        (["log"], "['log']"),
        (GetDict(model="ignored"), "from_get"),
        (collections.OrderedDict(model=" Probit"), "probit"),
    ],
)
def test_normalize_link_value(safety, value, expected):
    assert safety._normalize_link_value(value) == expected


def test_normalize_link_value_get_error_propagates(safety):
    class Raising(dict):
        def get(self, key, default=None):
            raise LookupError("broken get")

    with pytest.raises(LookupError, match="broken get"):
        safety._normalize_link_value(Raising())


# ------------------------------------------------------------ _is_truthy

class Str(str):
    pass


@pytest.mark.parametrize(
    "value, expected",
    [
        (" TRUE ", True), ("Yes", True), ("y", True), ("On", True), ("t", True), ("1", True),
        (Str(" yes"), True),
        ("false", False), ("no", False), ("0", False), ("", False), ("off", False),
        ("truthy", False), ("  ", False),
        (1, True), (2.5, True), ([0], True), (np.bool_(True), True),
        (0, False), (0.0, False), (None, False), ([], False), ({}, False),
        (np.bool_(False), False),
    ],
)
def test_is_truthy(safety, value, expected):
    result = safety._is_truthy(value)
    assert result is expected


def test_is_truthy_truth_value_error_propagates(safety):
    with pytest.raises(ValueError):
        safety._is_truthy(np.array([1, 2]))

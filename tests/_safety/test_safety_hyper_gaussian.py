"""The gaussian family block: only `hyper`, a list or tuple of entries with
admitted keys and priors, the fixed precision offset, and two positive finite
loggamma parameters. Read as given; nothing is written back."""
import collections
import copy
import math
import sys

import pytest

from tests._safety.conftest import GATE_PREFIX

np = pytest.importorskip("numpy")

from quorval import _safety as S

TOP_KEYS = GATE_PREFIX + "unsupported keys in control['family'] for gaussian: {}."
NOT_LIST = GATE_PREFIX + "control['family']['hyper'] must be a list of dicts."
NOT_DICT = GATE_PREFIX + "entries within control['family']['hyper'] must be dicts."
ENTRY_KEYS = GATE_PREFIX + "unsupported keys in gaussian hyper specification: {}."
PRIOR = GATE_PREFIX + "unsupported prior '{}' for gaussian; allowed: loggamma, pc.prec."
READ_ONLY = GATE_PREFIX + "gaussian 'precoffset' prior is read-only (must remain 'none')."
NO_PARAM = GATE_PREFIX + "gaussian 'precoffset' does not accept custom 'param'."
FIXED = GATE_PREFIX + "gaussian 'precoffset' must stay 'fixed = True'."
LOGGAMMA = GATE_PREFIX + "loggamma prior requires two positive parameters (shape, rate)."
PARAM_UNREADABLE = GATE_PREFIX + "could not interpret 'param' as numeric values."


@pytest.fixture
def gaussian_verdict(verdict):
    """The gaussian check's verdict on a call whose family block is `block`;
    nothing may be written back into the call's arguments."""

    def run(block, families=("gaussian",)):
        kwargs = {"control": {"family": block}}
        before = copy.deepcopy(kwargs)
        result = verdict(lambda: S.enforce_gaussian_hyperstructure(kwargs, families=families))
        assert kwargs == before  # nothing is written back
        return result

    return run


def no(message):
    return message, None


CASES = [
    ({}, None),
    ({"hyper": None}, None),
    ({"hyper": []}, None),
    ({"hyper": ()}, None),
    ({"hyper": {}}, None),
    ({"hyper": ""}, None),
    ({"hyper": 0}, None),
    ({"hyper": {"prior": "loggamma", "param": [1, 2]}}, no(NOT_LIST)),
    ({"hyper": "loggamma"}, no(NOT_LIST)),
    ({"hyper": [], "link": "identity"}, no(TOP_KEYS.format("link"))),
    ({"variant": 1, "link": "identity"}, no(TOP_KEYS.format("link, variant"))),
    ([], None),  # not a mapping: nothing to test
    # entries
    ({"hyper": [{"prior": "loggamma", "param": [1, 2]}, 3]}, no(NOT_DICT)),
    ({"hyper": [{"prior": "gamma"}, 3]}, no(PRIOR.format("gamma"))),
    ({"hyper": ({"prior": "pc.prec", "to_theta": "f"},)}, no(ENTRY_KEYS.format("to_theta"))),
    ({"hyper": [{"b": 1, "a": 2}]}, no(ENTRY_KEYS.format("a, b"))),
    ({"hyper": [{"prior": " PC.Prec "}]}, None),
    ({"hyper": [{"prior": "gamma"}]}, no(PRIOR.format("gamma"))),
    ({"hyper": [{"prior": " Gamma "}]}, no(PRIOR.format(" Gamma "))),
    ({"hyper": [{"prior": "none"}]}, no(PRIOR.format("none"))),
    ({"hyper": [{"prior": "none", "id": "prec"}]}, no(PRIOR.format("none"))),
    ({"hyper": [{"param": ["x"], "initial": "anything"}]}, None),
    ({"hyper": [{"prior": "pc.prec", "param": "not numbers"}]}, None),
    ({"hyper": [{"prior": None, "param": [0, 0]}]}, None),
    ({"hyper": [collections.OrderedDict(prior="pc.prec")]}, None),
    # loggamma parameters
    ({"hyper": [{"prior": "loggamma", "param": [1, 2]}]}, None),
    ({"hyper": [{"prior": "LOGGAMMA", "param": (0.5, 1e-300)}]}, None),
    ({"hyper": [{"prior": "loggamma"}]}, no(LOGGAMMA)),
    ({"hyper": [{"prior": "loggamma", "param": None}]}, no(LOGGAMMA)),
    ({"hyper": [{"prior": "loggamma", "param": [1]}]}, no(LOGGAMMA)),
    ({"hyper": [{"prior": "loggamma", "param": [1, 2, 3]}]}, no(LOGGAMMA)),
    ({"hyper": [{"prior": "loggamma", "param": [0, 1]}]}, no(LOGGAMMA)),
    ({"hyper": [{"prior": "loggamma", "param": [-1, 2]}]}, no(LOGGAMMA)),
    ({"hyper": [{"prior": "loggamma", "param": [1, math.nan]}]}, no(LOGGAMMA)),
    ({"hyper": [{"prior": "loggamma", "param": [1, math.inf]}]}, no(LOGGAMMA)),
    ({"hyper": [{"prior": "loggamma", "param": ["a", "b"]}]}, (PARAM_UNREADABLE, ValueError)),
    # the precision offset
    ({"hyper": [{"id": "precoffset"}]}, None),
    ({"hyper": [{"id": " PrecOffset ", "prior": "NONE", "fixed": True}]}, None),
    ({"hyper": [{"id": "precoffset", "prior": "pc.prec"}]}, no(READ_ONLY)),
    ({"hyper": [{"id": "precoffset", "prior": "loggamma", "param": [1, 2]}]}, no(READ_ONLY)),
    ({"hyper": [{"id": "precoffset", "prior": "gamma"}]}, no(PRIOR.format("gamma"))),
    ({"hyper": [{"id": "precoffset", "param": [1, 2]}]}, no(NO_PARAM)),
    ({"hyper": [{"id": "precoffset", "param": []}]}, None),
    ({"hyper": [{"id": "precoffset", "param": None}]}, None),
    ({"hyper": [{"id": "precoffset", "fixed": False}]}, no(FIXED)),
    ({"hyper": [{"id": "precoffset", "fixed": None}]}, no(FIXED)),
    ({"hyper": [{"id": "precoffset", "fixed": 0}]}, no(FIXED)),
    ({"hyper": [{"id": "precoffset", "fixed": "false"}]}, None),
    ({"hyper": [{"id": "precoffset"}, {"id": "precoffset", "fixed": False}]}, no(FIXED)),
]


@pytest.mark.parametrize("block, expected", CASES)
def test_gaussian_block(block, expected, gaussian_verdict):
    assert gaussian_verdict(block) == expected


def test_nested_param_is_flattened_by_numpy_only(monkeypatch, gaussian_verdict):
    block = {"hyper": [{"prior": "loggamma", "param": [[1, 2]]}]}
    assert gaussian_verdict(block) is None
    monkeypatch.setitem(sys.modules, "numpy", None)
    assert gaussian_verdict(block) == (PARAM_UNREADABLE, TypeError)


@pytest.mark.parametrize(
    "kwargs, families",
    [
        ({"family": "poisson", "control": {"family": {"hyper": "malformed"}}}, None),
        ({"control": {"family": {"hyper": "malformed"}}}, ["Gaussian"]),
        ({"control": {"family": {"hyper": "malformed"}}}, None),
        ({"family": "gaussian"}, None),
        ({"family": "gaussian", "control": None}, None),
        ({"family": "gaussian", "control": {}}, None),
        ({"family": "gaussian", "control": [1]}, None),
        ({"family": "gaussian", "control": {"family": None}}, None),
        ({"family": "gaussian", "control": {"family": [1]}}, None),
    ],
)
def test_nothing_to_test(kwargs, families):
    assert S.enforce_gaussian_hyperstructure(kwargs, families=families) is None


def test_family_derived_from_kwargs():
    with pytest.raises(S.SafetyError) as exc:
        S.enforce_gaussian_hyperstructure({"family": " GAUSSIAN ", "control": {"family": {"hyper": "x"}}})
    assert str(exc.value) == NOT_LIST


def test_dict_subclass_block_is_refused_by_the_validator():
    with pytest.raises(TypeError) as exc:
        S.enforce_gaussian_hyperstructure({"control": {"family": collections.OrderedDict()}}, families=("gaussian",))
    assert str(exc.value).startswith("Argument 'family_block' has incorrect type (expected dict, got OrderedDict). ")


def test_validator_and_conversion_are_looked_up_by_name(monkeypatch, gaussian_verdict):
    seen = []
    monkeypatch.setattr(S, "_as_float_list", lambda name, values: seen.append((name, values)) or [1.0, 2.0])
    assert gaussian_verdict({"hyper": [{"prior": "loggamma", "param": "two numbers"}]}) is None
    monkeypatch.setattr(S, "_validate_gaussian_family_block", lambda block: seen.append(block))
    gaussian_verdict({"link": "x"})
    assert seen == [("param", "two numbers"), {"link": "x"}]


def test_unsortable_keys_raise_the_hosts_type_error():
    entry = {"prior": "pc.prec", 1: "a", "b": 2}
    with pytest.raises(TypeError) as expected:
        sorted(set(entry) - {"prior", "param", "initial", "fixed", "id"})
    with pytest.raises(TypeError) as exc:
        S._validate_gaussian_family_block({"hyper": [entry]})
    assert str(exc.value) == str(expected.value)


def test_array_truth_errors_pass_through():
    with pytest.raises(ValueError):
        S._validate_gaussian_family_block({"hyper": np.array([1, 2])})


def test_gate_checks_gaussian_block_first():
    kwargs = {"family": ["gaussian", "gamma"], "control": {"family": {"hyper": [{"prior": "gamma"}]}}}
    with pytest.raises(S.SafetyError) as exc:
        S.capture_user_call((), kwargs)
    assert str(exc.value) == PRIOR.format("gamma")
    ok = {"family": ["gaussian", "gamma"], "control": {"family": {"hyper": [{"prior": "loggamma", "param": [1, 1]}]}}}
    S.capture_user_call((), ok)

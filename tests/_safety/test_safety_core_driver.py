"""capture_user_call: argument binding, the snapshot, the fixed order of the
34 calls, late binding of checks and of SafetyError, error propagation."""

import collections

import pytest

from tests._safety.conftest import GATE_PREFIX

from tests.conftest import SUBCLASS_NOTE


# (name, receives families=...) in the order the gate runs them.
ORDER = [
    ("enforce_allowed_family", False),
    ("enforce_gaussian_hyperstructure", True),
    ("enforce_gamma_hyperstructure", True),
    ("enforce_gamma_support", True),
    ("enforce_logistic_hyperstructure", True),
    ("enforce_loglogistic_hyperstructure", True),
    ("enforce_sn_hyperstructure", True),
    ("enforce_t_hyperstructure", True),
    ("enforce_beta_hyperstructure", True),
    ("enforce_scale_usage", True),
    ("enforce_control_structure", True),
    ("enforce_random_structure", False),
    ("enforce_compute_section", False),
    ("enforce_exposure_usage", True),
    ("enforce_poisson_exposure", True),
    ("enforce_nbinomial_exposure", True),
    ("enforce_binomial_trials", True),
    ("enforce_binomial_family_variant", True),
    ("enforce_beta_support", True),
    ("enforce_survival_response", True),
    ("enforce_poisson_support", True),
    ("enforce_nbinomial_support", True),
    ("enforce_binomial_support", True),
    ("enforce_exponential_support", True),
    ("enforce_lognormal_support", True),
    ("enforce_weibull_support", True),
    ("enforce_loglogistic_support", True),
    ("enforce_gaussian_support", True),
    ("enforce_logistic_support", True),
    ("enforce_t_support", True),
    ("enforce_sn_support", True),
    ("enforce_offset_values", False),
    ("enforce_weights_values", False),
    ("enforce_untested_arguments", False),
]


def argtype(param, expected, got, sub=False):
    return (
        f"Argument '{param}' has incorrect type (expected {expected}, got {got})"
        + (SUBCLASS_NOTE if sub else "")
    )


# ------------------------------------------------------------ binding

@pytest.mark.parametrize(
    "call_args, call_kwargs, message",
    [
        ((None, {}), {}, argtype("args", "tuple", "NoneType")),
        (([], {}), {}, argtype("args", "tuple", "list")),
        ((collections.namedtuple("P", "a")(1), {}), {}, argtype("args", "tuple", "P", True)),
        # args is tested before kwargs (its type with the module's functions)
        ((None, None), {}, argtype("args", "tuple", "NoneType")),
    ],
)
def test_entry_type_errors(gate, call_args, call_kwargs, message):
    with pytest.raises(TypeError) as exc:
        gate.capture_user_call(*call_args, **call_kwargs)
    assert str(exc.value) == message


def test_keywords_bind_by_name(gate):
    snap = gate.capture_user_call(kwargs={"family": "t"}, args=(3,))
    assert snap == {"family": "t", "__args__": (3,), "__families__": ("t",)}


def test_type_error_comes_before_anything_is_called(gate, monkeypatch):
    called = []
    monkeypatch.setattr(gate, "enforce_allowed_family", lambda kw: called.append(kw))
    with pytest.raises(TypeError):
        gate.capture_user_call((), None)
    assert called == []


# ------------------------------------------------------------ snapshot

@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        ((), {"family": "Gaussian"},
         {"family": "Gaussian", "__args__": (), "__families__": ("gaussian",)}),
        ((1, 2), {"family": ["poisson", "Poisson"]},
         {"family": ["poisson", "Poisson"], "__args__": (1, 2),
          "__families__": ("poisson", "poisson")}),
        ((), {"family": (" T ", None, "SN"), "x": 1},
         {"family": (" T ", None, "SN"), "x": 1, "__args__": (), "__families__": ("t", "sn")}),
    ],
)
def test_snapshot_contents_and_key_order(gate, args, kwargs, expected):
    before = dict(kwargs)
    snap = gate.capture_user_call(args, kwargs)
    assert type(snap) is dict
    assert snap == expected
    assert list(snap) == list(expected)
    assert kwargs == before and list(kwargs) == list(before)


def test_snapshot_holds_the_callers_objects(gate):
    args = (1, 2)
    control = {"compute": {"dic": True}}
    data = {"y": [1, 2]}
    kwargs = {"family": "gaussian", "control": control, "data": data}
    snap = gate.capture_user_call(args, kwargs)
    assert snap is not kwargs
    assert snap["__args__"] is args
    assert snap["control"] is control and snap["data"] is data
    # A new dict: adding to it leaves the caller's dict alone, while the
    # nested mappings are shared.
    snap["new"] = 1
    assert "new" not in kwargs and "__args__" not in kwargs and "__families__" not in kwargs
    snap["control"]["mode"] = "x"
    assert control["mode"] == "x"


def test_empty_args_become_the_empty_tuple(gate):
    snap = gate.capture_user_call((), {"family": "gaussian"})
    assert snap["__args__"] == () and type(snap["__args__"]) is tuple


def test_callers_reserved_keys_are_overwritten_in_the_snapshot_only(gate):
    kwargs = {"__families__": "mine", "family": "beta", "__args__": "also mine"}
    snap = gate.capture_user_call((7,), kwargs)
    assert list(snap) == ["__families__", "family", "__args__"]
    assert snap["__families__"] == ("beta",) and snap["__args__"] == (7,)
    assert kwargs == {"__families__": "mine", "family": "beta", "__args__": "also mine"}


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({}, "please pass the 'family' argument explicitly."),
        ({"model": {}}, "please pass the 'family' argument explicitly."),
        ({"family": None}, "'family' may not be empty."),
        ({"family": []}, "'family' may not be empty."),
        ({"family": "foo", "control": 5},
         "unsupported family requested: foo. Only beta, betabinomial, binomial, exponential, "
         "exponentialsurv, gamma, gammasurv, gaussian, logistic, loglogistic, loglogisticsurv, "
         "lognormal, lognormalsurv, nbinomial, nbinomial2, poisson, sn, t, weibull, weibullsurv, "
         "xbinomial allowed."),
    ],
)
def test_family_admission_runs_first(gate, kwargs, message):
    with pytest.raises(gate.SafetyError) as exc:
        gate.capture_user_call((), kwargs)
    assert str(exc.value) == GATE_PREFIX + message


def test_a_full_call_through_the_core_checks(gate):
    kwargs = {
        "family": ["Gamma"],
        "control": {
            "family": {"control.link": {"model": "quantile", "quantile": 0.5}},
            "predictor": {"compute": True},
            "compute": {"dic": True, "cpo": 0},
            "vesk": {"strategy": "Simplified_Laplace", "int_strategy": "CCD"},
        },
        "quantiles": [0.025, 0.5, 0.975],
        "safe": True,
    }
    snap = gate.capture_user_call((), kwargs)
    assert snap["__families__"] == ("gamma",)


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"family": "gaussian", "control": []}, "'control' must be a dict when provided."),
        ({"family": "gaussian", "control": {"compute": {"dic": 2}}},
         "control['compute']['dic'] must be boolean."),
        ({"family": "gaussian", "debug": True},
         "'debug' (debug mode) is not yet tested for input file parity with R-VESK. "
         "This feature will be enabled once testing coverage is complete."),
        # the gate passes the admitted families on to the control check
        ({"family": "poisson", "control": {"family": {"control.link": {"model": "quantile"}}}},
         "control.link is only allowed for gamma likelihoods."),
    ],
)
def test_core_refusals_through_the_gate(gate, kwargs, message):
    with pytest.raises(gate.SafetyError) as exc:
        gate.capture_user_call((), kwargs)
    assert str(exc.value) == GATE_PREFIX + message


# ------------------------------------------------------------ order and late binding

@pytest.fixture
def recorder(gate, monkeypatch):
    calls = []

    def make(name):
        def check(*args, **kwargs):
            calls.append((name, args, kwargs))
            if name == "enforce_allowed_family":
                return ("gaussian",)
            return "ignored"

        return check

    for name, _ in ORDER:
        monkeypatch.setattr(gate, name, make(name), raising=False)
    return calls


def test_the_34_calls_in_order_with_their_arguments(gate, recorder):
    snap = gate.capture_user_call((1,), {"family": "whatever"})
    assert [c[0] for c in recorder] == [name for name, _ in ORDER]
    for (name, with_families), (called, args, kwargs) in zip(ORDER, recorder):
        assert len(args) == 1 and args[0] is snap, name
        if with_families:
            assert list(kwargs) == ["families"], name
            assert kwargs["families"] is snap["__families__"], name
        else:
            assert kwargs == {}, name
    # Every check after the first already sees both driver keys.
    assert snap == {"family": "whatever", "__args__": (1,), "__families__": ("gaussian",)}


def test_families_passed_on_are_the_admitted_tuple(gate, monkeypatch):
    seen = []
    monkeypatch.setattr(
        gate, "enforce_sn_support", lambda kw, *, families=None: seen.append(families)
    )
    snap = gate.capture_user_call((), {"family": ["SN", " sn "]})
    assert seen == [("sn", "sn")]
    assert seen[0] is snap["__families__"]


def test_admission_result_other_than_tuple_is_stored_as_tuple(gate, recorder, monkeypatch):
    monkeypatch.setattr(gate, "enforce_allowed_family", lambda kw: ["poisson"])
    snap = gate.capture_user_call((), {"family": "x"})
    assert snap["__families__"] == ("poisson",)


def test_replaced_check_is_called_in_its_place(gate, monkeypatch):
    seen = []

    def replacement(kwargs, *, families=None):
        seen.append((dict(kwargs), families))

    monkeypatch.setattr(gate, "enforce_gaussian_support", replacement)
    gate.capture_user_call((), {"family": "gaussian"})
    assert seen == [
        ({"family": "gaussian", "__args__": (), "__families__": ("gaussian",)}, ("gaussian",))
    ]


def test_replaced_normalizer_is_used_by_the_admission(gate, monkeypatch):
    monkeypatch.setattr(gate, "_normalize_family_spec", lambda family: ["t"])
    snap = gate.capture_user_call((), {"family": "anything at all"})
    assert snap["__families__"] == ("t",)


def test_replaced_safety_error_is_raised(gate, monkeypatch):
    class Replacement(Exception):
        pass

    monkeypatch.setattr(gate, "SafetyError", Replacement)
    with pytest.raises(Replacement) as exc:
        gate.capture_user_call((), {})
    assert str(exc.value) == GATE_PREFIX + "please pass the 'family' argument explicitly."
    with pytest.raises(Replacement):
        gate.enforce_compute_section({"control": {"compute": 5}})
    with pytest.raises(Replacement):
        gate.enforce_control_structure({"control": 5})
    with pytest.raises(Replacement):
        gate.enforce_untested_arguments({"silent": True})


def test_missing_check_is_a_name_error(gate, monkeypatch):
    monkeypatch.delattr(gate, "enforce_weights_values")
    with pytest.raises(NameError) as exc:
        gate.capture_user_call((), {"family": "gaussian"})
    assert str(exc.value) == "name 'enforce_weights_values' is not defined"


def test_first_failure_propagates_unchanged_and_stops_the_sequence(gate, recorder, monkeypatch):
    cause = KeyError("inner")
    error = ValueError("from a check")
    error.__cause__ = cause

    def failing(kwargs):
        raise error

    monkeypatch.setattr(gate, "enforce_compute_section", failing)
    with pytest.raises(ValueError) as exc:
        gate.capture_user_call((), {"family": "x"})
    assert exc.value is error and exc.value.__cause__ is cause
    names = [c[0] for c in recorder]
    assert names == [n for n, _ in ORDER][: names.index("enforce_random_structure") + 1]


def test_in_place_writes_of_earlier_checks_stay(gate, monkeypatch):
    model = {"random": {"id": "i"}}

    def normalize(kwargs):
        kwargs["model"]["random"] = [{"id": "i", "model": "iid"}]

    def refuse(kwargs, *, families=None):
        raise gate.SafetyError(GATE_PREFIX + "bad response")

    monkeypatch.setattr(gate, "enforce_random_structure", normalize)
    monkeypatch.setattr(gate, "enforce_poisson_support", refuse)
    with pytest.raises(gate.SafetyError):
        gate.capture_user_call((), {"family": "poisson", "model": model})
    assert model["random"] == [{"id": "i", "model": "iid"}]


def test_keyboard_interrupt_passes_through(gate, monkeypatch):
    def interrupt(kwargs, *, families=None):
        raise KeyboardInterrupt

    monkeypatch.setattr(gate, "enforce_scale_usage", interrupt)
    with pytest.raises(KeyboardInterrupt):
        gate.capture_user_call((), {"family": "gaussian"})

"""The checks of exposure, trials, scale, offset, weights, hyperparameters,
family options and random effects: names, signatures and argument tests.

Their rules are tested with their own code; here only what the gate relies
on from the start: each exists, binds like the others and tests `kwargs`."""

import collections

import pytest

FAMILY_CHECKS = [
    "enforce_scale_usage",
    "enforce_exposure_usage",
    "enforce_poisson_exposure",
    "enforce_nbinomial_exposure",
    "enforce_binomial_trials",
    "enforce_gaussian_hyperstructure",
    "enforce_gamma_hyperstructure",
    "enforce_logistic_hyperstructure",
    "enforce_loglogistic_hyperstructure",
    "enforce_sn_hyperstructure",
    "enforce_t_hyperstructure",
    "enforce_beta_hyperstructure",
    "enforce_binomial_family_variant",
]
PLAIN_CHECKS = ["enforce_offset_values", "enforce_weights_values"]
SUBCLASS_NOTE = (
    ". Subclasses of built-in types are rejected here; pass an instance of the exact type."
)


@pytest.mark.parametrize("name", FAMILY_CHECKS)
def test_family_check_signature(safety, name):
    f = getattr(safety, name)
    assert f.__name__ == name and f.__qualname__ == name
    assert f.__module__ == "quorval._safety"
    assert f.__defaults__ is None
    assert f.__kwdefaults__ == {"families": None}
    assert f.__annotations__ == {
        "kwargs": "Dict[str, Any]",
        "families": "Iterable[str] | None",
        "return": "None",
    }
    assert f({}) is None
    assert f(kwargs={"family": "gaussian"}, families=("gaussian",)) is None


@pytest.mark.parametrize("name", PLAIN_CHECKS)
def test_plain_check_signature(safety, name):
    f = getattr(safety, name)
    assert f.__name__ == name and f.__qualname__ == name
    assert f.__module__ == "quorval._safety"
    assert f.__defaults__ is None and f.__kwdefaults__ is None
    assert f.__annotations__ == {"kwargs": "Dict[str, Any]", "return": "None"}
    assert f({}) is None


@pytest.mark.parametrize("name", FAMILY_CHECKS + PLAIN_CHECKS)
@pytest.mark.parametrize(
    "value, got, note",
    [(None, "NoneType", ""), ([], "list", ""), (collections.OrderedDict(), "OrderedDict", SUBCLASS_NOTE)],
)
def test_kwargs_is_exactly_a_dict(safety, name, value, got, note):
    with pytest.raises(TypeError) as exc:
        getattr(safety, name)(value)
    assert str(exc.value) == (
        f"Argument 'kwargs' has incorrect type (expected dict, got {got})" + note
    )


@pytest.mark.parametrize("name", FAMILY_CHECKS)
def test_family_check_binding(safety, name):
    f = getattr(safety, name)
    cases = [
        (lambda: f(), f"{name}() takes exactly 1 positional argument (0 given)"),
        (lambda: f({}, ()), f"{name}() takes exactly 1 positional argument (2 given)"),
        (lambda: f({}, family="x"), f"{name}() got an unexpected keyword argument 'family'"),
        (lambda: f({}, kwargs={}), f"{name}() got multiple values for keyword argument 'kwargs'"),
    ]
    for call, message in cases:
        with pytest.raises(TypeError) as exc:
            call()
        assert str(exc.value) == message


@pytest.mark.parametrize("name", PLAIN_CHECKS)
def test_plain_check_binding(safety, name):
    f = getattr(safety, name)
    cases = [
        (lambda: f(), f"{name}() takes exactly 1 positional argument (0 given)"),
        (lambda: f({}, families=()), f"{name}() got an unexpected keyword argument 'families'"),
    ]
    for call, message in cases:
        with pytest.raises(TypeError) as exc:
            call()
        assert str(exc.value) == message

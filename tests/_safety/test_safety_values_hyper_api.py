"""The checks of exposure, trials, scale, offset, weights and likelihood
hyperparameters as functions: names, signatures, documentation and binding,
and the two private helpers they use, with the exact-dict test of their
family block."""
import collections
import tracemalloc

import pytest

from tests.conftest import SUBCLASS_NOTE

np = pytest.importorskip("numpy")
try:
    import pandas as pd
except ImportError:  # the cases that use it are marked needs("pandas")
    pd = None

from quorval import _safety as S


FAMILY_CHECKS = {
    "enforce_exposure_usage": None,
    "enforce_poisson_exposure": None,
    "enforce_nbinomial_exposure": "Validate exposure (E) for nbinomial likelihood: must be strictly positive.",
    "enforce_binomial_trials": None,
    "enforce_scale_usage": None,
    "enforce_gaussian_hyperstructure": None,
    "enforce_gamma_hyperstructure": None,
    "enforce_logistic_hyperstructure": None,
    "enforce_loglogistic_hyperstructure": None,
    "enforce_beta_hyperstructure": None,
    "enforce_sn_hyperstructure": None,
    "enforce_t_hyperstructure": None,
}
PLAIN_CHECKS = {
    "enforce_offset_values": (
        "Validate that offset values are finite (no NaN/Inf).\n"
        "\n"
        "    The offset is added to the linear predictor and must be a numeric\n"
        "    vector with finite values. This applies to all likelihood families.\n"
        "    "
    ),
    "enforce_weights_values": (
        "Validate that weights values are strictly positive and finite.\n"
        "\n"
        "    Weights multiply the log-likelihood contribution of each observation.\n"
        "    They must be strictly positive (> 0) and finite.\n"
        "    "
    ),
}


@pytest.mark.parametrize("name, doc", FAMILY_CHECKS.items())
def test_family_check_attributes(name, doc):
    f = getattr(S, name)
    assert (f.__name__, f.__qualname__, f.__module__, f.__doc__) == (name, name, "quorval._safety", doc)
    assert f.__defaults__ is None
    assert f.__kwdefaults__ == {"families": None}
    assert f.__annotations__ == {"kwargs": "Dict[str, Any]", "families": "Iterable[str] | None", "return": "None"}
    assert f({}) is None
    assert f(kwargs={"family": "gaussian"}, families=()) is None


@pytest.mark.parametrize("name, doc", PLAIN_CHECKS.items())
def test_plain_check_attributes(name, doc):
    f = getattr(S, name)
    assert (f.__name__, f.__qualname__, f.__module__, f.__doc__) == (name, name, "quorval._safety", doc)
    assert f.__defaults__ is None and f.__kwdefaults__ is None
    assert f.__annotations__ == {"kwargs": "Dict[str, Any]", "return": "None"}
    assert f({}) is None and f(kwargs={}) is None


def test_private_helper_attributes():
    f = S._normalize_hyper_entries
    assert (f.__name__, f.__doc__, f.__defaults__, f.__kwdefaults__) == ("_normalize_hyper_entries", None, None,
                                                                        {"allowed_names": None})
    assert f.__annotations__ == {
        "family_block": "Dict[str, Any]",
        "allowed_names": "Optional[Iterable[str]]",
        "return": "list[tuple[Optional[str], Dict[str, Any]]]",
    }
    g = S._validate_gaussian_family_block
    assert (g.__name__, g.__doc__, g.__defaults__, g.__kwdefaults__) == ("_validate_gaussian_family_block", None, None,
                                                                        None)
    assert g.__annotations__ == {"family_block": "Dict[str, Any]", "return": "None"}


def test_exports():
    exported = set(S.__all__)
    for name in list(FAMILY_CHECKS) + list(PLAIN_CHECKS):
        assert (name in exported) == (name != "enforce_loglogistic_hyperstructure")
    assert "_normalize_hyper_entries" not in exported and "_validate_gaussian_family_block" not in exported


@pytest.mark.parametrize(
    "value, got, note",
    [(None, "NoneType", ""), ([], "list", ""), (collections.OrderedDict(), "OrderedDict", SUBCLASS_NOTE)],
)
@pytest.mark.parametrize("call", [S._normalize_hyper_entries, S._validate_gaussian_family_block])
def test_family_block_is_exactly_a_dict(call, value, got, note):
    # kwargs, which the checks take, is tested with the module's functions
    with pytest.raises(TypeError) as exc:
        call(value)
    assert str(exc.value) == f"Argument 'family_block' has incorrect type (expected dict, got {got})" + note


@pytest.mark.needs("pandas")
@pytest.mark.parametrize("wrap", [lambda a: a, pd and pd.Series, list])
@pytest.mark.parametrize(
    "check, key, families",
    [
        (S.enforce_poisson_exposure, "E", ("poisson",)),
        (S.enforce_nbinomial_exposure, "E", ("nbinomial",)),
        (S.enforce_binomial_trials, "Ntrials", ("binomial",)),
        (S.enforce_scale_usage, "scale", ("gaussian",)),
        (S.enforce_scale_usage, "scale", ("gamma",)),
        (S.enforce_offset_values, "offset", None),
        (S.enforce_weights_values, "weights", None),
    ],
)
def test_large_numeric_arguments_are_not_turned_into_host_floats(wrap, check, key, families):
    rows = 1_000_000
    kwargs = {key: wrap(np.full(rows, 3.0)), "data": pd.DataFrame({"y": np.zeros(rows)})}
    call = (lambda: check(kwargs)) if families is None else (lambda: check(kwargs, families=families))
    call()  # warm up
    tracemalloc.start()
    try:
        call()
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    # the float64 cells numpy makes of a list (8 MB) at most; 10^6 host floats
    # would take over 30 MB
    limit = 9_000_000 if wrap is list else 1_000_000
    assert peak < limit

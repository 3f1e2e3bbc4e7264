"""enforce_compute_section and enforce_untested_arguments."""

import collections

import pytest

from tests._safety.conftest import GATE_PREFIX

np = pytest.importorskip("numpy")

ALLOWED_COMPUTE = "config, cpo, dic, mlik, po, return_marginals, waic"
QUANTILES = (
    GATE_PREFIX + "custom 'quantiles' values are not yet tested for input file parity with R-VESK. "
    "Please use the default quantiles (0.025, 0.5, 0.975) or omit the argument."
)


def untested(name, description):
    return (
        GATE_PREFIX + f"'{name}' ({description}) is not yet tested for input file parity with R-VESK. "
        "This feature will be enabled once testing coverage is complete."
    )


class Int(int):
    pass


class OddInt(int):
    """An int whose equality says yes only to 0."""

    def __eq__(self, other):
        return other == 0

    __hash__ = int.__hash__


# ------------------------------------------------------------ compute section

@pytest.mark.parametrize(
    "kwargs",
    [
        {},
        {"control": None},
        {"control": {}},
        {"control": []},
        {"control": "text"},
        {"control": 5},
        {"control": {"compute": None}},
        {"control": {"compute": {}}},
        {"control": {"other": 1}},
        {"control": {"compute": {"dic": True, "cpo": 0, "waic": 1, "config": False}}},
        {"control": {"compute": {"mlik": True, "return_marginals": False, "po": Int(1)}}},
        {"control": {"compute": collections.OrderedDict(dic=True)}},
        {"control": collections.OrderedDict(compute={"dic": 0})},
        {"control": {"compute": {"dic": OddInt(7)}}},  # the int's own equality decides
    ],
)
def test_compute_passes(safety, kwargs):
    assert safety.enforce_compute_section(kwargs) is None


@pytest.mark.parametrize(
    "compute, message",
    [
        (True, "control['compute'] must be a dict if provided."),
        ([], "control['compute'] must be a dict if provided."),
        ("dic", "control['compute'] must be a dict if provided."),
        ({"dic": 2}, "control['compute']['dic'] must be boolean."),
        ({"dic": -1}, "control['compute']['dic'] must be boolean."),
        ({"dic": 1.0}, "control['compute']['dic'] must be boolean."),
        ({"dic": None}, "control['compute']['dic'] must be boolean."),
        ({"dic": "yes"}, "control['compute']['dic'] must be boolean."),
        ({"dic": np.bool_(True)}, "control['compute']['dic'] must be boolean."),
        ({"dic": np.int64(1)}, "control['compute']['dic'] must be boolean."),
        ({"waic": True, "cpo": "true"}, "control['compute']['cpo'] must be boolean."),
        ({"zeta": True, "alpha": 5, "dic": "x"},
         f"unsupported keys in control['compute']: alpha, zeta. Allowed: {ALLOWED_COMPUTE}."),
        ({"Dic": True}, f"unsupported keys in control['compute']: Dic. Allowed: {ALLOWED_COMPUTE}."),
    ],
)
def test_compute_refuses(safety, compute, message):
    with pytest.raises(safety.SafetyError) as exc:
        safety.enforce_compute_section({"control": {"compute": compute}})
    assert str(exc.value) == GATE_PREFIX + message


def test_compute_reports_one_of_several_bad_values(safety):
    with pytest.raises(safety.SafetyError) as exc:
        safety.enforce_compute_section({"control": {"compute": {"dic": "x", "cpo": "y"}}})
    assert str(exc.value) in (
        GATE_PREFIX + "control['compute']['dic'] must be boolean.",
        GATE_PREFIX + "control['compute']['cpo'] must be boolean.",
    )


def test_compute_non_str_keys_raise_the_hosts_type_error(safety):
    with pytest.raises(TypeError):
        safety.enforce_compute_section({"control": {"compute": {1: True}}})


def test_compute_reads_through_the_mappings_own_methods(safety):
    class Reporting(dict):
        def keys(self):
            return ["dic"]

        def __getitem__(self, key):
            return "not a flag"

    with pytest.raises(safety.SafetyError) as exc:
        safety.enforce_compute_section({"control": {"compute": Reporting(extra=1)}})
    assert str(exc.value) == GATE_PREFIX + "control['compute']['dic'] must be boolean."


def test_compute_truth_test_error_propagates(safety):
    with pytest.raises(ValueError):
        safety.enforce_compute_section({"control": np.array([1, 2])})


# ------------------------------------------------------------ untested arguments

ROWS = [
    ("strata", "stratification specification"),
    ("lp_scale", "linear predictor scale"),
    ("link_covariates", "link function covariates"),
    ("selection", "selection specification"),
    ("silent", "silent mode"),
    ("enginerun", "custom VESK binary path"),
    ("vesk_arg", "custom VESK arguments"),
    ("safe", "safe mode retry behavior"),
    ("debug", "debug mode"),
    ("dry_run", "dry run mode"),
    ("collect", "result collection flag"),
]


@pytest.mark.parametrize("name, description", ROWS)
@pytest.mark.parametrize("value", [False, "x", 0, [], "/opt/bin/engine"])
def test_each_untested_argument_is_refused(safety, name, description, value):
    with pytest.raises(safety.SafetyError) as exc:
        safety.enforce_untested_arguments({name: value})
    assert str(exc.value) == untested(name, description)


@pytest.mark.parametrize(
    "kwargs",
    [
        {},
        {"strata": None, "silent": None, "quantiles": None},
        {"safe": True, "collect": True},
        {"family": "gaussian", "model": {}, "data": {}, "control": {}},
        {"quantiles": [0.025, 0.5, 0.975]},
        {"quantiles": (0.025, 0.5, 0.975)},
        {"quantiles": np.array([0.025, 0.5, 0.975])},
        {"quantiles": ["0.025", "0.5", "0.975"]},
        {"quantiles": [b"0.025", " 0.5 ", np.float64(0.975)]},
        {"quantiles": iter([0.025, 0.5, 0.975])},
    ],
)
def test_untested_passes(safety, kwargs):
    assert safety.enforce_untested_arguments(kwargs) is None


@pytest.mark.parametrize(
    "kwargs, row",
    [
        ({"safe": False}, "safe"),
        ({"safe": 1}, "safe"),
        ({"safe": np.bool_(True)}, "safe"),
        ({"collect": "yes"}, "collect"),
        ({"collect": 0, "strata": "x"}, "strata"),  # first table first
        ({"debug": True, "selection": {}}, "selection"),
        ({"dry_run": 1, "silent": 1}, "silent"),
        ({"safe": True, "collect": True, "dry_run": False}, "dry_run"),
        ({"quantiles": [0.1], "silent": 1}, "silent"),  # arguments before quantiles
    ],
)
def test_untested_order_and_true_only_flags(safety, kwargs, row):
    with pytest.raises(safety.SafetyError) as exc:
        safety.enforce_untested_arguments(kwargs)
    assert str(exc.value) == untested(row, dict(ROWS)[row])


@pytest.mark.parametrize(
    "quantiles",
    [
        [0.5, 0.025, 0.975],
        [0.025, 0.5],
        [0.025, 0.5, 0.975, 0.99],
        [],
        "1",
        [0.025, 0.5, float("nan")],
        np.array([0.025, 0.5, 0.97]),
    ],
)
def test_custom_quantiles_are_refused(safety, quantiles):
    with pytest.raises(safety.SafetyError) as exc:
        safety.enforce_untested_arguments({"quantiles": quantiles})
    assert str(exc.value) == QUANTILES
    assert exc.value.__cause__ is None


# A quantiles value that cannot be read as numbers is not the default either:
# it is refused with the same message and its conversion error as the cause,
# instead of being let through.
@pytest.mark.parametrize(
    "quantiles, cause_type",
    [
        (0.5, TypeError),
        ("abc", ValueError),
        (["a"], ValueError),
        ([0.1, None], TypeError),
        ([0.025, None, 0.975], TypeError),
        ([0.025, 0.5, [0.975]], TypeError),
        ({"a": 1}, ValueError),
        (object(), TypeError),
    ],
)
def test_unreadable_quantiles_are_refused(safety, quantiles, cause_type):
    with pytest.raises(safety.SafetyError) as exc:
        safety.enforce_untested_arguments({"quantiles": quantiles})
    assert str(exc.value) == QUANTILES
    assert type(exc.value.__cause__) is cause_type
    assert exc.value.__suppress_context__ is True


def test_quantiles_overflow_propagates(safety):
    with pytest.raises(OverflowError):
        safety.enforce_untested_arguments({"quantiles": [10 ** 400]})


def test_quantiles_iteration_error_other_than_type_or_value_propagates(safety):
    class Exploding:
        def __iter__(self):
            raise LookupError("no items")

    with pytest.raises(LookupError, match="no items"):
        safety.enforce_untested_arguments({"quantiles": Exploding()})


def test_nothing_is_written(safety):
    q = [0.025, 0.5, 0.975]
    kwargs = {"quantiles": q, "safe": True}
    safety.enforce_untested_arguments(kwargs)
    assert kwargs == {"quantiles": [0.025, 0.5, 0.975], "safe": True} and kwargs["quantiles"] is q


# ------------------------------------------------------------ user code mutating what is walked

def test_compute_getitem_that_mutates_cannot_crash(safety):
    class Mutating(dict):
        def __getitem__(self, key):
            value = dict.get(self, key, True)
            self.clear()
            return value

    assert safety.enforce_compute_section(
        {"control": {"compute": Mutating(dic=True, cpo=False, waic=1)}}
    ) is None

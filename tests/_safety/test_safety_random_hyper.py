"""Hyperparameters of random effects: the list form with its admitted count
and entry keys, the mapping form of semantic and positional names, and the
normalised list the check stores."""

import collections
import copy

import pytest

from tests._safety.conftest import GATE_PREFIX

np = pytest.importorskip("numpy")


# model -> (admitted counts, semantic names in table order, a smallest valid entry)
MODELS = {
    "iid": ((1, 1), ["prec", "precision"], {}),
    "clinear": ((1, 1), ["beta", "b"], {"covariate": "x"}),
    "z": ((1, 1), ["prec", "precision"], {"Z": [[1.0]]}),
    "generic0": ((1, 1), ["prec", "precision"], {"Cmatrix": [[1.0]]}),
    "generic1": ((2, 2), ["prec", "precision", "beta", "b"], {"Cmatrix": [[1.0]]}),
    "generic2": ((2, 2), ["prec", "precision", "prec.random"], {"Cmatrix": [[1.0]]}),
    "iidkd": ((1, 299), [], {}),
    "rw1": ((1, 1), ["prec", "precision"], {}),
    "rw2": ((1, 1), ["prec", "precision"], {}),
    "seasonal": ((1, 1), ["prec", "precision"], {"season.length": 4}),
    "ar1": ((1, 3), ["prec", "precision", "rho", "mean"], {}),
    "ar": ((1, 11), ["prec", "precision"] + [f"pacf{i}" for i in range(1, 11)], {"order": 2}),
    "besag": ((1, 1), ["prec", "precision"], {}),
    "bym2": ((1, 2), ["prec", "precision", "phi"], {}),
}


def entry_for(name, hyper):
    return {"model": name, "id": "u", **MODELS[name][2], "hyper": hyper}


def refused(effect, entry):
    err = effect.refused([entry])
    assert err.__cause__ is None
    return str(err)


def count_message(name, got):
    low, high = MODELS[name][0]
    if low == high:
        word = "entry" if low == 1 else "entries"
        return f"{GATE_PREFIX}{name} model expects exactly {low} hyperparameter {word}; got {got}."
    return f"{GATE_PREFIX}{name} model expects between {low} and {high} hyperparameter entries; got {got}."


def unknown_key(name, key):
    names = ", ".join(f"'{n}'" for n in MODELS[name][1]) or "'theta1'"
    return (f"{GATE_PREFIX}{name} model 'hyper' has unknown key '{key}'. Use semantic names like "
            f"{names} or positional names like 'theta1', 'theta2', etc.")


def bad_position(name, key, pos):
    return f"{GATE_PREFIX}{name} model 'hyper' key '{key}' maps to invalid position {pos}."


def collision(name, first, second, pos):
    return (f"{GATE_PREFIX}{name} model 'hyper' keys '{first}' and '{second}' both map to position "
            f"{pos}; give each hyperparameter only once.")


FORM = "{}model 'hyper' must be a list of dicts or a dict with semantic names."
KEYS = "{}{} model 'hyper' only allows fixed, initial, param, prior; found {}."


# ------------------------------------------------------------ list form, counts

@pytest.mark.parametrize("name", sorted(MODELS))
def test_every_admitted_count_passes_and_its_neighbours_do_not(effect, name):
    low, high = MODELS[name][0]
    for n in {low, high, (low + high) // 2}:
        out = effect.run(entry_for(name, [{"prior": "p"} for _ in range(n)]))
        assert out["hyper"] == [{"prior": "p"}] * n
    for n in (low - 1, high + 1):
        assert refused(effect, entry_for(name, [{}] * n)) == count_message(name, n)


@pytest.mark.parametrize(
    "hyper", [({"prior": "x"},), "prec", 5, {frozenset()}, collections.UserDict(prec={})]
)
def test_hyper_must_be_a_list_or_a_dict(effect, hyper):
    assert refused(effect, entry_for("iid", hyper)) == FORM.format(GATE_PREFIX + "iid ")


def test_model_slot_holds_the_normalised_name(effect):
    entry = {"model": "  IID ", "id": "u", "hyper": ()}
    assert refused(effect, entry) == FORM.format(GATE_PREFIX + "iid ")


def test_count_comes_before_the_elements(effect):
    assert refused(effect, entry_for("iid", [5, 6])) == count_message("iid", 2)


def test_entries_without_hyper_are_left_alone(effect):
    assert "hyper" not in effect.run({"model": "iid", "id": "u"})
    assert effect.run({"model": "iid", "id": "u", "hyper": None})["hyper"] is None


@pytest.mark.parametrize(
    "element, stored",
    [
        ({"prior": "loggamma", "param": [1, 5e-5], "initial": 4, "fixed": False},
         {"prior": "loggamma", "param": [1, 5e-5], "initial": 4, "fixed": False}),
        ([("prior", "loggamma")], {"prior": "loggamma"}),
        ("", {}),
        ([], {}),
        (collections.OrderedDict(param=(1, 2)), {"param": (1, 2)}),
        (collections.UserDict(prior="x"), {"prior": "x"}),
    ],
)
def test_elements_become_new_plain_dicts(effect, element, stored):
    hyper = [element]
    out = effect.run(entry_for("iid", hyper))
    assert out["hyper"] == [stored]
    assert type(out["hyper"]) is list and type(out["hyper"][0]) is dict
    assert out["hyper"] is not hyper and out["hyper"][0] is not element


@pytest.mark.parametrize(
    "element, extra",
    [
        ({"Prior": 1}, "Prior"),
        ({"prior": 1, "to_theta": 2, "id": 3}, "id, to_theta"),
        ({"prior": 1, "B": 2, "a": 3}, "B, a"),
    ],
)
def test_element_keys_are_limited(effect, element, extra):
    assert refused(effect, entry_for("iid", [element])) == KEYS.format(GATE_PREFIX, "iid", extra)


@pytest.mark.parametrize(
    "element, error",
    [(5, TypeError), (None, TypeError), ("ab", ValueError), ([("prior",)], ValueError),
     ({1: "x"}, TypeError)],
)
def test_elements_the_mapping_constructor_refuses(effect, element, error):
    with pytest.raises(error):
        effect.run(entry_for("iid", [element]))


def test_first_bad_element_decides(effect):
    assert refused(effect, entry_for("generic1", [{"x": 1}, 5])) == KEYS.format(GATE_PREFIX, "generic1", "x")


def test_list_subclass_and_shared_elements(effect):
    class Hypers(list):
        pass

    shared = {"prior": "pc.prec"}
    hyper = Hypers([shared, shared])
    before = copy.deepcopy(hyper)
    out = effect.run(entry_for("generic1", hyper))
    assert type(out["hyper"]) is list
    assert out["hyper"] == [shared, shared] and out["hyper"][0] is not out["hyper"][1]
    assert hyper == before and type(hyper) is Hypers


def test_values_are_stored_unexamined(effect):
    param = np.array([1.0, 2.0])
    out = effect.run(entry_for("iid", [{"prior": object, "param": param}]))
    assert out["hyper"][0]["param"] is param


# ------------------------------------------------------------ mapping form

POSITIONS = {"prec": 1, "precision": 1, "beta": 1, "b": 1, "rho": 2, "mean": 3, "phi": 2,
             "prec.random": 2, **{f"pacf{i}": i + 1 for i in range(1, 11)}}


@pytest.mark.parametrize("name", sorted(n for n in MODELS if MODELS[n][1]))
def test_every_semantic_name_is_placed(effect, name):
    low, high = MODELS[name][0]
    for n in MODELS[name][1]:
        pos = 2 if (name == "generic1" and n in ("beta", "b")) else POSITIONS[n]
        value = {"prior": n}
        hyper = {n.upper(): value}
        if pos < low:  # fill an exact count up with its last position
            hyper[f"theta{low}"] = {}
        out = effect.run(entry_for(name, hyper))
        expected = [{}] * max(pos, low)
        expected[pos - 1] = value
        assert out["hyper"] == expected
    assert refused(effect, entry_for(name, {"nope": {}})) == unknown_key(name, "nope")


@pytest.mark.parametrize(
    "name, hyper, expected",
    [
        ("iid", {"prec": {"prior": "a"}}, [{"prior": "a"}]),
        ("iid", {"Prec": {"prior": "a"}}, [{"prior": "a"}]),
        ("iid", {"PRECISION": {"prior": "a"}}, [{"prior": "a"}]),
        ("ar1", {"mean": {"prior": "m"}}, [{}, {}, {"prior": "m"}]),
        ("ar1", {"rho": {"param": 1}, "prec": {"param": 2}}, [{"param": 2}, {"param": 1}]),
        ("bym2", {"phi": {"prior": "pc"}}, [{}, {"prior": "pc"}]),
        ("bym2", {"prec": {"prior": "a"}, "phi": {"prior": "b"}}, [{"prior": "a"}, {"prior": "b"}]),
        ("ar", {"pacf10": {}, "prec": {"initial": 1}}, [{"initial": 1}] + [{}] * 10),
        ("generic2", {"prec.random": {"fixed": True}, "theta1": {}}, [{}, {"fixed": True}]),
        ("clinear", {"b": {"prior": "normal"}}, [{"prior": "normal"}]),
        ("iidkd", {"theta3": {}, "theta1": {"prior": "w"}}, [{"prior": "w"}, {}, {}]),
    ],
)
def test_mappings_become_positional_lists(effect, name, hyper, expected):
    before = copy.deepcopy(hyper)
    out = effect.run(entry_for(name, hyper))
    assert out["hyper"] == expected
    assert hyper == before


@pytest.mark.parametrize("key", ["theta", "theta1", "THETA1", "theta01", "theta+1", "theta 1",
                                 "Theta1 ", "theta\u0661"])
def test_positional_spellings_of_the_first_position(effect, key):
    value = {"prior": "x"}
    out = effect.run(entry_for("iid", {key: value}))
    assert out["hyper"] == [value]


@pytest.mark.parametrize(
    "name, hyper, message",
    [
        ("iid", {}, count_message("iid", 0)),
        ("iid", {"theta2": {}}, count_message("iid", 2)),
        ("generic1", {"prec": {}}, count_message("generic1", 1)),
        ("iidkd", {"theta300": {}}, count_message("iidkd", 300)),
        # a huge position ends in the count message; nothing of that length is built
        ("iid", {"theta1000000000000": {}}, count_message("iid", 1000000000000)),
        ("ar1", {"theta" + "9" * 40: {}}, count_message("ar1", int("9" * 40))),
        ("iid", {"prec ": {}}, unknown_key("iid", "prec ")),
        ("iid", {"thetax": {}}, unknown_key("iid", "thetax")),
        ("iid", {"theta1.5": {}}, unknown_key("iid", "theta1.5")),
        ("iid", {"thetas": {}}, unknown_key("iid", "thetas")),
        ("iid", {"theta_1": {}}, unknown_key("iid", "theta_1")),
        ("iid", {"theta ": {}}, unknown_key("iid", "theta ")),
        ("iid", {"rho": {}}, unknown_key("iid", "rho")),
        ("clinear", {"prec": {}}, unknown_key("clinear", "prec")),
        ("iidkd", {"prec": {}}, unknown_key("iidkd", "prec")),
        ("ar", {"pacf11": {}}, unknown_key("ar", "pacf11")),
        ("iid", {"theta0": {}}, bad_position("iid", "theta0", 0)),
        ("iid", {"THETA-3": {}}, bad_position("iid", "THETA-3", -3)),
        # the first failing key in the mapping's order decides, before any count
        ("iid", {"theta5": {}, "foo": {}}, unknown_key("iid", "foo")),
        ("iid", {"foo": {}, "theta0": {}}, unknown_key("iid", "foo")),
        ("iid", {"theta0": {}, "foo": {}}, bad_position("iid", "theta0", 0)),
        ("iid", {"theta1000000000000": {}, "foo": {}}, unknown_key("iid", "foo")),
    ],
)
def test_mapping_refusals(effect, name, hyper, message):
    assert refused(effect, entry_for(name, hyper)) == message


@pytest.mark.parametrize(
    "name, hyper, first, second, pos",
    [
        ("iid", {"prec": {"prior": "a"}, "precision": {"prior": "b"}}, "prec", "precision", 1),
        ("iid", {"prec": {}, "theta1": {}}, "prec", "theta1", 1),
        ("iid", {"Theta1": {}, "PREC": {}}, "Theta1", "PREC", 1),
        ("iid", {"theta": {}, "theta01": {}}, "theta", "theta01", 1),
        ("generic1", {"prec": {}, "beta": {}, "B": {}}, "beta", "B", 2),
        ("ar1", {"rho": {}, "theta2": {}}, "rho", "theta2", 2),
        # also where the list would be too long for the model
        ("iid", {"theta7": {}, "theta007": {}}, "theta7", "theta007", 7),
    ],
)
def test_two_keys_for_one_position_are_refused(effect, name, hyper, first, second, pos):
    assert refused(effect, entry_for(name, hyper)) == collision(name, first, second, pos)


def test_mapped_values_are_placed_as_given(effect):
    value = {"prior": "pc.prec", "param": [1, 0.01]}
    hyper = {"prec": value}
    out = effect.run(entry_for("iid", hyper))
    assert out["hyper"] == [value] and out["hyper"][0] is not value
    assert hyper == {"prec": value} and hyper["prec"] is value


@pytest.mark.parametrize(
    "hyper, error",
    [({1: {}}, AttributeError), ({b"prec": {}}, TypeError), ({"prec": 5}, TypeError),
     ({"prec": "ab"}, ValueError)],
)
def test_host_errors_pass_through(effect, hyper, error):
    with pytest.raises(error):
        effect.run(entry_for("iid", hyper))


def test_named_value_given_as_pairs_passes(effect):
    out = effect.run(entry_for("iid", {"prec": [("prior", "loggamma")]}))
    assert out["hyper"] == [{"prior": "loggamma"}]


def test_dict_subclass_mapping_is_expanded(effect):
    out = effect.run(entry_for("bym2", collections.OrderedDict(phi={"prior": "pc"})))
    assert out["hyper"] == [{}, {"prior": "pc"}]


# ------------------------------------------------------------ user code on the way

class Shifting(str):
    """A key whose lower-cased form names another position on every call."""

    calls = 0

    def lower(self):
        Shifting.calls += 1
        return f"theta{Shifting.calls}"


def test_a_key_that_changes_between_passes_never_lands_outside_the_list(effect):
    Shifting.calls = 0
    # sized as position 1, then placed as position 2: refused, nothing written
    err = effect.refused([entry_for("ar1", {Shifting("k"): {"prior": "x"}})])
    assert str(err) == bad_position("ar1", "k", 2)


def test_a_mapping_changed_while_it_is_read_raises_the_hosts_error(effect):
    hyper = {}

    class Growing(str):
        def lower(self):
            hyper[f"theta{len(hyper) + 1}"] = {}
            return str.lower(self)

    hyper[Growing("prec")] = {}
    with pytest.raises(RuntimeError, match="changed size during iteration"):
        effect.run(entry_for("ar1", hyper))

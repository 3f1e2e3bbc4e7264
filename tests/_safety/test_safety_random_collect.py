"""enforce_random_structure: its calling form, where it finds the model
mapping, the three forms of `random`, and the write-back that happens only
once every entry has passed."""

import collections
import copy

import pytest

from tests._safety.conftest import GATE_PREFIX

NOT_DICTS = GATE_PREFIX + "random effect specifications must be dicts."
EMPTY = GATE_PREFIX + "empty random-effect specification is not allowed."
BAD_MODEL = (
    GATE_PREFIX + "random effects currently support only model in ar, ar1, besag, bym2, clinear, "
    "generic0, generic1, generic2, iid, iidkd, linear, rw1, rw2, seasonal, z."
)
NO_ID = GATE_PREFIX + "random effects must include an 'id' (or 'covariate' for linear/clinear models)."


# ------------------------------------------------------------ calling form

# Binding and argument type errors are tested with the other plain checks.
def test_signature(safety):
    f = safety.enforce_random_structure
    assert f.__name__ == f.__qualname__ == "enforce_random_structure"
    assert f.__module__ == "quorval._safety"
    assert f.__defaults__ is None and f.__kwdefaults__ is None
    assert f.__annotations__ == {"kwargs": "Dict[str, Any]", "return": "None"}
    assert "enforce_random_structure" in safety.__all__


# ------------------------------------------------------------ model mapping

@pytest.mark.parametrize("empty_model", [None, {}, "", 0, False])
def test_formula_is_taken_when_model_is_falsy(safety, empty_model):
    formula = {"random": {"u": {"model": "iid"}}}
    assert safety.enforce_random_structure({"model": empty_model, "formula": formula}) is None
    assert formula["random"] == [{"model": "iid", "id": "u"}]


def test_a_formula_text_in_model_hides_the_formula_mapping(safety):
    formula = {"random": "not even a dict"}
    assert safety.enforce_random_structure({"model": "y ~ x", "formula": formula}) is None
    assert formula == {"random": "not even a dict"}


@pytest.mark.parametrize(
    "kwargs",
    [
        {},
        {"model": None},
        {"model": ["random"]},
        {"model": {"response": "y"}},
        {"model": {"random": None}},
        {"formula": {"random": None}},
    ],
)
def test_nothing_to_check(safety, kwargs):
    before = copy.deepcopy(kwargs)
    assert safety.enforce_random_structure(kwargs) is None
    assert kwargs == before


def test_model_mapping_subclass_is_read_through_its_own_get(effect):
    seen = []

    class Model(dict):
        def get(self, key, default=None):
            seen.append(key)
            return super().get(key, default)

    model = effect.check(Model(random={"model": "iid", "id": "u"}))
    assert seen == ["random"]
    assert model["random"] == [{"model": "iid", "id": "u"}]


# ------------------------------------------------------------ collection

@pytest.mark.parametrize(
    "random, expected",
    [
        # a mapping that names a model is a single entry
        ({"model": "iid", "id": "u"}, [{"model": "iid", "id": "u"}]),
        # labelled entries: the label is the id unless one is given
        ({"u": {"model": "iid"}, "v": {"model": "rw1", "id": "w"}},
         [{"model": "iid", "id": "u"}, {"model": "rw1", "id": "w"}]),
        ({"u": {"model": "iid", "id": None}}, [{"model": "iid", "id": "u"}]),
        # a covariate keeps the label off; the id then comes from the covariate
        ({"u": {"model": "linear", "covariate": "x"}},
         [{"model": "linear", "covariate": "x", "id": "x"}]),
        # labels of any kind are taken as they are
        ({7: {"model": "iid"}}, [{"model": "iid", "id": 7}]),
        ([{"model": "iid", "id": "a"}, {"model": "rw2", "id": "b"}],
         [{"model": "iid", "id": "a"}, {"model": "rw2", "id": "b"}]),
        (({"model": "iid", "id": "a"},), [{"model": "iid", "id": "a"}]),
    ],
)
def test_collection_forms(effect, random, expected):
    model = effect.model(random)
    assert model["random"] == expected
    assert type(model["random"]) is list
    assert all(type(e) is dict for e in model["random"])


@pytest.mark.parametrize(
    "random",
    [
        {"u": "iid"},
        "iid",
        {"iid"},
        [{"model": "iid", "id": "a"}, "rw1"],
        (1,),
        collections.UserDict({"model": "iid", "id": "u"}),
    ],
)
def test_entries_must_be_dicts(effect, random):
    err = effect.refused(random)
    assert str(err) == NOT_DICTS and err.__cause__ is None


@pytest.mark.parametrize("random", [{}, [], ()])
def test_empty_random_is_refused(effect, random):
    assert str(effect.refused(random)) == EMPTY


def test_dict_subclasses_count_as_entries(effect):
    class Spec(collections.OrderedDict):
        pass

    model = effect.model([Spec(model="iid", id="u")])
    assert model["random"] == [{"model": "iid", "id": "u"}]
    assert type(model["random"][0]) is dict


def test_list_and_tuple_subclasses_are_walked(effect):
    class Specs(list):
        pass

    Pair = collections.namedtuple("Pair", "a b")
    assert effect.model(Specs([{"model": "iid", "id": "u"}]))["random"] == [{"model": "iid", "id": "u"}]
    assert effect.model(Pair({"model": "iid", "id": "u"}, {"model": "rw1", "id": "t"}))["random"] == [
        {"model": "iid", "id": "u"}, {"model": "rw1", "id": "t"}]


# ------------------------------------------------------------ write-back

def test_success_writes_new_entries_and_leaves_the_users_objects(effect):
    hyper = [{"prior": "pc.prec", "param": [1, 0.01]}]
    a = {"model": "iid", "id": "a", "hyper": hyper}
    b = {"model": "linear", "covariate": "x"}
    random = [a, b]
    before = copy.deepcopy(random)
    out = effect.model(random)["random"]
    assert out is not random and random == before
    assert out[0] is not a and out[1] is not b
    assert out == [{"model": "iid", "id": "a", "hyper": hyper},
                   {"model": "linear", "covariate": "x", "id": "x"}]
    # the hyper list is new, its entries are new mappings equal to the user's
    assert out[0]["hyper"] is not hyper and out[0]["hyper"][0] is not hyper[0]


@pytest.mark.parametrize(
    "random, message",
    [
        ([{"model": "iid", "id": "a"}, {"model": "bym", "id": "b"}], BAD_MODEL),
        ({"a": {"model": "iid"}, "b": {"model": "iid", "id": ""}}, NO_ID),
        ([{"model": "linear", "covariate": "x"},
          {"model": "iid", "id": "b", "hyper": [{}, {}]}],
         GATE_PREFIX + "iid model expects exactly 1 hyperparameter entry; got 2."),
    ],
)
def test_refusal_writes_nothing(effect, random, message):
    before = copy.deepcopy(random)
    assert str(effect.refused(random)) == message
    # neither the label ids nor the covariate id reached the user's objects
    assert random == before


def test_the_first_failing_entry_decides(effect):
    random = [
        {"model": "iid", "id": "a", "hyper": "bad"},
        {"model": "nope", "id": "b"},
    ]
    assert str(effect.refused(random)) == (
        GATE_PREFIX + "iid model 'hyper' must be a list of dicts or a dict with semantic names."
    )


def test_errors_of_the_users_mapping_pass_through(effect):
    class Broken(dict):
        def __contains__(self, key):
            raise KeyError("contains")

    with pytest.raises(KeyError, match="contains"):
        effect.model(Broken(u={"model": "iid"}))


def test_a_second_run_accepts_what_the_first_wrote(effect):
    model = effect.model({"u": {"model": "iid", "hyper": {"prec": {"prior": "pc.prec"}}}})
    first = copy.deepcopy(model["random"])
    assert effect.check(model)["random"] == first


def test_entries_changed_while_collected(effect):
    random = []

    class Spec(dict):
        # a dict whose iteration is its own is copied through keys()
        def __iter__(self):
            return super().__iter__()

        def keys(self):
            random.clear()  # the user empties the list while the check copies this entry
            return super().keys()

    random.extend([Spec(model="iid", id="a"), {"model": "nope", "id": "b"}])
    assert effect.model(random)["random"] == [{"model": "iid", "id": "a"}]

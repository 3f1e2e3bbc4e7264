"""The admitted latent models: model names, the keys each model admits, and
the id of every entry (taken from the covariate for linear and clinear)."""

import copy

import pytest

from tests._safety.conftest import GATE_PREFIX

np = pytest.importorskip("numpy")

BAD_MODEL = (
    GATE_PREFIX + "random effects currently support only model in ar, ar1, besag, bym2, clinear, "
    "generic0, generic1, generic2, iid, iidkd, linear, rw1, rw2, seasonal, z."
)
NO_ID = GATE_PREFIX + "random effects must include an 'id' (or 'covariate' for linear/clinear models)."

# model -> (its admitted keys as the refusal lists them, a smallest valid entry)
MODELS = {
    "iid": ("constr, diagonal, fixed, hyper, id, initial, model, n", {}),
    "iidkd": ("constr, diagonal, hyper, id, model, n, order", {}),
    "rw1": ("constr, cyclic, diagonal, hyper, id, model, n, scale.model, values", {}),
    "rw2": ("constr, cyclic, diagonal, hyper, id, model, n, scale.model, values", {}),
    "linear": ("covariate, diagonal, id, mean.linear, model, prec.linear", {}),
    "clinear": ("covariate, diagonal, hyper, id, model, range", {}),
    "z": ("Cmatrix, Z, constr, diagonal, extraconstr, hyper, id, model, precision",
          {"Z": [[1.0, 0.0]]}),
    "generic0": ("Cmatrix, constr, diagonal, extraconstr, hyper, id, model, n",
                 {"Cmatrix": [[1.0]]}),
    "generic1": ("Cmatrix, constr, diagonal, extraconstr, hyper, id, model, n",
                 {"Cmatrix": [[1.0]]}),
    "generic2": ("Cmatrix, constr, diagonal, extraconstr, hyper, id, model, n",
                 {"Cmatrix": [[1.0]]}),
    "seasonal": ("constr, diagonal, extraconstr, hyper, id, model, n, scale.model, "
                 "season.length, values", {"season.length": 12}),
    "ar1": ("constr, cyclic, diagonal, extraconstr, hyper, id, model, values", {}),
    "ar": ("constr, diagonal, extraconstr, hyper, id, model, order, values", {"order": 2}),
    "besag": ("adjust.for.con.comp, compute, constr, control.group, diagonal, graph, group, "
              "hyper, id, model, n, ngroup, nrep, rankdef, replicate, scale.model, values, "
              "vb.correct", {}),
    "bym2": ("compute, constr, control.group, diagonal, extraconstr, graph, group, hyper, id, "
             "model, n, ngroup, nrep, rankdef, replicate, scale.model, values, vb.correct", {}),
}


def refused(effect, entry):
    err = effect.refused([entry])
    assert err.__cause__ is None
    return str(err)


def unknown(keys, model):
    return (f"{GATE_PREFIX}unknown key(s) {keys} for '{model}' random effect. "
            f"Allowed keys: {MODELS[model][0]}.")


@pytest.mark.parametrize("name", sorted(MODELS))
def test_every_admitted_key_passes(effect, name):
    keys, base = MODELS[name]
    entry = {k: None for k in keys.split(", ")}
    entry.update(base, model=name, id="u")
    if name in ("linear", "clinear"):
        entry["covariate"] = "x"
    out = effect.run(entry)
    assert out == entry


@pytest.mark.parametrize("name", sorted(MODELS))
def test_a_key_outside_the_row_is_refused(effect, name):
    entry = {"model": name, "id": "u", "zzz": 1, "Alpha": 2, **MODELS[name][1]}
    assert refused(effect, entry) == unknown("Alpha, zzz", name)


@pytest.mark.parametrize(
    "written, name",
    [(" IID ", "iid"), ("Iid", "iid"), ("iid\n", "iid"), ("\tRW1 ", "rw1"), ("BYM2", "bym2"),
     ("Generic1", "generic1")],
)
def test_model_names_are_normalised_but_kept(effect, written, name):
    entry = {"model": written, "id": "u", **MODELS[name][1]}
    out = effect.run(entry)
    assert out["model"] == written
    # messages name the normalised model
    assert refused(effect, {**entry, "oops": 1}) == unknown("oops", name)


class Named:
    def __str__(self):
        return " iid "


def test_a_model_object_is_named_by_its_text(effect):
    assert effect.run({"model": Named(), "id": "u"})["model"].__class__ is Named


@pytest.mark.parametrize(
    "entry",
    [
        {"id": "u"},
        {"model": None, "id": "u"},
        {"model": "generic", "id": "u"},
        {"model": "bym", "id": "u"},
        {"model": "rw 1", "id": "u"},
        {"model": 5, "id": "u"},
        {"model": "\ud800", "id": "u"},
        # the model is tested before the keys
        {"model": "nope", "id": "u", "bad key": 1, 2: 3},
    ],
)
def test_models_outside_the_table(effect, entry):
    assert refused(effect, entry) == BAD_MODEL


def test_a_failing_model_text_propagates(effect):
    class Bad:
        def __str__(self):
            raise LookupError("no text")

    with pytest.raises(LookupError, match="no text"):
        effect.run({"model": Bad(), "id": "u"})


@pytest.mark.parametrize(
    "entry, keys, name",
    [
        ({"model": "iid", "id": "u", "range": (0, 1)}, "range", "iid"),
        ({"model": "iid", "id": "u", "covariate": "x"}, "covariate", "iid"),
        ({"model": "z", "id": "u", "z": [[1]]}, "z", "z"),
        ({"model": "z", "id": "u", "cmatrix": [[1]], "Z": [[1]]}, "cmatrix", "z"),
        ({"model": "linear", "id": "u", "hyper": []}, "hyper", "linear"),
        ({"model": "ar1", "id": "u", "order": 1}, "order", "ar1"),
        ({"model": "iid", "id": "u", "Z": 1, "alpha": 2}, "Z, alpha", "iid"),
    ],
)
def test_keys_are_compared_exactly(effect, entry, keys, name):
    assert refused(effect, entry) == unknown(keys, name)


def test_a_key_that_is_not_text_ends_in_the_hosts_type_error(effect):
    with pytest.raises(TypeError):
        effect.run({"model": "iid", "id": "u", 1: "x"})
    with pytest.raises(TypeError):
        effect.run({"model": "iid", "id": "u", 1: "x", "b": 2})


# ------------------------------------------------------------ ids

@pytest.mark.parametrize(
    "entry, expected_id",
    [
        ({"model": "iid", "id": "u"}, "u"),
        ({"model": "linear", "covariate": "x"}, "x"),
        ({"model": "clinear", "covariate": "x"}, "x"),
        ({"model": "linear", "id": "a", "covariate": "x"}, "a"),
        # a present id is never replaced, even when the covariate names the effect
        ({"model": "linear", "id": None, "covariate": "x"}, None),
        ({"model": "linear", "id": "", "covariate": 0}, ""),
    ],
)
def test_ids(effect, entry, expected_id):
    before = copy.deepcopy(entry)
    out = effect.run(entry)
    assert out["id"] == expected_id
    assert entry == before


@pytest.mark.parametrize(
    "entry",
    [
        {"model": "iid"},
        {"model": "iid", "id": None},
        {"model": "iid", "id": ""},
        {"model": "iid", "id": 0},
        {"model": "iid", "id": False},
        {"model": "iid", "id": []},
        {"model": "linear"},
        {"model": "clinear", "covariate": None},
    ],
)
def test_missing_ids(effect, entry):
    assert refused(effect, entry) == NO_ID


def test_an_id_without_a_truth_value_propagates_its_error(effect):
    with pytest.raises(ValueError, match="truth value"):
        effect.run({"model": "iid", "id": np.arange(3)})

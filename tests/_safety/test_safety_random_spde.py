"""SPDE random effects: recognised by the model object's class name (or, for
an entry without a model, by the marker of an earlier run), limited to id,
model and A.local, validated before any other entry, and marked."""

import sys

import pytest

from tests._safety.conftest import GATE_PREFIX

np = pytest.importorskip("numpy")
try:
    import scipy.sparse as sp
except ImportError:  # the cases that use it are marked needs("scipy")
    sp = None

from quorval.spde import SPDE2PcMatern

UNKNOWN = GATE_PREFIX + "SPDE random effects only allow keys {id, model, A.local}; found unexpected: "
NO_ID = GATE_PREFIX + "SPDE random effects require an 'id' key."
NO_A = GATE_PREFIX + "SPDE random effects require an 'A.local' projection matrix."
BAD_A = GATE_PREFIX + "SPDE 'A.local' must be a 2D array or sparse matrix."
BAD_MODEL = (
    GATE_PREFIX + "random effects currently support only model in ar, ar1, besag, bym2, clinear, "
    "generic0, generic1, generic2, iid, iidkd, linear, rw1, rw2, seasonal, z."
)


@pytest.fixture
def spde():
    return SPDE2PcMatern(10, (0.5, 0.05), (1.0, 0.01))


class SPDE2PcMaternLookalike:
    pass


SPDE2PcMaternLookalike.__name__ = "SPDE2PcMatern"


class Derived(SPDE2PcMatern):
    pass


@pytest.mark.parametrize(
    "a_local",
    [
        np.zeros((3, 10)),
        np.zeros((3, 10), dtype=object),
        np.matrix(np.zeros((3, 10))),
        pytest.param(sp and sp.csr_matrix((3, 10)), marks=pytest.mark.needs("scipy")),
        pytest.param(sp and sp.coo_matrix((3, 10)), marks=pytest.mark.needs("scipy")),
    ],
)
def test_accepted_and_marked(effect, spde, a_local):
    user = {"id": "field", "model": spde, "A.local": a_local}
    out = effect.run(user)
    assert out == {"id": "field", "model": spde, "A.local": a_local, "__spde_object__": True}
    assert out["model"] is spde and out["A.local"] is a_local
    assert "__spde_object__" not in user


def test_any_class_of_that_name_is_recognised_and_only_by_name(effect, spde):
    out = effect.run({"id": "s", "model": SPDE2PcMaternLookalike(), "A.local": np.eye(2)})
    assert out["__spde_object__"] is True
    # a subclass under another name is no SPDE model: a text-less model name
    err = effect.refused([{"id": "s", "model": Derived(2, (1, 0.5), (1, 0.5)), "A.local": np.eye(2)}])
    assert str(err) == BAD_MODEL and err.__cause__ is None


@pytest.mark.parametrize(
    "extra, message",
    [
        ({"hyper": [{}]}, UNKNOWN + "hyper."),
        ({"n": 3, "hyper": None}, UNKNOWN + "hyper, n."),
        ({"Cmatrix": 1, "A": 2}, UNKNOWN + "A, Cmatrix."),
    ],
)
def test_unexpected_keys(effect, spde, extra, message):
    err = effect.refused([{"id": "s", "model": spde, "A.local": np.eye(2), **extra}])
    assert str(err) == message and err.__cause__ is None


def test_a_key_that_is_not_text_ends_in_the_hosts_type_error(effect, spde):
    with pytest.raises(TypeError):
        effect.run({"id": "s", "model": spde, "A.local": np.eye(2), 1: "x"})


@pytest.mark.parametrize(
    "entry, message",
    [
        ({"A.local": np.eye(2)}, NO_ID),
        ({"id": "s"}, NO_A),
        ({"id": None, "A.local": None}, BAD_A),
        ({"id": "s", "A.local": [[1, 0], [0, 1]]}, BAD_A),
        ({"id": "s", "A.local": np.zeros(3)}, BAD_A),
        ({"id": "s", "A.local": np.zeros((2, 2, 2))}, BAD_A),
    ],
)
def test_id_and_projection_matrix(effect, spde, entry, message):
    err = effect.refused([{"model": spde, **entry}])
    assert str(err) == message and err.__cause__ is None


def test_id_none_is_enough(effect, spde):
    out = effect.run({"id": None, "model": spde, "A.local": np.eye(2)})
    assert out["id"] is None


# ------------------------------------------------------------ the marker

def test_marker_without_a_model_is_an_spde_entry(effect):
    a_local = np.eye(2)
    out = effect.run({"id": "s", "A.local": a_local, "__spde_object__": "yes"})
    assert list(out) == ["id", "A.local", "__spde_object__"]
    assert out["A.local"] is a_local and out["__spde_object__"] is True
    out = effect.run({"id": "s", "model": None, "A.local": a_local, "__spde_object__": 1})
    assert out["model"] is None and out["__spde_object__"] is True
    err = effect.refused([{"id": "s", "__spde_object__": 1}])
    assert str(err) == NO_A and err.__cause__ is None


@pytest.mark.parametrize(
    "entry, message",
    [
        # the marker does not carry a named latent model past its own rules
        ({"model": "iid", "id": "u", "__spde_object__": True},
         GATE_PREFIX + "unknown key(s) __spde_object__ for 'iid' random effect. Allowed keys: constr, "
         "diagonal, fixed, hyper, id, initial, model, n."),
        ({"model": "nonsense", "__spde_object__": True}, BAD_MODEL),
        ({"model": "iid", "id": "u", "hyper": "bad", "__spde_object__": True},
         GATE_PREFIX + "unknown key(s) __spde_object__ for 'iid' random effect. Allowed keys: constr, "
         "diagonal, fixed, hyper, id, initial, model, n."),
        # a false marker makes nothing an SPDE entry
        ({"id": "s", "A.local": np.eye(2), "__spde_object__": False}, BAD_MODEL),
        ({"model": "rw1", "id": "t", "__spde_object__": 0},
         GATE_PREFIX + "unknown key(s) __spde_object__ for 'rw1' random effect. Allowed keys: constr, "
         "cyclic, diagonal, hyper, id, model, n, scale.model, values."),
    ],
)
def test_marker_on_other_entries_is_an_unknown_key(effect, entry, message):
    err = effect.refused([entry])
    assert str(err) == message and err.__cause__ is None


def test_spde_pass_runs_over_every_entry_first(effect, spde):
    entries = [
        {"model": "not a model", "id": "a"},
        {"id": "ok", "model": spde, "A.local": np.eye(2)},
        {"id": "bad", "model": spde, "A.local": [1, 2]},
    ]
    err = effect.refused(entries)
    assert str(err) == BAD_A and err.__cause__ is None


@pytest.mark.needs("scipy")
def test_spde_entries_are_skipped_by_the_later_stages(effect, spde):
    out = effect.model([
        {"id": "s", "model": spde, "A.local": sp.eye(10, format="csr")},
        {"model": "iid", "id": "u", "hyper": {"prec": {"prior": "pc.prec"}}},
    ])["random"]
    assert out[0]["__spde_object__"] is True
    assert out[1]["hyper"] == [{"prior": "pc.prec"}]


def test_a_second_run_recognises_its_own_marks(effect, spde):
    model = {"random": [{"id": "s", "model": spde, "A.local": np.eye(2)},
                        {"id": "t", "A.local": np.eye(2), "__spde_object__": True}]}
    first = list(effect.check(model)["random"])
    assert effect.check(model)["random"] == first


@pytest.mark.needs("scipy")
def test_without_numpy_only_sparse_matrices_pass(effect, spde, monkeypatch):
    monkeypatch.setitem(sys.modules, "numpy", None)
    out = effect.run({"id": "s", "model": spde, "A.local": sp.csr_matrix((2, 2))})
    assert out["__spde_object__"] is True
    err = effect.refused([{"id": "s", "model": spde, "A.local": np.eye(2)}])
    assert str(err) == BAD_A and err.__cause__ is None


@pytest.mark.needs("scipy")
def test_without_scipy_sparse_matrices_are_refused(safety, effect, spde, monkeypatch):
    monkeypatch.setattr(safety, "_HAVE_SCIPY", False)
    monkeypatch.setattr(safety, "sp", None)  # never touched when the flag is false
    assert effect.run({"id": "s", "model": spde, "A.local": np.eye(2)})["__spde_object__"]
    err = effect.refused([{"id": "s", "model": spde, "A.local": sp.eye(2)}])
    assert str(err) == BAD_A and err.__cause__ is None


@pytest.mark.needs("scipy")
def test_errors_of_the_sparse_test_pass_through(safety, effect, spde, monkeypatch):
    class Sparse:
        @staticmethod
        def issparse(x):
            raise LookupError("issparse")

    monkeypatch.setattr(safety, "sp", Sparse)
    with pytest.raises(LookupError, match="issparse"):
        effect.run({"id": "s", "model": spde, "A.local": [[1]]})


# ------------------------------------------------------------ the stand-in class

def test_stand_in_model_record():
    m = SPDE2PcMatern(25, (0.3, 0.5), [2, 0.01], alpha=1.5)
    assert (m.n_spde, m.prior_range, m.prior_sigma, m.alpha) == (25, (0.3, 0.5), (2.0, 0.01), 1.5)
    assert repr(m) == (
        "SPDE2PcMatern(n_spde=25, prior_range=(0.3, 0.5), prior_sigma=(2.0, 0.01), alpha=1.5)"
    )
    assert type(m).__name__ == "SPDE2PcMatern"


@pytest.mark.parametrize(
    "args, message",
    [
        ((0, (1, 0.5), (1, 0.5)), "n_spde must be a positive integer (the number of mesh nodes)"),
        ((2.0, (1, 0.5), (1, 0.5)), "n_spde must be a positive integer (the number of mesh nodes)"),
        ((True, (1, 0.5), (1, 0.5)), "n_spde must be a positive integer (the number of mesh nodes)"),
        ((2, (1, 0.5), (1, 0.5), 2.5), "alpha must lie in (0, 2]"),
        ((2, 1.0, (1, 0.5)), "prior_range must be a pair (threshold, probability)"),
        ((2, (0, 0.5), (1, 0.5)), "prior_range: the threshold must be a positive, finite number"),
        ((2, (1, 0.5), (1, 1.0)), "prior_sigma: the probability must lie strictly between 0 and 1"),
    ],
)
def test_stand_in_refuses_bad_priors(args, message):
    with pytest.raises(ValueError) as exc:
        SPDE2PcMatern(*args)
    assert str(exc.value) == message

"""The z latent model: design matrix, Cmatrix, precision, and extra
constraints over the augmented latent field (n observations + m effects)."""

import math
import sys

import pytest

from tests._safety.conftest import GATE_PREFIX

np = pytest.importorskip("numpy")
try:
    import scipy.sparse as sp
except ImportError:  # the cases that use it are marked needs("scipy")
    sp = None

Z_MODEL = GATE_PREFIX + "z model "
NO_Z = Z_MODEL + "requires 'Z' design matrix."
Z_CONVERT = Z_MODEL + "'Z' must be convertible to a numpy array."
Z_2D = Z_MODEL + "'Z' must be a 2D matrix (n_obs \u00d7 n_random_effects)."
C_CONVERT = Z_MODEL + "'Cmatrix' must be convertible to a numpy array."
C_SQUARE = Z_MODEL + "'Cmatrix' must be square (m \u00d7 m)."
C_MATCH = Z_MODEL + "'Cmatrix' dimension must match number of columns in 'Z'."
PREC_NUMERIC = Z_MODEL + "'precision' must be numeric."
PREC_POSITIVE = Z_MODEL + "'precision' must be a positive, finite number."
EC_DICT = Z_MODEL + "'extraconstr' must be a dict with keys 'A' and 'e'."
EC_NO_A = Z_MODEL + "'extraconstr' requires 'A' matrix."
A_CONVERT = Z_MODEL + "'extraconstr' 'A' must be convertible to a numpy array."
A_DIMS = Z_MODEL + "'extraconstr' 'A' must be a 1D or 2D array."
E_CONVERT = Z_MODEL + "'extraconstr' 'e' must be convertible to a numpy array."

Z = np.ones((100, 5))


def ec_keys(keys):
    return Z_MODEL + f"'extraconstr' only allows keys 'A' and 'e'; found {keys}."


def a_cols(expected, n, m, got):
    return (Z_MODEL + f"'extraconstr' 'A' must have {expected} columns (n={n} + m={m}) to match the "
            f"augmented latent field; got {got}.")


def e_len(length, rows):
    return Z_MODEL + f"'extraconstr' 'e' length ({length}) must match number of rows in 'A' ({rows})."


def z_entry(**keys):
    return {"model": "z", "id": "u", **keys}


# ------------------------------------------------------------ Z, Cmatrix, precision

@pytest.mark.parametrize(
    "keys",
    [
        {"Z": [[1, 0], [0, 1]]},
        {"Z": [["a", "b"]]},
        {"Z": [[]]},
        {"Z": [[]], "Cmatrix": np.zeros((0, 0))},
        {"Z": Z, "Cmatrix": np.eye(5)},
        pytest.param(sp and {"Z": sp.random(100, 5, density=0.1, format="csr"), "Cmatrix": sp.eye(5)},
                     marks=pytest.mark.needs("scipy")),
        {"Z": Z, "precision": "2.5"},
        {"Z": Z, "precision": True},
        {"Z": Z, "precision": 1e-300},
        {"Z": Z, "Cmatrix": None, "precision": None, "extraconstr": None},
    ],
)
def test_accepted_and_unconverted(effect, keys):
    out = effect.run(z_entry(**keys))
    for k, v in keys.items():
        assert out[k] is v


@pytest.mark.parametrize(
    "keys, message",
    [
        ({}, NO_Z),
        ({"Z": None}, NO_Z),
        ({"Z": []}, Z_2D),
        ({"Z": [1, 2, 3]}, Z_2D),
        ({"Z": 5}, Z_2D),
        ({"Z": "abc"}, Z_2D),
        ({"Z": [[[1]]]}, Z_2D),
        pytest.param(sp and {"Z": sp.eye(3), "Cmatrix": np.eye(4)}, C_MATCH, marks=pytest.mark.needs("scipy")),
        ({"Z": [[1, 2]], "Cmatrix": []}, C_SQUARE),
        ({"Z": [[1, 2]], "Cmatrix": [1, 2]}, C_SQUARE),
        ({"Z": [[1, 2]], "Cmatrix": np.zeros((2, 3))}, C_SQUARE),
        ({"Z": [[1, 2]], "Cmatrix": np.zeros((2, 2, 2))}, C_SQUARE),
        ({"Z": np.ones((2, 4)), "Cmatrix": np.eye(3)}, C_MATCH),
        # Z is judged before Cmatrix
        ({"Z": [1], "Cmatrix": [1, 2]}, Z_2D),
        ({"Z": Z, "precision": 0}, PREC_POSITIVE),
        ({"Z": Z, "precision": False}, PREC_POSITIVE),
        ({"Z": Z, "precision": -0.0}, PREC_POSITIVE),
        ({"Z": Z, "precision": -1}, PREC_POSITIVE),
        ({"Z": Z, "precision": math.nan}, PREC_POSITIVE),
        ({"Z": Z, "precision": "nan"}, PREC_POSITIVE),
        ({"Z": Z, "precision": math.inf}, PREC_POSITIVE),
        ({"Z": Z, "precision": -math.inf}, PREC_POSITIVE),
    ],
)
def test_design_refusals(effect, keys, message):
    err = effect.refused([z_entry(**keys)])
    assert str(err) == message and err.__cause__ is None


@pytest.mark.parametrize(
    "keys, message, cause",
    [
        ({"Z": Z, "precision": "abc"}, PREC_NUMERIC, ValueError),
        ({"Z": Z, "precision": [1]}, PREC_NUMERIC, TypeError),
        ({"Z": Z, "precision": 10**400}, PREC_NUMERIC, OverflowError),
        ({"Z": [[1, 2], [3]]}, Z_CONVERT, ValueError),
        ({"Z": Z, "Cmatrix": [[1, 2], [3]]}, C_CONVERT, ValueError),
    ],
)
def test_failed_conversions_are_the_cause(effect, keys, message, cause):
    err = effect.refused([z_entry(**keys)])
    assert str(err) == message and type(err.__cause__) is cause


@pytest.mark.needs("scipy")
def test_without_numpy_only_sparse_design_matrices_pass(effect, monkeypatch):
    monkeypatch.setitem(sys.modules, "numpy", None)
    effect.run(z_entry(Z=sp.eye(3, format="csr"), Cmatrix=sp.eye(3, format="csr")))
    err = effect.refused([z_entry(Z=[[1.0]])])
    assert str(err) == Z_CONVERT and isinstance(err.__cause__, ImportError)


def test_without_scipy_at_load_sparse_is_not_tested(safety, effect, monkeypatch):
    monkeypatch.setattr(safety, "_HAVE_SCIPY", False)
    monkeypatch.setattr(safety, "sp", None)
    effect.run(z_entry(Z=np.eye(2)))


# ------------------------------------------------------------ extra constraints

@pytest.mark.parametrize(
    "extraconstr",
    [
        {"A": np.zeros((2, 105))},
        {"A": [0.0] * 105},
        {"A": np.zeros((2, 105)), "e": None},
        {"A": np.zeros((2, 105)), "e": [0, 0]},
        {"A": [[0.0] * 105], "e": 0},
        {"A": np.zeros((2, 105)), "e": [[0], [0]]},
        {"A": np.zeros((0, 105))},
        {"A": np.zeros((0, 105)), "e": []},
        {"A": [["x"] * 105]},
        {"A": np.full((1, 105), np.nan), "e": [math.inf]},
    ],
)
def test_extra_constraints_accepted(effect, extraconstr):
    out = effect.run(z_entry(Z=Z, extraconstr=extraconstr))
    assert out["extraconstr"] is extraconstr
    assert out["extraconstr"].get("A") is extraconstr["A"]


@pytest.mark.parametrize(
    "extraconstr, message",
    [
        ([1], EC_DICT), ((1,), EC_DICT), ("A", EC_DICT),
        ({}, EC_NO_A),
        ({"A": None, "e": [0]}, EC_NO_A),
        ({"A": 1, "e": 2, "x": 3}, ec_keys("x")),
        ({"a": 1, "E": 2}, ec_keys("E, a")),
        ({"x": 1}, ec_keys("x")),  # the key test comes before the A test
        ({"A": 5}, A_DIMS),
        ({"A": [[[0.0]]]}, A_DIMS),
        ({"A": np.zeros((105, 1))}, a_cols(105, 100, 5, 1)),
        ({"A": np.zeros((2, 100))}, a_cols(105, 100, 5, 100)),
        ({"A": []}, a_cols(105, 100, 5, 0)),
        ({"A": np.zeros((2, 105)), "e": [0]}, e_len(1, 2)),
        ({"A": np.zeros((2, 105)), "e": [0, 0, 0]}, e_len(3, 2)),
        ({"A": np.zeros((2, 3)), "e": [0]}, a_cols(105, 100, 5, 3)),
    ],
)
def test_extra_constraints_refused(effect, extraconstr, message):
    err = effect.refused([z_entry(Z=Z, extraconstr=extraconstr)])
    assert str(err) == message and err.__cause__ is None


@pytest.mark.needs("scipy")
def test_sparse_design_gives_the_field_size(effect):
    design = sp.random(7, 3, density=0.5, format="coo")
    effect.run(z_entry(Z=design, extraconstr={"A": np.ones(10)}))
    assert str(effect.refused([z_entry(Z=design, extraconstr={"A": np.ones(3)})])) == a_cols(10, 7, 3, 3)


@pytest.mark.parametrize(
    "extraconstr, message",
    [
        ({"A": [[1], [1, 2]]}, A_CONVERT),
        ({"A": np.zeros((1, 105)), "e": [[1], [1, 2]]}, E_CONVERT),
    ],
)
def test_extra_constraint_conversion_errors_are_the_cause(effect, extraconstr, message):
    err = effect.refused([z_entry(Z=Z, extraconstr=extraconstr)])
    assert str(err) == message and type(err.__cause__) is ValueError


class NoLength:
    """A matrix-like whose len() fails, as a scipy sparse matrix's does."""

    def __len__(self):
        raise TypeError("no length here")

    def __getitem__(self, i):
        return [0.0] * 105


@pytest.mark.parametrize("scipy", ["present", "blocked"])
@pytest.mark.parametrize(
    "a",
    [NoLength,
     pytest.param(sp and (lambda: sp.csr_matrix(np.ones((1, 105)))), marks=pytest.mark.needs("scipy")),
     pytest.param(sp and (lambda: sp.coo_matrix(np.ones((1, 105)))), marks=pytest.mark.needs("scipy"))],
    ids=["len fails", "csr_matrix", "coo_matrix"],
)
def test_constraints_whose_length_fails_are_one_value(effect, monkeypatch, scipy, a):
    # numpy takes such an object (a sparse matrix among them) as one value,
    # a 0-d array: no matrix of constraints.
    value = a()
    if scipy == "blocked":
        monkeypatch.setitem(sys.modules, "scipy.sparse", None)
        monkeypatch.setitem(sys.modules, "scipy", None)
    err = effect.refused([z_entry(Z=Z, extraconstr={"A": value})])
    assert str(err) == A_DIMS and err.__cause__ is None


def test_extraconstr_key_that_is_not_text_raises_the_hosts_type_error(effect):
    with pytest.raises(TypeError):
        effect.run(z_entry(Z=Z, extraconstr={"A": np.zeros((1, 105)), 1: 2, "b": 3}))


@pytest.mark.parametrize(
    "entry",
    [{"model": "generic0", "id": "u", "Cmatrix": [[1]], "extraconstr": "anything"},
     {"model": "ar", "id": "u", "order": 1, "extraconstr": "anything"}],
)
def test_other_models_take_extraconstr_unexamined(effect, entry):
    assert effect.run(entry)["extraconstr"] == "anything"

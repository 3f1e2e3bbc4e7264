"""pc_rw2diid_phi: the torus shape, the FFT eigenvalues of the second-order
random walk against their closed form, and the call of mixprior_phi."""
import math

import pytest

np = pytest.importorskip("numpy")


def closed_form(rows, cols):
    """Eigenvalues of the RW2 precision on a rows x cols torus, scaled to
    generalised marginal variance 1, in row-major order (null cell 0)."""
    p, q = np.meshgrid(np.arange(rows), np.arange(cols), indexing="ij")
    K2 = (4 - 2 * np.cos(2 * np.pi * p / rows) - 2 * np.cos(2 * np.pi * q / cols)) ** 2
    S = (1 / K2.ravel()[1:]).sum()
    out = (K2 * S / (rows * cols)).ravel()
    out[0] = 0.0
    return out


class Calls(list):
    pass


@pytest.fixture
def handed(mp, monkeypatch):
    """Replaces mixprior_phi by a recorder; returns the recorded calls, with
    the value the recorder gave back as their `result`."""
    calls = Calls()
    calls.result = object()

    def recording(**kwargs):
        calls.append(kwargs)
        return calls.result

    monkeypatch.setattr(mp, "mixprior_phi", recording)
    return calls


@pytest.mark.parametrize("size, shape", [
    (5, (8, 8)), (1, (8, 8)), (6, (9, 9)), (7, (10, 10)), (10, (15, 15)), (20, (32, 32)), (100, (160, 160)),
    ((10, 20), (15, 32)), ((5, 6), (8, 9)), ((10, 20, 30), (15, 32)), (10.9, (15, 15)), ((10.9, 10.9), (15, 15)),
    ("12", (18, 18)), (np.int64(6), (9, 9)), (np.array([7, 5]), (10, 8)),
])
def test_torus_shape_and_eigenvalues(mp, handed, size, shape):
    assert mp.pc_rw2diid_phi(size, 0.1) is handed.result
    (kwargs,) = handed
    ev = kwargs["eigenvalues"]
    assert ev.dtype == np.float64 and ev.shape == (shape[0] * shape[1],)
    np.testing.assert_allclose(ev, closed_form(*shape), rtol=1e-8, atol=1e-12)
    assert ev[0] >= 0.0 and ev[0] < 1e-12


@pytest.mark.parametrize("size, side", [(1000, 1600), (2642, 4096), (2643, 4096), (10**6, 4096)])
def test_large_sizes_take_the_largest_admissible_length(mp, handed, monkeypatch, size, side):
    # Only the shape matters here: the transforms are stubbed.
    fft = mp.np.fft
    shapes = []

    class Stub:
        @staticmethod
        def fft2(x):
            shapes.append(x.shape)
            raise RuntimeError("stop")

        ifft2 = fft.ifft2

    class NumpyWithStub:
        def __getattr__(self, name):
            return Stub if name == "fft" else getattr(np, name)

    monkeypatch.setattr(mp, "np", NumpyWithStub())
    with pytest.raises(RuntimeError):
        mp.pc_rw2diid_phi((size, 12), 0.1)
    assert shapes == [(side, 18)]


def test_size_five_details(mp, handed):
    mp.pc_rw2diid_phi(5, 0.1)
    ev = handed[0]["eigenvalues"]
    assert ev.shape == (64,)
    assert int(np.argmax(ev)) == 36 and ev[36] == pytest.approx(18.73409964, abs=5e-9)
    nonnull = ev[1:]
    smallest = nonnull.min()
    assert smallest == pytest.approx(0.1004457294, abs=5e-11)
    np.testing.assert_array_equal(np.flatnonzero(np.isclose(ev, smallest, rtol=1e-12)), [1, 7, 8, 56])
    assert (1 / nonnull).sum() == pytest.approx(64.0, rel=1e-12)


def test_size_five_by_six_details(mp, handed):
    mp.pc_rw2diid_phi((5, 6), 0.1)
    ev = handed[0]["eigenvalues"].reshape(8, 9)
    assert ev.max() == pytest.approx(20.48719557, abs=5e-9)
    np.testing.assert_array_equal(np.argwhere(np.isclose(ev, ev.max(), rtol=1e-12)), [[4, 4], [4, 5]])


def test_what_is_handed_to_mixprior_phi(mp, handed):
    mp.pc_rw2diid_phi(5, 0.25, 0.75, 2, 1, [])
    (kwargs,) = handed
    assert list(kwargs) == ["eigenvalues", "marginal_variances", "return_as_table", "debug", "alpha", "u",
                            "lambda_", "rankdef"]
    assert {k: v for k, v in kwargs.items() if k != "eigenvalues"} == {
        "marginal_variances": 1.0, "return_as_table": True, "debug": False, "alpha": 0.25, "u": 0.75,
        "lambda_": 2.0, "rankdef": 1}
    assert type(kwargs["lambda_"]) is float and type(kwargs["rankdef"]) is int
    assert type(kwargs["marginal_variances"]) is float


def test_the_prior_comes_back_unchanged(mp):
    table = mp.pc_rw2diid_phi(6, 0.1, return_as_table=True)
    rows = closed_form(9, 9)
    direct = mp.mixprior_phi(eigenvalues=rows, marginal_variances=1.0, rankdef=1, alpha=0.1, return_as_table=True)
    np.testing.assert_allclose(table["logprior"], direct["logprior"], rtol=1e-6, atol=1e-6)
    prior = mp.pc_rw2diid_phi(6, 0.1)
    assert prior.__qualname__ == "mixprior_phi.<locals>.prior_phi"


@pytest.mark.parametrize("size, shown", [(0, "0"), (-3, "-3"), ((10, 0), "(10, 0)"), ((-1, 5), "(-1, 5)"),
                                         (0.5, "0.5"), ("0", "'0'")])
def test_sizes_that_are_not_positive_are_refused(mp, size, shown):
    with pytest.raises(ValueError) as info:
        mp.pc_rw2diid_phi(size, 0.1)
    assert str(info.value) == f"`size` must give positive grid lengths; got {shown}."


@pytest.mark.parametrize("size, error, message", [
    ("x", ValueError, "invalid literal for int() with base 10: 'x'"),
    (math.nan, ValueError, "cannot convert float NaN to integer"),
    (math.inf, OverflowError, "cannot convert float infinity to integer"),
    ((10,), IndexError, "index 1 is out of bounds for axis 0 with size 1"),
    (None, TypeError, None),
])
def test_size_errors_are_the_hosts_and_numpys(mp, size, error, message):
    with pytest.raises(error) as info:
        mp.pc_rw2diid_phi(size, 0.1)
    if message is not None:
        assert str(info.value) == message


@pytest.mark.parametrize("kwargs, error, message", [
    ({"lambda_": "3"}, TypeError, "Argument 'lambda_' has incorrect type (expected float, got str)"),
    ({"alpha": "0.1"}, TypeError, "must be real number, not str"),
    ({"u": None}, TypeError, "must be real number, not NoneType"),
    ({"lambda_": 10**400}, OverflowError, "int too large to convert to float"),
    # Checked by mixprior_phi, after the eigenvalues.
    ({"alpha": 1.5}, ValueError, "alpha in (0,1) and u in (0,1) are required."),
])
def test_argument_errors(mp, kwargs, error, message):
    kwargs = {"size": 5, "alpha": 0.1, **kwargs}
    with pytest.raises(error) as info:
        mp.pc_rw2diid_phi(**kwargs)
    assert str(info.value) == message


def test_size_array_is_left_unchanged(mp, handed):
    size = np.array([10, 12])
    mp.pc_rw2diid_phi(size, 0.1)
    np.testing.assert_array_equal(size, [10, 12])

"""mixprior_phi, second half: from the kept distance grid to the prior, as a
table or as the callable prior_phi, with scipy's spline or linear
interpolation."""
import inspect
import math

import pytest

np = pytest.importorskip("numpy")
try:
    import scipy.integrate
    from scipy.interpolate import UnivariateSpline
except ImportError:  # the cases that use it are marked needs("scipy")
    scipy = UnivariateSpline = None

EIGEN_THETA = np.linspace(-15, 12, 1000)
# A small structure on the eigenvalue path whose distances are all finite.
EIGEN = dict(eigenvalues=[3.2, 2.1, 1.4, 0.9, 0.5, 0.0], marginal_variances=1.6, rankdef=1)


def reference_table(theta, log_d, alpha, u, lambda_=None):
    """The prior on a 10000-point theta grid from the spline of log d, in plain
    numpy and scipy."""
    spl = UnivariateSpline(theta, log_d, s=0)
    grid = np.linspace(theta.min(), theta.max(), 10000)
    d = np.exp(spl(grid))
    if lambda_ is None:
        lambda_ = -math.log(1 - alpha) / float(np.exp(spl(math.log(u / (1 - u)))))
    lp = math.log(lambda_) - lambda_ * d + np.log(np.abs(d * spl.derivative(1)(grid)))
    return grid, lp - math.log(scipy.integrate.trapezoid(np.exp(lp), grid))


def reference_linear_table(theta, log_d, alpha, u, lambda_=None):
    """The same with piecewise-linear interpolation of log d (held at the
    ends) and a central difference of step 1e-4 for its slope."""
    grid = np.linspace(theta.min(), theta.max(), 10000)
    d = np.exp(np.interp(grid, theta, log_d))
    if lambda_ is None:
        lambda_ = -math.log(1 - alpha) / float(np.exp(np.interp(math.log(u / (1 - u)), theta, log_d)))
    slope = (np.interp(grid + 1e-4, theta, log_d) - np.interp(grid - 1e-4, theta, log_d)) / 2e-4
    lp = math.log(lambda_) - lambda_ * d + np.log(np.abs(d * slope))
    return grid, lp - math.log(scipy.integrate.trapezoid(np.exp(lp), grid))


def eigen_log_d():
    """The kept grid and log distances of EIGEN, from the closed form."""
    ev = np.array(EIGEN["eigenvalues"])
    phi = 1 / (1 + np.exp(-EIGEN_THETA[6:]))
    d2 = 6 * phi * 0.6 - np.log1p(-phi) - np.log1p(phi[:, None] * (1 / ev[:5] - 1)).sum(axis=1)
    return np.log(phi) - np.log1p(-phi), 0.5 * np.log(d2)


# ---------------------------------------------------------------- the table

@pytest.mark.needs("scipy")
def test_table_against_scipy(mp, graphs, splines):
    table = mp.mixprior_phi(graph=graphs.lattice(3, 4), alpha=0.02, u=0.3, return_as_table=True)
    assert list(table) == ["type", "theta", "logprior"] and table["type"] == "table"
    theta, log_d, _ = splines[0]
    grid, lp = reference_table(theta, log_d, 0.02, 0.3)
    assert table["theta"].shape == table["logprior"].shape == (10000,)
    assert (table["theta"][0], table["theta"][-1]) == (theta.min(), theta.max())
    np.testing.assert_allclose(table["theta"], grid, rtol=1e-15)
    np.testing.assert_allclose(table["logprior"], lp, rtol=1e-11, atol=1e-11)
    assert scipy.integrate.trapezoid(np.exp(table["logprior"]), table["theta"]) == pytest.approx(1.0, rel=1e-13)


@pytest.mark.needs("scipy")
def test_table_with_a_given_rate_against_scipy(mp, splines):
    table = mp.mixprior_phi(**EIGEN, alpha=5.0, u=-1.0, lambda_=0.7, return_as_table=True)
    theta, log_d, _ = splines[0]
    np.testing.assert_allclose(theta, eigen_log_d()[0], rtol=1e-15)
    np.testing.assert_allclose(log_d, eigen_log_d()[1], rtol=1e-9)
    np.testing.assert_allclose(table["logprior"], reference_table(theta, log_d, None, None, 0.7)[1], atol=1e-11)


@pytest.mark.needs("scipy")
def test_linear_interpolation_without_scipy(mp, monkeypatch):
    monkeypatch.setattr(mp, "HAVE_SCIPY", False)
    table = mp.mixprior_phi(**EIGEN, alpha=0.05, u=0.6, return_as_table=True)
    grid, lp = reference_linear_table(*eigen_log_d(), 0.05, 0.6)
    np.testing.assert_allclose(table["theta"], grid, rtol=1e-15)
    np.testing.assert_allclose(table["logprior"], lp, atol=1e-8)


def test_u_beyond_the_grid_takes_the_end_distance_on_the_linear_path(mp, monkeypatch):
    monkeypatch.setattr(mp, "HAVE_SCIPY", False)
    theta, log_d = eigen_log_d()
    derived = mp.mixprior_phi(**EIGEN, alpha=0.1, u=1e-9, return_as_table=True)
    given = mp.mixprior_phi(**EIGEN, alpha=0.1, lambda_=-math.log(0.9) / math.exp(log_d[0]), return_as_table=True)
    np.testing.assert_allclose(derived["logprior"], given["logprior"], rtol=1e-7)


@pytest.mark.needs("scipy")
def test_probability_alpha_below_u(mp, graphs, splines):
    # d grows with phi, so the exponential prior on d gives Prob(phi <= u) =
    # Prob(d <= d(u)), with 1 - exp(-lambda d(u)) = alpha, renormalised to the
    # distances the grid covers.
    prior = mp.mixprior_phi(graph=graphs.lattice(4, 4), alpha=0.1, u=0.5)
    theta, log_d, _ = splines[0]
    d_low, d_high = np.exp(log_d[[0, -1]])
    d_u = math.exp(UnivariateSpline(theta, log_d, s=0)(0.0))
    lam = -math.log(0.9) / d_u
    expected = (math.exp(-lam * d_low) - 0.9) / (math.exp(-lam * d_low) - math.exp(-lam * d_high))
    low, high = 1 / (1 + np.exp(-theta[[0, -1]]))
    below, _ = scipy.integrate.quad(lambda p: math.exp(prior(p)), low, 0.5, limit=200)
    total, _ = scipy.integrate.quad(lambda p: math.exp(prior(p)), low, high, limit=200)
    assert total == pytest.approx(1.0, abs=1e-4)
    assert below == pytest.approx(expected, abs=1e-4)


@pytest.mark.parametrize("alpha, u", [(0.0, 0.5), (1.0, 0.5), (0.1, 0.0), (0.1, 1.0), (math.nan, 0.5),
                                      (0.1, math.nan), (-0.5, 0.5), (0.1, 2.0)])
def test_alpha_and_u_must_lie_in_the_unit_interval(mp, alpha, u):
    with pytest.raises(ValueError) as info, np.errstate(all="ignore"):
        mp.mixprior_phi(**EIGEN, alpha=alpha, u=u)
    assert str(info.value) == "alpha in (0,1) and u in (0,1) are required."


@pytest.mark.parametrize("lambda_", [0.0, -1.0, math.nan, math.inf, -math.inf, False])
def test_a_given_rate_must_be_positive_and_finite(mp, lambda_):
    with pytest.raises(ValueError) as info:
        mp.mixprior_phi(**EIGEN, alpha=0.1, lambda_=lambda_)
    assert str(info.value) == f"`lambda_` must be a positive finite number; got {float(lambda_)!r}."


def test_a_derived_rate_must_be_positive_and_finite(mp):
    # 1 - 1e-300 is 1.0: the rate would be zero.
    with pytest.raises(ValueError) as info:
        mp.mixprior_phi(**EIGEN, alpha=1e-300)
    assert str(info.value) == "`lambda_` derived from alpha and u is -0.0, not a positive finite number."


@pytest.mark.parametrize("have_scipy, du", [pytest.param(True, "nan", marks=pytest.mark.needs("scipy")),
                                              (False, "0.0")])
def test_a_distance_at_u_that_is_zero_or_not_finite_is_refused(mp, monkeypatch, have_scipy, du):
    # All eigenvalues 1 and variance 1: d is 0 everywhere, log d minus
    # infinity; the spline makes NaN of it, the linear interpolation 0.
    monkeypatch.setattr(mp, "HAVE_SCIPY", have_scipy)
    with pytest.raises(ValueError) as info, np.errstate(divide="ignore", invalid="ignore"):
        mp.mixprior_phi(eigenvalues=np.ones(4), marginal_variances=1.0, rankdef=0, alpha=0.1, u=0.25)
    assert str(info.value) == (f"Cannot derive `lambda_` from alpha and u: the distance at u = 0.25 is {du}, "
                               "not a positive finite number.")


@pytest.mark.needs("scipy")
def test_a_large_rate_still_gives_a_normalised_table(mp, graphs):
    table = mp.mixprior_phi(graph=graphs.lattice(3, 3), alpha=0.1, lambda_=1e4, return_as_table=True)
    assert np.isfinite(table["logprior"]).all()
    assert scipy.integrate.trapezoid(np.exp(table["logprior"]), table["theta"]) == pytest.approx(1.0, rel=1e-12)


# ---------------------------------------------------------------- prior_phi

def test_prior_phi_matches_the_table(mp, graphs):
    kwargs = dict(graph=graphs.lattice(3, 4), alpha=0.05)
    prior = mp.mixprior_phi(**kwargs)
    table = mp.mixprior_phi(**kwargs, return_as_table=True)
    theta = table["theta"][::500]
    phi = 1 / (1 + np.exp(-theta))
    # log density of phi = log density of theta + log|dtheta/dphi|
    expected = table["logprior"][::500] - np.log(phi * (1 - phi))
    np.testing.assert_allclose(prior(phi), expected, rtol=1e-8, atol=1e-8)


def test_prior_phi_linear_variant_matches_the_table(mp, monkeypatch):
    monkeypatch.setattr(mp, "HAVE_SCIPY", False)
    prior = mp.mixprior_phi(**EIGEN, alpha=0.05)
    table = mp.mixprior_phi(**EIGEN, alpha=0.05, return_as_table=True)
    theta = np.concatenate([[table["theta"][0] - 3], table["theta"][::700], [table["theta"][-1] + 3]])
    phi = 1 / (1 + np.exp(-theta))
    expected = np.interp(theta, table["theta"], table["logprior"]) - np.log(phi * (1 - phi))
    np.testing.assert_allclose(prior(phi), expected, rtol=1e-9)


@pytest.mark.parametrize("have_scipy, scalar_type", [pytest.param(True, np.ndarray, marks=pytest.mark.needs("scipy")),
                                                      (False, np.float64)])
def test_prior_phi_result_kinds(mp, monkeypatch, have_scipy, scalar_type):
    monkeypatch.setattr(mp, "HAVE_SCIPY", have_scipy)
    prior = mp.mixprior_phi(**EIGEN, alpha=0.05)
    one = prior(0.5)
    assert type(one) is scalar_type and np.ndim(one) == 0
    many = prior([0.2, 0.5, 0.8])
    assert isinstance(many, np.ndarray) and many.shape == (3,)
    assert many[1] == one
    assert prior(np.full((2, 2), 0.3)).shape == (2, 2)
    assert np.isnan(prior(math.nan))
    # The variant is fixed when the prior is made.
    monkeypatch.setattr(mp, "HAVE_SCIPY", not have_scipy)
    assert type(prior(0.5)) is scalar_type


@pytest.mark.parametrize("phi", [0.0, 1.0, -0.1, 1.5, [0.5, 1.0], np.array([[0.2], [0.0]])])
def test_prior_phi_refuses_values_outside_the_unit_interval(mp, phi):
    prior = mp.mixprior_phi(**EIGEN, alpha=0.05)
    with pytest.raises(ValueError) as info:
        prior(phi)
    assert str(info.value) == "phi must be in (0,1)."


def test_prior_phi_attributes(mp):
    prior = mp.mixprior_phi(**EIGEN, alpha=0.05)
    assert (prior.__name__, prior.__qualname__, prior.__module__) == (
        "prior_phi", "mixprior_phi.<locals>.prior_phi", "quorval.mixprior")
    assert prior.__doc__ is None
    assert prior.__annotations__ == {"phi": "Union[float, np.ndarray]", "return": "Union[float, np.ndarray]"}
    assert str(inspect.signature(prior)) == "(phi: 'Union[float, np.ndarray]') -> 'Union[float, np.ndarray]'"
    assert prior(phi=0.5) == prior(0.5)


def test_each_prior_keeps_its_own_values(mp):
    first = mp.mixprior_phi(**EIGEN, alpha=0.05)
    before = first(0.3)
    second = mp.mixprior_phi(**EIGEN, alpha=0.5)
    assert first(0.3) == before and second(0.3) != before

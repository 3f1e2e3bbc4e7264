// mixprior_phi, second half: from the kept distance grid to the PC prior.
//
// log d is interpolated over theta = logit(phi) (a cubic interpolating
// spline with scipy, linear interpolation without); d gets an exponential
// prior with rate lambda (given, or from Prob(d <= d(u)) = alpha); the log
// density of theta on a 10000-point grid is normalised by the trapezoid rule
// and returned as a table, or as the callable prior_phi of phi.
//
// Everything here is vector work on at most 10000 values, done with numpy
// and scipy on the caller's thread.
#include "mixprior/mixprior.hpp"

#include <cmath>

namespace mixprior {
namespace {

using host::add;
using host::mul;
using host::P;
using host::sub;

// The parameter of prior_phi.
enum class PriorPhi { phi };

py::list one_item(py::object x) {
    py::list l;
    l.append(std::move(x));
    return l;
}

bool positive_finite(double x) { return x > 0.0 && std::isfinite(x); }

// The interpolated distance d(theta) and its derivative.
class Distance {
public:
    Distance(py::object np, bool spline, py::object theta, py::object d)
        : np_(std::move(np)), spline_(spline), theta_(std::move(theta)), d_(std::move(d)) {}

    void fit(const Call& c) {
        if (spline_) spl_ = host::invoke(c.global("UnivariateSpline"), theta_, host::invoke_method(np_, "log", d_),
                py::arg("s") = 0);
    }

    py::object operator()(py::handle tt, int deriv) const {
        if (spline_) {
            py::object value = host::invoke_method(np_, "exp", spl_(tt));
            if (deriv == 0) return value;
            return mul(value, host::invoke(host::invoke_method(spl_, "derivative", 1), tt));
        }
        py::object t = host::invoke_method(np_, "asarray", tt);
        py::object value = host::invoke_method(np_, "exp", interp(t));
        if (deriv == 0) return value;
        // Central difference of log d, step 1e-4.
        const double h = 1e-4;
        py::object slope = sub(interp(add(t, py::float_(h))), interp(sub(t, py::float_(h))));
        return host::truediv(mul(value, slope), py::float_(2 * h));
    }

private:
    py::object interp(py::handle tt) const { return host::invoke_method(np_, "interp", tt, theta_,
            host::invoke_method(np_, "log", d_)); }

    py::object np_;
    bool spline_;
    py::object theta_, d_, spl_;
};

// The rate of the exponential prior on d: given, or such that the prior puts
// probability alpha on distances up to d(u).
double rate(const Call& c, const Distance& dist, double alpha, double u, py::handle lambda_) {
    if (!lambda_.is_none()) {
        const double lam = host::as_double(lambda_);
        if (!positive_finite(lam)) {
            host::raise(PyExc_ValueError, host::format("`lambda_` must be a positive finite number; got {!r}.", lam));
        }
        return lam;
    }
    py::object np = c.global("np");
    py::object at_u = host::invoke(c.global("_logit"), host::invoke_method(np, "array", one_item(py::float_(u))));
    const double du = host::as_double(host::getitem(dist(at_u, 0), py::int_(0)));
    if (!(0.0 < alpha && alpha < 1.0 && 0.0 < u && u < 1.0)) {
        host::value_error("alpha in (0,1) and u in (0,1) are required.");
    }
    if (!positive_finite(du)) {
        host::raise(PyExc_ValueError,
                    host::format("Cannot derive `lambda_` from alpha and u: the distance at u = {!r} is {!r}, "
                                 "not a positive finite number.",
                                 u, du));
    }
    const double lam = -host::as_double(host::invoke_method(c.global("math"), "log", 1.0 - alpha)) / du;
    if (!positive_finite(lam)) {
        host::raise(PyExc_ValueError, host::format("`lambda_` derived from alpha and u is {!r}, not a positive finite "
                                                   "number.",
                                                   lam));
    }
    return lam;
}

// log of the trapezoid integral of exp(lp) over the grid, as the log-sum-exp
// of the weighted log densities (shifted by their maximum, so that large
// rates neither underflow to a zero integral nor overflow).
py::object log_normaliser(const Call& c, py::handle np, py::handle lp, py::handle wt) {
    py::object log = host::attr(c.global("math"), "log");
    py::object top = host::invoke_method(lp, "max");
    if (std::isfinite(host::as_double(top))) {
        py::object total = host::invoke_method(host::invoke_method(np, "exp", sub(lp, top)), "dot", wt);
        return add(top, log(total));
    }
    // No finite maximum: the plain sum tells what the densities are.
    return log(host::invoke_method(host::invoke_method(np, "exp", lp), "dot", wt));
}

// ------------------------------------------------------------ prior_phi

py::object phi_checked(py::handle np, py::handle given) {
    py::object phi = host::invoke_method(np, "asarray", given, py::arg("dtype") = host::float_type());
    py::int_ zero(0), one(1);
    py::object low = host::compare(phi, zero, Py_LE);
    py::object high = host::compare(phi, one, Py_GE);
    if (host::truthy(host::invoke_method(np, "any", host::bit_or(low, high)))) {
        host::value_error("phi must be in (0,1).");
    }
    return phi;
}

// log|dtheta/dphi| = th + 2 log1p(exp(-th)).
py::object change_of_variables(py::handle np, py::handle th) {
    py::object e = host::invoke_method(np, "exp", host::neg(th));
    return add(th, mul(py::float_(2.0), host::invoke_method(np, "log1p", e)));
}

py::object prior_phi_spline(Call& c) {
    py::object np = c.global("np");
    py::object phi = phi_checked(np, c.arg(PriorPhi::phi));
    py::object th = host::invoke(c.global("_logit"), phi);
    py::object cov = change_of_variables(np, th);
    return host::invoke_method(np, "asarray", add(host::invoke(c.closure(), th), cov));
}

py::object prior_phi_linear(Call& c) {
    py::object np = c.global("np");
    py::object phi = phi_checked(np, c.arg(PriorPhi::phi));
    py::object th = host::invoke(c.global("_logit"), phi);
    py::object cov = change_of_variables(np, th);
    py::tuple grid = py::reinterpret_borrow<py::tuple>(c.closure());
    py::object lp = host::invoke_method(np, "interp", th, grid[0], grid[1]);
    return add(lp, cov);
}

// The two forms of prior_phi, declared at load (declare_prior_closures);
// function objects refer to them for as long as the process lives.
const host::Spec* g_prior_spline = nullptr;
const host::Spec* g_prior_linear = nullptr;

}  // namespace

void declare_prior_closures() {
    if (g_prior_spline) return;
    auto declare = [](host::Impl impl) {
        return host::Fn("prior_phi")
            .qualname("mixprior_phi.<locals>.prior_phi")
            .params({P(PriorPhi::phi, "phi").ann("Union[float, np.ndarray]")})
            .returns("Union[float, np.ndarray]")
            .impl(std::move(impl))
            .leak();
    };
    g_prior_linear = declare(prior_phi_linear);
    g_prior_spline = declare(prior_phi_spline);
}

py::object build_prior(const Call& c, const Grid& grid, double alpha, double u, py::handle lambda_,
                       bool return_as_table) {
    py::object np = c.global("np");
    py::object theta = host::invoke(c.global("_logit"), grid.phi);
    Distance dist(np, host::truthy(c.global("HAVE_SCIPY")), theta, grid.d);
    dist.fit(c);

    py::object theta_grid = host::invoke_method(np, "linspace", host::invoke_method(theta, "min"),
            host::invoke_method(theta, "max"), 10000);
    py::object d_grid = dist(theta_grid, 0);
    const double lam = rate(c, dist, alpha, u, lambda_);

    // log lambda - lambda d(theta) + log|d'(theta)|
    py::object log_jac = host::invoke_method(np, "log", host::invoke_method(np, "abs", dist(theta_grid, 1)));
    py::float_ lam_obj(lam);
    py::object lp = add(sub(host::invoke_method(np, "log", lam_obj), mul(lam_obj, d_grid)), log_jac);

    // Trapezoid weights: half the spacing at the ends, the mean of the two
    // neighbouring spacings inside.
    py::object step = host::invoke_method(np, "diff", theta_grid);
    py::object zero = one_item(py::int_(0));
    py::object wt = mul(py::float_(0.5), add(host::invoke_method(np, "concatenate", py::make_tuple(zero, step)),
                                             host::invoke_method(np, "concatenate", py::make_tuple(step, zero))));
    py::object logZ = log_normaliser(c, np, lp, wt);
    lp = host::isub(lp, logZ);

    if (return_as_table) {
        py::dict table;
        table["type"] = "table";
        table["theta"] = theta_grid;
        table["logprior"] = lp;
        return std::move(table);
    }
    if (host::truthy(c.global("HAVE_SCIPY"))) {
        py::object spl_lp = host::invoke(c.global("UnivariateSpline"), theta_grid, lp, py::arg("s") = 0);
        return host::make_function(g_prior_spline, c.globals(), spl_lp);
    }
    return host::make_function(g_prior_linear, c.globals(), py::make_tuple(theta_grid, lp));
}

}  // namespace mixprior

// scale: admitted for seven families in two groups. gaussian, logistic, t and
// nbinomial need strictly positive values; xbinomial, gamma and beta accept
// zero as well, and xbinomial bounds the values by 1 (within 1e-12). No value
// may be infinite or NaN.
#include "values.hpp"

namespace safety {
namespace values {
namespace {

// The double nearest to 1 + 1e-12: a value equal to it still passes.
constexpr double kXbinomialBound = 1.000000000001;

py::object scale_usage(Call& c) {
    py::handle kwargs = c.arg(FamilyCheck::kwargs);
    py::list families = requested_families(c);
    const bool has_gaussian = host::contains(families, "gaussian");
    const bool has_xbinomial = host::contains(families, "xbinomial");
    const bool has_gamma = host::contains(families, "gamma");
    const bool has_beta = host::contains(families, "beta");
    const bool has_logistic = host::contains(families, "logistic");
    const bool has_t = host::contains(families, "t");
    const bool has_nbinomial = host::contains(families, "nbinomial");

    py::object scale = dict_entry(kwargs, "scale");
    if (!(has_gaussian || has_xbinomial || has_gamma || has_beta || has_logistic || has_t || has_nbinomial)) {
        if (!scale.is_none()) {
            refuse(c, "'scale' is only permitted for gaussian, nbinomial, xbinomial, gamma, "
                            "beta, logistic, or t likelihoods.");
        }
        return py::none();
    }
    if (scale.is_none()) return py::none();

    // The module's `math` is found before the values are read (finding it
    // may run code of the caller's, an import hook, that could move cells
    // read where they lie); a failure is raised where it always was, once
    // there are values to judge.
    std::optional<MathTests> tests;
    std::optional<py::object> math_failed = host::catch_exception([&] { tests.emplace(c); });
    Floats values = read_floats(c, "_normalize_positive_sequence", py::str("scale"), scale);
    if (values.size() == 0) return py::none();
    if (math_failed) raise_again(*math_failed);
    const MathTests& m = *tests;

    // Every rule judged in one pass over the values: natively in one read of
    // the cells; with a replaced `math`, which runs code for every value, on
    // values of the gate's own, copied out of the cells first.
    const bool positive = has_gaussian || has_logistic || has_t || has_nbinomial;
    struct Found {
        std::vector<double> bad, too_large;
    };
    auto judge = [&](const double* d, Py_ssize_t n) {
        Found f;
        if (positive) {
            // NaN fails the comparison; an infinite scale is refused too.
            f.bad = offenders(
                m, d, n, [](double v, Py_ssize_t) { return !(v > 0.0) | is_inf(v); },
                [&m](double v) { return !(v > 0.0) || m.isnan(v) || m.isinf(v); });
            return f;
        }
        f.bad = offenders(
            m, d, n, [](double v, Py_ssize_t) { return (v < 0.0) | is_nan(v) | is_inf(v); },
            [&m](double v) { return v < 0.0 || m.isnan(v) || m.isinf(v); });
        if (f.bad.empty() && has_xbinomial) {
            f.too_large = first_five(d, n, [](double v, Py_ssize_t) { return v > kXbinomialBound; });
        }
        return f;
    };
    Found found;
    if (m.native()) {
        found = values.read(judge);
    } else {
        const std::vector<double> own = values.values();
        found = judge(own.data(), static_cast<Py_ssize_t>(own.size()));
    }

    if (positive) {
        if (!found.bad.empty()) {
            refuse(c, host::concat({py::str("all entries in 'scale' must be strictly positive for "
                                            "gaussian/logistic/t/nbinomial; found invalid values "),
                                    list_text(found.bad), py::str(".")}));
        }
        return py::none();
    }
    if (!found.bad.empty()) {
        refuse(c, host::concat({py::str("'scale' must be non-negative for xbinomial/gamma/beta; found invalid values "),
                                list_text(found.bad), py::str(".")}));
    }
    if (!found.too_large.empty()) {
        refuse(c, host::concat({py::str("'scale' entries for xbinomial must be <= 1; found values above 1: "),
                                list_text(found.too_large), py::str(".")}));
    }
    return py::none();
}

}  // namespace

void define_scale(py::module_& m) { host::define(m, family_check("enforce_scale_usage", scale_usage)); }

}  // namespace values
}  // namespace safety

// Support checks of the finite-response, positive-response and count
// families. They share one shape: the family trigger, the response located
// and flattened, numpy's float conversion followed by one native pass over
// the float64 buffer that finds the first five offending values, and, when
// numpy is missing or cannot convert the response, the same rule item by
// item over the host's float() of each value.
#include "response.hpp"

#include <cmath>

namespace safety {
namespace response {
namespace {

enum class Rule { Finite, Positive, Count };

struct Family {
    const char* check;              // function name
    const char* doc;
    std::vector<const char*> names; // trigger name, or the family set
    bool by_set;                    // set membership (hashing) instead of list membership
    Rule rule;
    const char* numeric_prefix;
    const char* element_prefix;
    const char* unreadable;
    bool numpy_listing = false;     // numpy's array text on the numeric path
    bool ntrials_bound = false;     // values bounded by Ntrials on the numeric path
};

// Count values must sit within this distance of an integer.
constexpr double kIntegerTolerance = 1e-10;

// The first five values that break the family's rule, or exceed their
// bound where `exceeds` says so. Each rule is a branch-free expression so
// that the screening pass vectorises.
template <class Exceeds>
std::vector<double> offenders(Rule rule, const double* d, Py_ssize_t n, Exceeds exceeds) {
    switch (rule) {
        case Rule::Finite:
            return first_five(d, n, [&](double v, Py_ssize_t i) { return is_inf(v) | static_cast<bool>(exceeds(v, i)); });
        case Rule::Positive:
            return first_five(d, n, [&](double v, Py_ssize_t i) {
                return (!is_nan(v)) & (is_inf(v) | (v <= 0.0) | static_cast<bool>(exceeds(v, i)));
            });
        case Rule::Count:
            return first_five(d, n, [&](double v, Py_ssize_t i) {
                return (!is_nan(v)) &
                       (is_inf(v) | (v < 0.0) | off_integer(v, kIntegerTolerance) | static_cast<bool>(exceeds(v, i)));
            });
    }
    return {};
}

std::vector<double> offenders(Rule rule, const double* d, Py_ssize_t n) {
    return offenders(rule, d, n, [](double, Py_ssize_t) { return false; });
}

// The element path's rule over host floats: natively while the module's
// `math` is the host's own, else through the replacement, every value judged
// before the first five are kept.
std::vector<double> element_offenders(const Call& c, Rule rule, const std::vector<double>& values) {
    if (values.empty()) return {};
    const MathTests m(c);
    if (m.native()) return offenders(rule, values.data(), static_cast<Py_ssize_t>(values.size()));
    std::vector<double> bad;
    for (double v : values) {
        bool hit = false;
        switch (rule) {
            case Rule::Finite:
                hit = m.isinf(v);
                break;
            case Rule::Positive:
                hit = !m.isnan(v) && (m.isinf(v) || v <= 0.0);
                break;
            case Rule::Count:
                hit = !m.isnan(v) && (m.isinf(v) || v < 0.0 || off_integer_host(v, kIntegerTolerance));
                break;
        }
        if (hit && bad.size() < 5) bad.push_back(v);
    }
    return bad;
}

bool requested(const Family& f, py::handle normalized) {
    if (!f.by_set) return is_requested(normalized, f.names[0]);
    return any_member(normalized, f.names);
}

// What the numeric path found: nothing to report, or the listing to report.
struct NumericResult {
    bool report = false;
    py::object listing;
};

NumericResult numeric_path(const Family& f, py::handle response, py::handle ntrials, bool& fall_back) {
    NumericResult out;
    py::object np = host::import("numpy");
    F64 arr = as_f64(np, response);
    const double* d = arr.data;
    const Py_ssize_t n = arr.size;

    if (f.rule != Rule::Finite) {
        // Missing values set aside; nothing left means nothing to judge.
        Py_ssize_t first_valid = 0;
        while (first_valid < n && std::isnan(d[first_valid])) ++first_valid;
        if (first_valid == n) return out;
    }

    std::vector<double> bad;
    if (f.ntrials_bound && !ntrials.is_none()) {
        F64 bound = as_f64(np, ntrials);
        if (bound.size == 1) {
            const double b = bound.data[0];
            bad = offenders(f.rule, d, n, [b](double v, Py_ssize_t) { return v > b; });
        } else if (bound.size == n) {
            // Bounds pair with the response by position, missing values included.
            const double* b = bound.data;
            bad = offenders(f.rule, d, n, [b](double v, Py_ssize_t i) { return v > b[i]; });
        } else {
            // numpy's boolean selection refuses a mask of another length.
            fall_back = true;
            return out;
        }
    } else {
        bad = offenders(f.rule, d, n);
    }
    if (bad.empty()) return out;
    out.report = true;
    out.listing = f.numpy_listing ? py::object(numpy_text(np, bad)) : py::object(list_text(bad));
    return out;
}

py::object run_check(const Family& f, Call& c) {
    py::handle kwargs = c.arg(0);
    py::list normalized = requested_families(c, kwargs, c.arg(1));
    if (!requested(f, normalized)) return py::none();

    py::object response = c.global("_extract_response_array")(kwargs);
    if (response.is_none()) return py::none();
    py::object ntrials = f.ntrials_bound ? dict_entry(kwargs, "Ntrials") : py::object(py::none());

    // Numeric path; a failure of numpy (missing, or unable to convert) is
    // dropped and the element path decides.
    NumericResult result;
    bool fall_back = false;
    auto dropped = host::catch_exception([&] { result = numeric_path(f, response, ntrials, fall_back); });
    if (!dropped && !fall_back) {
        if (result.report) raise_safety(c, host::concat({py::str(f.numeric_prefix), result.listing}));
        return py::none();
    }
    dropped.reset();

    std::vector<double> values;
    if (auto exc = element_floats(response, values)) raise_safety_from(c, f.unreadable, *exc);
    std::vector<double> bad = element_offenders(c, f.rule, values);
    if (!bad.empty()) raise_safety(c, host::concat({py::str(f.element_prefix), list_text(bad)}));
    return py::none();
}

Family finite(const char* check, const char* trigger, const char* label) {
    std::string prefix = std::string("quorval safety check: ") + label +
                         " likelihood requires finite response values (no Inf); found invalid entries (showing up to 5): ";
    std::string unreadable = std::string("quorval safety check: could not interpret response values for ") + label + " likelihood.";
    std::string doc = std::string("Validate that ") + label + " response values have no Inf (NaN allowed as missing data).";
    // The texts live as long as the process, as the function specs do.
    auto keep = [](std::string s) { return (new std::string(std::move(s)))->c_str(); };
    const char* p = keep(prefix);
    return Family{check, keep(doc), {trigger}, false, Rule::Finite, p, p, keep(unreadable)};
}

Family positive(const char* check, const char* name) {
    std::string prefix = std::string("quorval safety check: ") + name +
                         " likelihood requires strictly positive response values; found invalid entries (showing up to 5): ";
    std::string unreadable = std::string("quorval safety check: could not interpret response values for ") + name + " likelihood.";
    std::string doc = std::string("Validate that ") + name + " response values are strictly positive (NaN allowed as missing data).";
    auto keep = [](std::string s) { return (new std::string(std::move(s)))->c_str(); };
    const char* p = keep(prefix);
    return Family{check, keep(doc), {name}, false, Rule::Positive, p, p, keep(unreadable)};
}

const std::vector<Family>& families() {
    static const std::vector<Family> all = [] {
        std::vector<Family> v;
        v.push_back(finite("enforce_gaussian_support", "gaussian", "gaussian"));
        v.push_back(finite("enforce_t_support", "t", "student-t"));
        v.push_back(finite("enforce_logistic_support", "logistic", "logistic"));
        v.push_back(finite("enforce_sn_support", "sn", "skew-normal"));

        Family gamma = positive("enforce_gamma_support", "gamma");
        gamma.numpy_listing = true;
        v.push_back(gamma);
        v.push_back(positive("enforce_exponential_support", "exponential"));
        v.push_back(positive("enforce_lognormal_support", "lognormal"));
        v.push_back(positive("enforce_weibull_support", "weibull"));
        v.push_back(positive("enforce_loglogistic_support", "loglogistic"));

        v.push_back(Family{
            "enforce_poisson_support",
            "Validate that Poisson response values are non-negative integers (NaN allowed as missing data).",
            {"poisson"}, false, Rule::Count,
            "quorval safety check: poisson likelihood requires non-negative integer response values; found invalid entries (showing up to 5): ",
            "quorval safety check: poisson likelihood requires non-negative integer response values; found invalid entries (showing up to 5): ",
            "quorval safety check: could not interpret response values for poisson likelihood."});
        v.push_back(Family{
            "enforce_nbinomial_support",
            "Validate that negative binomial response values are non-negative integers (NaN allowed as missing data).",
            {"nbinomial", "nbinomial2"}, true, Rule::Count,
            "quorval safety check: nbinomial likelihood requires non-negative integer response values; found invalid entries (showing up to 5): ",
            "quorval safety check: nbinomial likelihood requires non-negative integer response values; found invalid entries (showing up to 5): ",
            "quorval safety check: could not interpret response values for nbinomial likelihood."});
        Family binomial{
            "enforce_binomial_support",
            "Validate that binomial response values are in valid range [0, Ntrials] (NaN allowed as missing data).",
            {"binomial", "xbinomial", "betabinomial"}, true, Rule::Count,
            "quorval safety check: binomial likelihood requires non-negative integer response values not exceeding Ntrials; found invalid entries (showing up to 5): ",
            "quorval safety check: binomial likelihood requires non-negative integer response values; found invalid entries (showing up to 5): ",
            "quorval safety check: could not interpret response values for binomial likelihood."};
        binomial.ntrials_bound = true;
        v.push_back(binomial);
        return v;
    }();
    return all;
}

}  // namespace

void define_support(py::module_& m) {
    for (const Family& f : families()) {
        const Family* fp = &f;
        host::Spec s = family_check(f.check, [fp](Call& c) { return run_check(*fp, c); });
        s.doc = f.doc;
        host::define(m, std::move(s));
    }
}

}  // namespace response
}  // namespace safety

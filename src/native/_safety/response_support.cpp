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

// One support check. Its texts follow from the rule, the family's name in
// messages and in the docstring, and whether Ntrials bounds the response.
struct Family {
    const char* check;              // function name
    std::vector<const char*> names; // the trigger name, or the family set
    Rule rule;
    const char* label;              // the family as messages name it
    const char* subject;            // the family as the docstring names it
    bool numpy_listing = false;     // numpy's array text on the numeric path
    bool ntrials_bound = false;     // values bounded by Ntrials on the numeric path
};

// A check's texts, made from its row when the module loads.
struct Texts {
    std::string doc;
    std::string numeric_prefix;
    std::string element_prefix;
    std::string unreadable;
};

// Count values must sit within this distance of an integer.
constexpr double kIntegerTolerance = 1e-10;

// Whether the value v, at position i, breaks rule R, or exceeds its bound
// where `exceeds` says so. Each rule is a branch-free expression so that
// the screening pass vectorises.
template <Rule R, class Exceeds>
inline bool breaks(double v, Py_ssize_t i, Exceeds& exceeds) {
    switch (R) {
        case Rule::Finite:
            return is_inf(v) | static_cast<bool>(exceeds(v, i));
        case Rule::Positive:
            return (!is_nan(v)) & (is_inf(v) | (v <= 0.0) | static_cast<bool>(exceeds(v, i)));
        case Rule::Count:
            return (!is_nan(v)) &
                   (is_inf(v) | (v < 0.0) | off_integer(v, kIntegerTolerance) | static_cast<bool>(exceeds(v, i)));
    }
    return false;
}

// The first five values that break the family's rule, or exceed their
// bound where `exceeds` says so.
template <class Exceeds>
std::vector<double> offenders(Rule rule, const double* d, Py_ssize_t n, Exceeds exceeds) {
    switch (rule) {
        case Rule::Finite:
            return first_five(d, n, [&](double v, Py_ssize_t i) { return breaks<Rule::Finite>(v, i, exceeds); });
        case Rule::Positive:
            return first_five(d, n, [&](double v, Py_ssize_t i) { return breaks<Rule::Positive>(v, i, exceeds); });
        case Rule::Count:
            return first_five(d, n, [&](double v, Py_ssize_t i) { return breaks<Rule::Count>(v, i, exceeds); });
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
    const double* d = values.data();
    const Py_ssize_t n = static_cast<Py_ssize_t>(values.size());
    if (m.native()) return offenders(rule, d, n);
    return first_five_judged(d, n, [&](double v) {
        switch (rule) {
            case Rule::Finite:
                return m.isinf(v);
            case Rule::Positive:
                return !m.isnan(v) && (m.isinf(v) || v <= 0.0);
            case Rule::Count:
                return !m.isnan(v) && (m.isinf(v) || v < 0.0 || off_integer_host(v, kIntegerTolerance));
        }
        return false;
    });
}

// One name is looked for in the list; a family set is asked of every
// requested name (set membership, so with hashing).
bool requested(const Family& f, py::handle normalized) {
    if (f.names.size() == 1) return host::contains(normalized, f.names[0]);
    return any_member(normalized, f.names);
}

// What the numeric path found: nothing to report, or the listing to report.
struct NumericResult {
    bool report = false;
    py::object listing;
};

// Whether any of the n values d is no NaN: numpy's road judges nothing,
// and converts no Ntrials, when every value is missing.
bool any_valid(const double* d, Py_ssize_t n) {
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!std::isnan(d[i])) return true;
    }
    return false;
}

// The offenders among the n values d, as the rule reads numpy's array of
// them, bounded by Ntrials where `bound` is given (its cells read only
// where they still lie), `fall_back` set where numpy's selection would
// refuse bounds of another length.
std::vector<double> cells_offenders(const Family& f, const double* d, Py_ssize_t n, const F64* bound,
                                    bool& fall_back) {
    if (!bound) return offenders(f.rule, d, n);
    if (bound->size() != 1 && bound->size() != n) {
        // numpy's boolean selection refuses a mask of another length.
        fall_back = true;
        return std::vector<double>();
    }
    return bound->read([&](const double* b, Py_ssize_t m) {
        if (m == 1) {
            const double limit = b[0];
            return offenders(f.rule, d, n, [limit](double v, Py_ssize_t) { return v > limit; });
        }
        // Bounds pair with the response by position, missing values included.
        return offenders(f.rule, d, n, [b](double v, Py_ssize_t i) { return v > b[i]; });
    });
}

// `read` holds the response's values when they were read from a list;
// otherwise numpy converts `response`.
NumericResult numeric_path(const Family& f, Response& read, py::handle ntrials, bool& fall_back) {
    NumericResult out;
    py::object np = host::import("numpy");
    // The response first, then Ntrials, as numpy's road converts them (each
    // conversion may run code of the caller's that changes the other: the
    // response's items' __float__, Ntrials' __array__). Either's cells are
    // read only where they still lie, else the numeric road ends.
    const bool bounded = f.ntrials_bound && !ntrials.is_none();
    F64 converted;
    if (!read.native) {
        read.ready();
        converted = as_f64(np, read.object);
    }
    const F64& arr = read.native ? read.cells : converted;
    // Missing values set aside; nothing left means nothing to judge (and
    // numpy's road converts no Ntrials then).
    if (f.rule != Rule::Finite && !arr.read(any_valid)) return out;
    F64 bound;
    if (bounded) bound = as_f64(np, ntrials);
    std::vector<double> bad = arr.read([&](const double* d, Py_ssize_t n) {
        return cells_offenders(f, d, n, bounded ? &bound : nullptr, fall_back);
    });
    if (fall_back || bad.empty()) return out;
    out.report = true;
    out.listing = f.numpy_listing ? py::object(numpy_text(np, bad)) : py::object(list_text(bad));
    return out;
}

py::object run_check(const Family& f, const Texts& t, Call& c) {
    py::handle kwargs = c.arg(FamilyCheck::kwargs);
    py::list normalized = requested_families(c);
    if (!requested(f, normalized)) return py::none();

    Response response = extract_response(c, kwargs);
    if (response.absent()) return py::none();
    py::object ntrials = f.ntrials_bound ? dict_entry(kwargs, "Ntrials") : py::object(py::none());

    // Numeric path; a failure of numpy (missing, or unable to convert) is
    // dropped and the element path decides.
    NumericResult result;
    bool fall_back = false;
    auto dropped = host::catch_exception([&] { result = numeric_path(f, response, ntrials, fall_back); });
    if (!dropped && !fall_back) {
        if (result.report) refuse(c, host::concat({py::str(t.numeric_prefix), result.listing}));
        return py::none();
    }
    // Cells that moved under the conversion: what numpy would have read is
    // gone, and no road reads it again.
    if (dropped && Held::moved_error(*dropped)) refuse_from(c, t.unreadable, *dropped);
    dropped.reset();

    std::vector<double> values;
    if (response.native) {
        // float() of each cell of numpy's array of the list: the values read
        // (the list itself may have changed since, through Ntrials).
        values = response.cells.values();
    } else {
        response.ready();  // not built yet when numpy is missing
        if (auto exc = element_floats(response.object, values)) refuse_from(c, t.unreadable, *exc);
    }
    std::vector<double> bad = element_offenders(c, f.rule, values);
    if (!bad.empty()) refuse(c, host::concat({py::str(t.element_prefix), list_text(bad)}));
    return py::none();
}

// What each rule asks of the values, in the refusal and in the docstring,
// in the order of Rule.
struct RuleText {
    const char* requirement;
    const char* property;
};
constexpr RuleText kRuleTexts[] = {
    {"finite response values (no Inf)", "have no Inf"},
    {"strictly positive response values", "are strictly positive"},
    {"non-negative integer response values", "are non-negative integers"},
};

Texts texts_of(const Family& f) {
    const RuleText& rule = kRuleTexts[static_cast<int>(f.rule)];
    const std::string head = std::string(f.label) + " likelihood requires " + rule.requirement;
    const char* tail = "; found invalid entries (showing up to 5): ";
    Texts t;
    t.doc = std::string("Validate that ") + f.subject + " response values " +
            (f.ntrials_bound ? "are in valid range [0, Ntrials]" : rule.property) +
            " (NaN allowed as missing data).";
    t.element_prefix = head + tail;
    t.numeric_prefix = f.ntrials_bound ? head + " not exceeding Ntrials" + tail : t.element_prefix;
    t.unreadable = "could not interpret response values for " + std::string(f.label) + " likelihood.";
    return t;
}

const Family kFamilies[] = {
    {"enforce_gaussian_support", {"gaussian"}, Rule::Finite, "gaussian", "gaussian"},
    {"enforce_t_support", {"t"}, Rule::Finite, "student-t", "student-t"},
    {"enforce_logistic_support", {"logistic"}, Rule::Finite, "logistic", "logistic"},
    {"enforce_sn_support", {"sn"}, Rule::Finite, "skew-normal", "skew-normal"},
    {"enforce_gamma_support", {"gamma"}, Rule::Positive, "gamma", "gamma", /*numpy_listing=*/true},
    {"enforce_exponential_support", {"exponential"}, Rule::Positive, "exponential", "exponential"},
    {"enforce_lognormal_support", {"lognormal"}, Rule::Positive, "lognormal", "lognormal"},
    {"enforce_weibull_support", {"weibull"}, Rule::Positive, "weibull", "weibull"},
    {"enforce_loglogistic_support", {"loglogistic"}, Rule::Positive, "loglogistic", "loglogistic"},
    {"enforce_poisson_support", {"poisson"}, Rule::Count, "poisson", "Poisson"},
    {"enforce_nbinomial_support", {"nbinomial", "nbinomial2"}, Rule::Count, "nbinomial", "negative binomial"},
    {"enforce_binomial_support", {"binomial", "xbinomial", "betabinomial"}, Rule::Count, "binomial", "binomial",
     /*numpy_listing=*/false, /*ntrials_bound=*/true},
};

}  // namespace

void define_support(py::module_& m) {
    for (const Family& f : kFamilies) {
        const Family* fp = &f;
        Texts t = texts_of(f);
        host::define(m, family_check(f.check, [fp, t](Call& c) { return run_check(*fp, t, c); }).doc(t.doc));
    }
}

}  // namespace response
}  // namespace safety

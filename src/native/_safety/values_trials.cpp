// Ntrials: admitted for the families that count trials. Given, it must be
// non-empty, positive, integral and finite, one value per observation when
// the count can be told; missing, the response may hold only 0 and 1 (any
// other finite value means aggregated data, which needs the trial counts).
#include "response.hpp"
#include "values.hpp"

#include <cmath>

namespace safety {
namespace values {
namespace {

constexpr const char* kTrialFamilies[] = {"binomial", "xbinomial", "betabinomial", "nbinomial2"};

// A finite value other than 0 and 1 (NaN marks a missing value; infinities
// are not judged here either).
inline bool beyond_binary(double v) { return is_finite(v) & (v != 0.0) & (v != 1.0); }

// Without Ntrials: numpy's float view of the response first; when numpy is
// missing or cannot convert it, float() of each of its items.
void response_rule(Call& c, py::handle kwargs) {
    response::Response read = response::extract_response(c, kwargs);
    if (read.absent()) {
        refuse(c, "provide 'Ntrials' for aggregated binomial responses (currently missing).");
    }
    auto beyond = [](double v, Py_ssize_t) { return beyond_binary(v); };
    std::vector<double> other = read.native
        ? read.cells.read([&](const double* d, Py_ssize_t n) { return first_five(d, n, beyond); })
        : value_offenders(
              c, [&read]() -> const Held& { read.ready(); return read.object; },
              "could not interpret response when validating missing 'Ntrials'.",
              beyond, [](const MathTests& m, double v) { return m.isfinite(v) && v != 0.0 && v != 1.0; },
              SubclassItems::iterated);  // the rule iterates the response values
    if (!other.empty()) {
        refuse(c, "aggregated binomial data requires 'Ntrials'; response contains values other than 0/1.");
    }
}

void value_rules(Call& c, py::handle kwargs, py::handle ntrials) {
    // These rules have always needed numpy; without it the call fails after
    // the empty test with the host's ImportError. The import runs before the
    // values are read, though, so that no code runs between reading the
    // cells and judging them.
    std::optional<py::object> numpy_missing = import_numpy_first();
    Floats values = read_floats(c, "_as_float_list", py::str("Ntrials"), ntrials);
    const Py_ssize_t n = values.size();
    if (n == 0) refuse(c, "'Ntrials' may not be empty for binomial models.");
    if (numpy_missing) raise_again(*numpy_missing);

    // Both rules judged in one read of the values; refused in their order.
    std::vector<double> not_positive, not_integer;
    values.read([&](const double* d, Py_ssize_t) {
        not_positive = first_five(d, n, [](double v, Py_ssize_t) { return v <= 0.0; });
        // Fractions and NaN differ from their floor; an infinite count of
        // trials is no count either.
        if (not_positive.empty()) {
            not_integer = first_five(d, n, [](double v, Py_ssize_t) { return (v != std::floor(v)) | is_inf(v); });
        }
    });
    if (!not_positive.empty()) {
        refuse(c, host::format("'Ntrials' must be positive; found invalid values: {}.", list_text(not_positive)));
    }
    if (!not_integer.empty()) {
        refuse(c, host::format("'Ntrials' must be integers; found non-integer values: {}.", list_text(not_integer)));
    }

    check_length(c, kwargs, n, "'Ntrials' length ({}) must match number of observations ({}).");
}

py::object binomial_trials(Call& c) {
    py::handle kwargs = c.arg(FamilyCheck::kwargs);
    py::list families = requested_families(c);
    const bool trials = any_named(families, kTrialFamilies);
    py::object ntrials = dict_entry(kwargs, "Ntrials");
    if (!trials) {
        if (!ntrials.is_none()) {
            refuse(c, "'Ntrials' is only permitted for binomial/xbinomial/betabinomial/nbinomial2 likelihoods.");
        }
        return py::none();
    }
    if (ntrials.is_none()) {
        response_rule(c, kwargs);
    } else {
        value_rules(c, kwargs, ntrials);
    }
    return py::none();
}

}  // namespace

void define_trials(py::module_& m) { host::define(m, family_check("enforce_binomial_trials", binomial_trials)); }

}  // namespace values
}  // namespace safety

// The exposure E: admitted for poisson and nbinomial only, then non-empty,
// strictly positive and finite, one value per observation when the count of
// observations can be told.
#include "values.hpp"

namespace safety {
namespace values {
namespace {

struct Exposure {
    const char* check;
    const char* family;
    const char* doc;  // nullptr: None
    const char* empty;
    const char* invalid;  // one placeholder: the listing
    const char* length;   // two placeholders: the number of values, the count
};

const Exposure kPoisson{
    "enforce_poisson_exposure",
    "poisson",
    nullptr,
    "'E' (exposure) may not be empty.",
    "'E' (exposure) must be strictly positive; found invalid values: {}.",
    "'E' length ({}) must match number of observations ({}).",
};

const Exposure kNbinomial{
    "enforce_nbinomial_exposure",
    "nbinomial",
    "Validate exposure (E) for nbinomial likelihood: must be strictly positive.",
    "'E' (exposure) may not be empty for nbinomial.",
    "'E' (exposure) must be strictly positive for nbinomial; found invalid values: {}.",
    "'E' length ({}) must match number of observations ({}) for nbinomial.",
};

py::object exposure_usage(Call& c) {
    py::handle kwargs = c.arg(FamilyCheck::kwargs);
    py::list families = requested_families(c);
    const bool has_poisson = host::contains(families, "poisson");
    const bool has_nbinomial = host::contains(families, "nbinomial");
    if (has_poisson || has_nbinomial) return py::none();
    if (!dict_entry(kwargs, "E").is_none()) {
        refuse(c, "'E' (exposure) is only permitted for poisson or nbinomial likelihoods.");
    }
    return py::none();
}

py::object exposure_values(const Exposure& e, Call& c) {
    py::handle kwargs = c.arg(FamilyCheck::kwargs);
    py::list families = requested_families(c);
    if (!host::contains(families, e.family)) return py::none();
    py::object exposure = dict_entry(kwargs, "E");
    if (exposure.is_none()) return py::none();

    // The value test has always needed numpy; without it the call fails after
    // the empty test with the host's ImportError, as before. The import runs
    // before E is read, though, so that no code runs between reading E's
    // cells and judging them.
    std::optional<py::object> numpy_missing = import_numpy_first();
    Floats values = read_floats(c, "_as_float_list", py::str("E"), exposure);
    const Py_ssize_t n = values.size();
    if (n == 0) refuse(c, e.empty);
    if (numpy_missing) raise_again(*numpy_missing);

    // Not greater than zero, or not finite: NaN fails the comparison and
    // both infinities are refused (an infinite exposure is no exposure).
    std::vector<double> bad = values.read([](const double* d, Py_ssize_t m) {
        return first_five(d, m, [](double v, Py_ssize_t) { return !(v > 0.0) | is_inf(v); });
    });
    if (!bad.empty()) refuse(c, host::format(e.invalid, list_text(bad)));

    check_length(c, kwargs, n, e.length);
    return py::none();
}

}  // namespace

void define_exposure(py::module_& m) {
    host::define(m, family_check("enforce_exposure_usage", exposure_usage));
    for (const Exposure* e : {&kPoisson, &kNbinomial}) {
        host::Fn check = family_check(e->check, [e](Call& c) { return exposure_values(*e, c); });
        if (e->doc) check.doc(e->doc);
        host::define(m, check);
    }
}

}  // namespace values
}  // namespace safety

// The beta response must lie in (0,1), or in [0,1] when censoring is set in
// the family block. Unlike the other support checks, a response numpy cannot
// convert is reported at once rather than retried item by item.
#include "hyper.hpp"
#include "response.hpp"

namespace safety {
namespace response {
namespace {

const char* const kUnreadable = "could not interpret response values for beta likelihood.";
const char* const kRange =
    "beta likelihood requires response values in {} when censoring {}; "
    "found invalid values (showing up to 5): ";

bool censoring_enabled(py::handle kwargs) {
    py::object block = hyper::family_block(kwargs);
    return !block.is_none() && !mapping_get(block, "beta.censor.value").is_none();
}

// Values outside the support of the mode; NaN is missing, never outside.
std::vector<double> outside(bool censored, const double* d, Py_ssize_t n) {
    if (censored) {
        return first_five(d, n, [](double v, Py_ssize_t) { return (!is_nan(v)) & (is_inf(v) | (v < 0.0) | (v > 1.0)); });
    }
    return first_five(d, n, [](double v, Py_ssize_t) { return (!is_nan(v)) & (is_inf(v) | (v <= 0.0) | (v >= 1.0)); });
}

py::object enforce_beta_support(Call& c) {
    py::handle kwargs = c.arg(FamilyCheck::kwargs);
    py::list normalized = requested_families(c);
    if (!host::contains(normalized, "beta")) return py::none();

    const bool censored = censoring_enabled(kwargs);
    Response read = extract_response(c, kwargs);
    if (read.absent()) return py::none();

    py::object np = host::try_import("numpy");
    // The refusal's text is made when there is one to make: making it
    // allocates, and a collection could then run code of the caller's
    // between taking the cells and reading them.
    auto message = [censored] {
        return host::format(kRange, censored ? "[0,1]" : "(0,1)", censored ? "enabled" : "disabled");
    };

    if (!np.is_none()) {
        // The conversion and the read of its cells form one step: cells that
        // moved meanwhile are as unreadable as a value numpy refuses.
        std::vector<double> bad;
        auto scan = [&](const F64& arr) {
            bad = arr.read([&](const double* d, Py_ssize_t n) { return outside(censored, d, n); });
        };
        if (read.native) {
            scan(read.cells);
        } else if (auto exc = host::catch_exception([&] {
                       // The response's array is built after the import, which
                       // may run code of the caller's (an import hook) that
                       // moves the cells it would view.
                       read.ready();
                       scan(as_f64(np, read.object));
                   })) {
            refuse_from(c, kUnreadable, *exc);
        }
        if (!bad.empty()) refuse(c, host::concat({message(), numpy_text(np, bad)}));
        return py::none();
    }

    std::vector<double> values;
    read.ready();
    if (read.native) {
        values = read.cells.values();
    } else if (auto exc = element_floats(read.object, values)) {
        refuse_from(c, kUnreadable, *exc);
    }
    std::vector<double> bad;
    if (!values.empty()) {
        const MathTests m(c);
        const Py_ssize_t n = static_cast<Py_ssize_t>(values.size());
        if (m.native()) {
            bad = outside(censored, values.data(), n);
        } else {
            // A replaced `math` answers for every value, as the rule reads it.
            bad = first_five_judged(values.data(), n, [&](double v) {
                return !m.isnan(v) && (m.isinf(v) || (censored ? (v < 0.0 || v > 1.0) : (v <= 0.0 || v >= 1.0)));
            });
        }
    }
    if (!bad.empty()) refuse(c, host::concat({message(), list_text(bad)}));
    return py::none();
}

}  // namespace

void define_beta(py::module_& m) {
    host::define(m, family_check("enforce_beta_support", enforce_beta_support)
                        .doc("Validate that beta response values are in valid range (NaN allowed as missing data)."));
}

}  // namespace response
}  // namespace safety

// Survival likelihoods need a survival response built by the package's
// constructor; when it is a mapping, its times and bounds must be finite and
// non-negative and its event codes among 0 to 4. The value checks are best
// effort: anything but a rule violation ends them silently.
#include "response.hpp"

namespace safety {
namespace response {
namespace {

const std::vector<const char*> kSurvivalFamilies = {
    "exponentialsurv", "gammasurv", "lognormalsurv", "weibullsurv", "loglogisticsurv", "mgammasurv",
    "qloglogisticsurv", "gompertzsurv", "dgompertzsurv", "fmrisurv", "coxph",
};

bool survival_requested(py::handle normalized) { return any_member(normalized, kSurvivalFamilies); }

// NaN and the infinities break both rules; written branch-free for the screening pass.
inline bool bad_time(double v) { return is_nan(v) | is_inf(v) | (v < 0.0); }
inline bool bad_event(double v) {
    return !((v == 0.0) | (v == 1.0) | (v == 2.0) | (v == 3.0) | (v == 4.0));
}

py::object enforce_survival_response(Call& c) {
    py::handle kwargs = c.arg(FamilyCheck::kwargs);
    py::list normalized = requested_families(c);
    if (!survival_requested(normalized)) return py::none();

    py::object response = host::invoke(c.global("_get_response_object"), kwargs);
    if (response.is_none()) {
        refuse(c, "survival likelihoods require the response to be built via "
                        "quorval.surv.vesk_surv(...).");
    }
    if (!host::truthy(host::invoke(c.global("is_vesk_surv"), response))) {
        refuse(c, "survival likelihoods require the response to be an vesk_surv(...) object.");
    }

    // The guarded value checks: a violation is remembered and raised after
    // the guard, anything else of the Exception family ends the check.
    py::object violation;
    auto dropped = host::catch_exception([&] {
        py::object np = host::import("numpy");
        if (!PyDict_Check(response.ptr())) return;
        py::object get = host::attr(response, "get");
        py::object entries[4] = {host::invoke(get, "time"), host::invoke(get, "lower"), host::invoke(get, "upper"),
                                 host::invoke(get, "event")};
        const char* names[3] = {"time", "lower", "upper"};
        for (int i = 0; i < 3; ++i) {
            if (entries[i].is_none()) continue;
            std::vector<double> bad = as_f64(np, entries[i]).read([](const double* d, Py_ssize_t n) {
                return first_five(d, n, [](double v, Py_ssize_t) { return bad_time(v); });
            });
            if (!bad.empty()) {
                violation = host::concat({py::str("survival '"), py::str(names[i]),
                                          py::str("' values must be non-negative and finite; found invalid entries "
                                                  "(showing up to 5): "),
                                          list_text(bad)});
                return;
            }
        }
        if (!entries[3].is_none()) {
            std::vector<double> bad = as_f64(np, entries[3]).read([](const double* d, Py_ssize_t n) {
                return first_five(d, n, [](double v, Py_ssize_t) { return bad_event(v); });
            });
            if (!bad.empty()) {
                violation = host::concat({py::str("survival event indicators must be in "
                                                  "{0, 1, 2, 3, 4}; found invalid entries (showing up to 5): "),
                                          list_text(bad)});
            }
        }
    });
    if (dropped) return py::none();
    if (violation) refuse(c, violation);
    return py::none();
}

}  // namespace

void define_survival(py::module_& m) {
    host::define(m, family_check("enforce_survival_response", enforce_survival_response));
}

}  // namespace response
}  // namespace safety

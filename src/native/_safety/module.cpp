// quorval._safety: the safety gate that vets a model call before anything is
// written for the engine. Loading fills the namespace in a fixed order (the
// checks find everything they use here at call time), then each group of
// checks defines its functions.
#include "safety.hpp"

#include <Python.h>

namespace {
namespace py = pybind11;

constexpr const char* kModuleDoc = "Safety gate helpers for quorval public entry points.";

constexpr const char* kSafetyErrorDoc =
    "Raised when user input violates the temporary safety restrictions.";

// The exported names, in the order callers see them. The loglogistic
// hyperparameter check is defined and called but deliberately not exported.
constexpr const char* kAll[] = {
    "SafetyError",
    "capture_user_call",
    "enforce_allowed_family",
    "enforce_gaussian_hyperstructure",
    "enforce_gamma_hyperstructure",
    "enforce_gamma_support",
    "enforce_logistic_hyperstructure",
    "enforce_sn_hyperstructure",
    "enforce_beta_hyperstructure",
    "enforce_t_hyperstructure",
    "enforce_scale_usage",
    "enforce_compute_section",
    "enforce_exposure_usage",
    "enforce_control_structure",
    "enforce_random_structure",
    "enforce_poisson_exposure",
    "enforce_nbinomial_exposure",
    "enforce_binomial_trials",
    "enforce_binomial_family_variant",
    "enforce_beta_support",
    "enforce_survival_response",
    "enforce_untested_arguments",
    "enforce_poisson_support",
    "enforce_nbinomial_support",
    "enforce_binomial_support",
    "enforce_exponential_support",
    "enforce_lognormal_support",
    "enforce_weibull_support",
    "enforce_loglogistic_support",
    "enforce_gaussian_support",
    "enforce_logistic_support",
    "enforce_t_support",
    "enforce_sn_support",
    "enforce_offset_values",
    "enforce_weights_values",
};

// The load steps, in order; the first that fails ends the load with its own
// exception.
void load(py::module_& m) {
    m.doc() = kModuleDoc;

    // The host's math module and the typing names of the annotations.
    m.attr("math") = host::import("math");
    py::object typing = host::import("typing");
    for (const char* n : {"Any", "Dict", "Iterable", "List", "Optional", "Tuple"}) {
        m.attr(n) = typing.attr(n);
    }

    // The survival-response predicate of the package's own surv module
    // (`from .surv import is_vesk_surv`). No fallback: without the sibling
    // module or the name the load fails, so the survival check can never run
    // without the predicate.
    m.attr("is_vesk_surv") = host::from_sibling(m, "surv", "is_vesk_surv");

    // Optional libraries: a failed import (Exception family) leaves None,
    // silently; a keyboard interrupt still ends the load. `sp` takes its
    // place in the namespace before the flag, found or not.
    host::optional_imports(m, nullptr, {{"np", "numpy"}});
    m.attr("sp") = py::none();
    host::optional_imports(m, "_HAVE_SCIPY", {{"sp", "scipy.sparse"}});

    // The export list.
    py::list all;
    for (const char* n : kAll) all.append(py::str(n));
    m.attr("__all__") = all;

    // The gate's error type, a direct RuntimeError subclass.
    PyObject* cls = PyErr_NewExceptionWithDoc("quorval._safety.SafetyError", kSafetyErrorDoc,
                                              PyExc_RuntimeError, nullptr);
    m.attr("SafetyError") = host::steal_or_throw(cls);

    // The functions.
    safety::define_held(m);
    safety::define_core(m);
    safety::define_response(m);
    safety::define_values(m);
    safety::define_hyper(m);
    safety::define_random(m);
    safety::define_family_options(m);
}

}  // namespace

QUORVAL_MODULE(_safety, nullptr, load)

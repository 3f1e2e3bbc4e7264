// The checks of exposure/trials/scale/offset/weights, the likelihood
// hyperparameters, the family options and links, and the random effects.
// Each already has its final name and signature (so the gate calls it in its
// place and argument errors are the final ones) and accepts every call whose
// arguments bind; its rules are filled in as that group of checks is built.
#include "safety.hpp"

namespace safety {
namespace {

py::object accept(Call&) { return py::none(); }

// Checks taking (kwargs, *, families=None).
constexpr const char* kFamilyChecks[] = {
    "enforce_scale_usage",
    "enforce_exposure_usage",
    "enforce_poisson_exposure",
    "enforce_nbinomial_exposure",
    "enforce_binomial_trials",
    "enforce_gaussian_hyperstructure",
    "enforce_gamma_hyperstructure",
    "enforce_logistic_hyperstructure",
    "enforce_loglogistic_hyperstructure",
    "enforce_sn_hyperstructure",
    "enforce_t_hyperstructure",
    "enforce_beta_hyperstructure",
    "enforce_binomial_family_variant",
};

// Checks taking (kwargs) alone.
constexpr const char* kPlainChecks[] = {
    "enforce_offset_values",
    "enforce_weights_values",
};

}  // namespace

void define_pending(py::module_& m) {
    for (const char* name : kFamilyChecks) host::define(m, family_check(name, accept));
    for (const char* name : kPlainChecks) host::define(m, plain_check(name, accept));
}

}  // namespace safety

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
    "enforce_binomial_family_variant",
};

// Checks taking (kwargs) alone.
constexpr const char* kPlainChecks[] = {
    "enforce_random_structure",
};

}  // namespace

void define_pending(py::module_& m) {
    for (const char* name : kFamilyChecks) host::define(m, family_check(name, accept));
    for (const char* name : kPlainChecks) host::define(m, plain_check(name, accept));
}

}  // namespace safety

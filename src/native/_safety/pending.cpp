// The random-effect check. It already has its final name and signature (so
// the gate calls it in its place and argument errors are the final ones) and
// accepts every call whose arguments bind; its rules are filled in as it is
// built.
#include "safety.hpp"

namespace safety {
namespace {

py::object accept(Call&) { return py::none(); }

// Checks taking (kwargs) alone.
constexpr const char* kPlainChecks[] = {
    "enforce_random_structure",
};

}  // namespace

void define_pending(py::module_& m) {
    for (const char* name : kPlainChecks) host::define(m, plain_check(name, accept));
}

}  // namespace safety

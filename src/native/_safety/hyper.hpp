// Shared pieces of the likelihood hyperparameter checks and the family
// options: the family block they read, lookups through a mapping's own
// methods, and the normalisation of the block's `hyper` value.
#pragma once

#include "safety.hpp"

#include <initializer_list>

namespace safety {
namespace hyper {

// Registration, one per source file; define_hyper calls them in order.
void define_normalize(py::module_& m);
void define_priors(py::module_& m);
void define_gaussian(py::module_& m);

// What a call gives as its family block: the 'family' entry of
// kwargs['control'] when that is a mapping (a false value counts as an empty
// one), else None.
py::object family_entry(py::handle kwargs);
// The family block when it is a mapping, else None.
py::object family_block(py::handle kwargs);

// The keys of `mapping` outside `allowed`, as a new set (set(keys()) - allowed).
py::object extra_keys(py::handle mapping, std::initializer_list<const char*> allowed);

}  // namespace hyper
}  // namespace safety

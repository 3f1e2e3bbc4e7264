// The random-effect check: what its source files share.
//
// The check works on its own shallow copies of the user's random-effect
// entries (exact dicts that no user code can reach), so reading them
// runs no user code; every user object nested in them (matrices, hyper
// mappings and lists, extra constraints) is read through the host's own
// protocols and held by a strong reference while it is read.
#pragma once

#include "safety.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace safety {
namespace latent {

// A constant array seen as a range.
template <class T>
struct Span {
    const T* data;
    size_t size;
    const T* begin() const { return data; }
    const T* end() const { return data + size; }
};
template <class T, size_t N>
constexpr Span<T> span(const T (&items)[N]) {
    return {items, N};
}

struct Entry;
// A latent model's structural rule, run after its keys and id were admitted.
using Rule = void (*)(const Call& c, Entry& entry);

// A semantic hyperparameter name and the 1-based position it stands for.
struct HyperName {
    const char* name;
    int position;
};

// One admitted latent model: everything the check knows of it, as data.
struct LatentModel {
    const char* name;
    Span<const char*> keys;  // admitted entry keys
    int min_hyper;           // admitted number of hyper entries, both ends
    int max_hyper;           // included (min == max: exactly that many)
    Span<HyperName> names;   // semantic hyper names, in the order messages show them
    Rule rule;               // nullptr: no structural rule
};

// One random-effect entry under check.
struct Entry {
    py::object dict;                      // the check's own copy (exactly a dict)
    const LatentModel* model = nullptr;   // set by check_model_keys_id
    py::str model_name;                   // normalised model name, for messages
};

// The stages, in the order the driver runs them.
// Validates and marks every SPDE entry of `entries` (a list of the check's
// own dicts); returns, per entry, whether it is an SPDE entry.
std::vector<bool> spde_pass(const Call& c, py::handle entries);
void check_model_keys_id(const Call& c, Entry& entry);
void check_hyper(const Call& c, Entry& entry, py::handle hyper);

// Structural rules named by the model table.
void rule_clinear(const Call& c, Entry& entry);
void rule_z(const Call& c, Entry& entry);
void rule_seasonal(const Call& c, Entry& entry);
void rule_ar(const Call& c, Entry& entry);
void rule_generic(const Call& c, Entry& entry);

// ---------------------------------------------------------------- helpers

// The check's own exact dicts are read with dict_find and dict_entry, a
// mapping of the user's with mapping_get; every refusal is refuse().

// Matrix shapes as numpy, a sparse matrix or a stand-in reports them, read
// through the host. arr.shape[i], the shape asked for afresh:
py::object axis_length(py::handle arr, Py_ssize_t i);
// shape[0] != shape[1], the second side read first:
bool unequal_sides(py::handle shape);
// arr.ndim != 2 or, the shape read once, unequal sides:
bool not_square(py::handle arr);

// The texts sorted by code point and joined with ", ".
std::string sorted_listing(Span<const char*> names);
// The members of `keys` (any iterable) that are not among the `allowed`
// texts, as set membership decides it, in iteration order.
py::list keys_outside(py::handle keys, Span<const char*> allowed);

}  // namespace latent
}  // namespace safety

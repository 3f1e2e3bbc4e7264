// What the pieces of the safety gate share: the SafetyError raise sites, the
// requested-family derivation and the membership tests on it, the lookups
// into the call's mappings (the model mapping among them), pairs, the
// integer-setting test and the usual check signatures. How the gate reads a
// caller's values is reading/reading.hpp's.
#pragma once

#include "host/host.hpp"

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace safety {
namespace py = pybind11;
using host::Call;

// Every refusal of the gate: SafetyError(prefix + text), the class found
// under the module attribute name "SafetyError" at this moment. `text` is
// the message without the prefix every refusal begins with (a str when
// given as a host object); the prefix is added here and nowhere else.
[[noreturn]] void refuse(const Call& c, const std::string& text);
[[noreturn]] void refuse(const Call& c, py::handle text);
// The same, with `cause` as the explicit cause (raise ... from cause).
[[noreturn]] void refuse_from(const Call& c, const std::string& text, py::handle cause);
[[noreturn]] void refuse_from(const Call& c, py::handle text, py::handle cause);

// The parameters of a family check `name(kwargs, *, families=None) -> None`,
// in order.
enum class FamilyCheck { kwargs, families };
// The parameter of a function of the call's keyword arguments alone
// (`name(kwargs)`).
enum class KwargsOnly { kwargs };

// The requested family names of a family check: a new list of the items of
// its `families` when that is not None (used as they are), else what the
// module's `_normalize_family_spec` (looked up now) returns for
// kwargs.get("family") (None when absent).
py::list requested_families(const Call& c);
// The model mapping: kwargs['model'] when present and truthy, else
// kwargs.get('formula'). The truth test is the host's.
py::object model_entry(py::handle kwargs);

// Lookups by a fixed key; each result is a strong reference, taken before
// any user code can run.
// d[key] for an exact dict, a null handle when absent.
py::object dict_find(py::handle d, const char* key);
// d[key] for an exact dict, None when absent.
py::object dict_entry(py::handle d, const char* key);
// mapping.get(key): the plain lookup for an exact dict, the mapping's own
// get otherwise (a dict subclass answers for itself).
py::object mapping_get(py::handle mapping, const char* key);
// mapping.get(key, fallback), the same way.
py::object mapping_get(py::handle mapping, const char* key, py::handle fallback);

// Whether a member of `families` equals one of `names` (null entries
// skipped), compared as `in` compares (identity first, then ==): the members
// in order, each against every name, the scan stopping at the first match.
template <class Names>
bool any_named(py::handle families, const Names& names) {
    return host::for_each(families, [&](py::handle member) {
        for (const char* name : names) {
            if (name && host::same_or_eq(member, host::interned(name))) return host::Loop::Break;
        }
        return host::Loop::Continue;
    });
}
inline bool any_named(py::handle families, std::initializer_list<const char*> names) {
    return any_named<std::initializer_list<const char*>>(families, names);
}
// Whether any item of `families` is a member of the set of `names`, as the
// host's `item in {...}` answers it: one test per item, stopping at the first
// member; an unhashable item raises the host's TypeError, except a set,
// which the host looks up as the equal frozenset.
bool any_member(py::handle families, const std::vector<const char*>& names);

// The two items of `value`, unpacked as `a, b = value` does (the host's
// ValueError when it holds another number of items).
std::pair<py::object, py::object> unpack_pair(py::handle value);

// Whether `value`, whose integer conversion gave `as_int`, has a fractional
// part that the conversion dropped: its float differs from that integer
// (2.5, or a number type whose __float__ says 2.5 and __int__ 2). An int has
// none, and so has a value that offers no float at all (its float()
// raises an error of the Exception family): its integer conversion is all
// there is of it. The one test of every integer setting the gate reads.
bool has_fraction(py::handle value, py::handle as_int);

// The parameter kwargs: Dict[str, Any], exactly a dict, named by its value
// `kwargs` of the function's argument enum.
template <class E>
host::Param kwargs_param(E kwargs) {
    return host::P(kwargs, "kwargs").ann("Dict[str, Any]").exact(&PyDict_Type);
}

// A family check `name(kwargs, *, families: Iterable[str] | None = None) ->
// None` (arguments FamilyCheck), doc None unless given.
host::Fn family_check(const char* name, host::Impl impl);
// A check `name(kwargs) -> None` (argument KwargsOnly).
host::Fn plain_check(const char* name, host::Impl impl);

// Definitions, one group per source file; module.cpp calls them in order.
void define_core(py::module_& m);       // the driver, family, control and compute sections, untested arguments
void define_response(py::module_& m);   // response location, the value coercion, the count, support
void define_held(py::module_& m);        // the values the kept arrays' calls need
void define_values(py::module_& m);     // exposure, trials, scale, offset, weights
void define_hyper(py::module_& m);      // likelihood hyperparameters
void define_random(py::module_& m);     // random effects
void define_family_options(py::module_& m);  // family block options and links

}  // namespace safety

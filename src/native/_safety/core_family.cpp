// Family normalisation, the allow-list admission and the small value helpers
// the other checks compare with: everything is reduced to the stripped,
// lower-cased text the host's str() gives.
#include "safety.hpp"

#include <Python.h>

namespace safety {
namespace {

using host::steal_or_throw;

enum class FamilySpec { family };
enum class AllowedFamily { kwargs, allowed };
enum class LinkValue { link_val };
enum class Truthy { value };

// Any order of the families is fine for the engine; this is the order the
// keyword default shows.
constexpr const char* kDefaultAllowed[] = {
    "gaussian",    "poisson",         "binomial",   "xbinomial",     "gamma",
    "nbinomial",   "nbinomial2",      "beta",       "betabinomial",  "exponential",
    "exponentialsurv", "gammasurv",   "lognormal",  "lognormalsurv", "logistic",
    "loglogistic", "loglogisticsurv", "sn",         "t",             "weibull",
    "weibullsurv",
};

// The default allow-list object and its normalised set, made once at load.
// Every call normalises its `allowed` afresh, except when it is this very
// tuple: a tuple of plain str cannot change, so its set cannot either.
PyObject* g_default_allowed = nullptr;
PyObject* g_default_allowed_set = nullptr;

constexpr const char* kTruthyTexts[] = {"1", "true", "yes", "y", "on", "t"};

constexpr const char* kLinkDoc =
    "Normalize a link value to a lowercase string.\n"
    "\n"
    "    Handles both formats:\n"
    "    - String format: 'neglog' -> 'neglog'\n"
    "    - Dict format: {'model': 'neglog'} -> 'neglog'\n"
    "    ";

py::object normalize_family_spec(Call& c) {
    py::handle family = c.arg(FamilySpec::family);
    py::list normalized;
    if (family.is_none()) return std::move(normalized);

    py::object items;
    if (PyList_Check(family.ptr()) || PyTuple_Check(family.ptr()) || PySet_Check(family.ptr())) {
        items = py::reinterpret_borrow<py::object>(family);
    } else {
        // Anything else, a frozenset or a nested list included, is one name.
        items = steal_or_throw(PyList_New(0));
        if (PyList_Append(items.ptr(), family.ptr()) < 0) host::throw_current();
    }
    // The iterator keeps the collection alive and copes with a user __str__
    // that mutates it while we walk.
    host::for_each(items, [&](py::handle item) {
        if (item.is_none()) return;
        py::str text = host::normalized(item);
        if (PyList_Append(normalized.ptr(), text.ptr()) < 0) host::throw_current();
    });
    return std::move(normalized);
}

py::object enforce_allowed_family(Call& c) {
    py::handle kwargs = c.arg(AllowedFamily::kwargs);
    py::handle allowed = c.arg(AllowedFamily::allowed);

    // The allow-list is normalised first, so a broken one fails before
    // anything of the call is looked at.
    py::object allowed_set;
    if (allowed.ptr() == g_default_allowed && g_default_allowed_set) {
        allowed_set = py::reinterpret_borrow<py::object>(g_default_allowed_set);
    } else {
        allowed_set = steal_or_throw(PySet_New(nullptr));
        host::for_each(allowed, [&](py::handle item) {
            py::str text = host::normalized(item);
            if (PySet_Add(allowed_set.ptr(), text.ptr()) < 0) host::throw_current();
        });
    }

    int has = PyDict_Contains(kwargs.ptr(), py::str("family").ptr());
    if (has < 0) host::throw_current();
    if (has == 0) {
        refuse(c, "please pass the 'family' argument explicitly.");
    }
    PyObject* borrowed = PyDict_GetItemWithError(kwargs.ptr(), py::str("family").ptr());
    if (!borrowed) {
        if (PyErr_Occurred()) host::throw_current();
        // A key that vanished between the two lookups (a key whose __eq__
        // mutates the dict) counts as missing.
        refuse(c, "please pass the 'family' argument explicitly.");
    }
    py::object family = py::reinterpret_borrow<py::object>(borrowed);

    py::object spec = host::invoke(c.global("_normalize_family_spec"), family);
    py::object normalized = host::list_of(spec);
    if (PyList_GET_SIZE(normalized.ptr()) == 0) {
        refuse(c, "'family' may not be empty.");
    }

    py::object invalid = steal_or_throw(PySet_New(nullptr));
    host::for_each(normalized, [&](py::handle name) {
        int in = PySet_Contains(allowed_set.ptr(), name.ptr());
        if (in < 0) host::throw_current();
        if (in == 0 && PySet_Add(invalid.ptr(), name.ptr()) < 0) host::throw_current();
    });
    if (PySet_GET_SIZE(invalid.ptr()) > 0) {
        refuse(c, host::format("unsupported family requested: {}. Only {} allowed.", host::join_sorted(invalid),
                               host::join_sorted(allowed_set)));
    }
    return steal_or_throw(PyList_AsTuple(normalized.ptr()));
}

py::object normalize_link_value(Call& c) {
    py::handle link_val = c.arg(LinkValue::link_val);
    if (link_val.is_none()) return py::none();
    if (PyDict_Check(link_val.ptr())) {
        py::object model = mapping_get(link_val, "model");
        if (model.is_none()) return py::none();
        return host::normalized(model);
    }
    return host::normalized(link_val);
}

py::object is_truthy(Call& c) {
    py::handle value = c.arg(Truthy::value);
    if (PyUnicode_Check(value.ptr())) {
        py::str text = host::normalized(value);
        for (const char* t : kTruthyTexts) {
            if (host::same_or_eq(text, host::interned(t))) return py::bool_(true);
        }
        return py::bool_(false);
    }
    return py::bool_(host::truthy(value));
}

}  // namespace

void define_family_helpers(py::module_& m) {
    host::define(m, host::Fn("_normalize_family_spec")
                        .params({host::P(FamilySpec::family, "family").ann("Any")})
                        .returns("Iterable[str]")
                        .impl(normalize_family_spec));
    {
        py::tuple defaults(sizeof(kDefaultAllowed) / sizeof(kDefaultAllowed[0]));
        size_t i = 0;
        for (const char* n : kDefaultAllowed) defaults[i++] = py::str(n);
        py::object set = steal_or_throw(PyFrozenSet_New(nullptr));
        for (const char* n : kDefaultAllowed) {
            py::str text = host::normalized(py::str(n));
            if (PySet_Add(set.ptr(), text.ptr()) < 0) host::throw_current();
        }
        // Kept for the life of the process, like the module's own tables.
        g_default_allowed = py::object(defaults).release().ptr();
        g_default_allowed_set = set.release().ptr();
        host::define(m, host::Fn("enforce_allowed_family")
                            .doc("Ensure the caller supplied an explicit family drawn from the allow-list.")
                            .params({kwargs_param(AllowedFamily::kwargs),
                                     host::P(AllowedFamily::allowed, "allowed")
                                         .kwonly()
                                         .ann("Iterable[str]")
                                         .def(defaults)})
                            .returns("Tuple[str, ...]")
                            .impl(enforce_allowed_family));
    }
    host::define(m, host::Fn("_normalize_link_value")
                        .doc(kLinkDoc)
                        .params({host::P(LinkValue::link_val, "link_val").ann("Any")})
                        .returns("str | None")
                        .impl(normalize_link_value));
    host::define(m, host::Fn("_is_truthy")
                        .doc("Best-effort coercion of user-supplied flags to booleans.")
                        .params({host::P(Truthy::value, "value").ann("Any")})
                        .returns("bool")
                        .impl(is_truthy));
}

}  // namespace safety

// What safety.hpp declares for every check: the refusals with the gate's
// prefix, the requested families and the membership tests on them, the
// model mapping, the lookups by a fixed key, pairs, the integer-setting test
// and the two usual check declarations.
#include "safety.hpp"
#include "reading/reading.hpp"

namespace safety {

namespace {

// Every rejection message begins with this.
constexpr const char* kPrefix = "quorval safety check: ";

py::str prefixed(py::handle text) { return host::concat({py::str(kPrefix), text}); }

}  // namespace

void refuse(const Call& c, const std::string& text) { host::raise(c.global("SafetyError"), kPrefix + text); }

void refuse(const Call& c, py::handle text) { host::raise(c.global("SafetyError"), prefixed(text)); }

void refuse_from(const Call& c, const std::string& text, py::handle cause) {
    host::raise_from(c.global("SafetyError"), kPrefix + text, cause);
}

void refuse_from(const Call& c, py::handle text, py::handle cause) {
    host::raise_from(c.global("SafetyError"), prefixed(text), cause);
}

py::list requested_families(const Call& c) {
    py::handle kwargs = c.arg(FamilyCheck::kwargs);
    py::object names = py::reinterpret_borrow<py::object>(c.arg(FamilyCheck::families));
    if (names.is_none()) {
        py::object family = PyDict_Check(kwargs.ptr()) ? mapping_get(kwargs, "family") : py::none();
        names = host::invoke(c.global("_normalize_family_spec"), family);
    }
    return host::list_of(names);
}

py::object model_entry(py::handle kwargs) {
    py::object model = dict_entry(kwargs, "model");
    if (host::truthy(model)) return model;
    return dict_entry(kwargs, "formula");
}

py::object dict_find(py::handle d, const char* key) {
    PyObject* v = PyDict_GetItemWithError(d.ptr(), host::interned(key));
    if (!v && PyErr_Occurred()) host::throw_current();
    return py::reinterpret_borrow<py::object>(v);  // owned before anything else runs
}

py::object dict_entry(py::handle d, const char* key) {
    py::object v = dict_find(d, key);
    return v ? v : py::none();
}

py::object mapping_get(py::handle mapping, const char* key) {
    if (PyDict_CheckExact(mapping.ptr())) return dict_entry(mapping, key);
    return host::invoke_method(mapping, "get", py::handle(host::interned(key)));
}

py::object mapping_get(py::handle mapping, const char* key, py::handle fallback) {
    if (PyDict_CheckExact(mapping.ptr())) {
        py::object v = dict_find(mapping, key);
        return v ? v : py::reinterpret_borrow<py::object>(fallback);
    }
    return host::invoke_method(mapping, "get", py::handle(host::interned(key)), fallback);
}

bool any_member(py::handle families, const std::vector<const char*>& names) {
    py::set members;
    for (const char* n : names) members.add(py::handle(host::interned(n)));
    return host::for_each(families, [&](py::handle item) {
        // The sequence protocol reaches the set's own `in`, which retries a
        // set item as a frozenset; PySet_Contains would refuse it as unhashable.
        return host::contains(members, item) ? host::Loop::Break : host::Loop::Continue;
    });
}

std::pair<py::object, py::object> unpack_pair(py::handle value) {
    std::vector<py::object> items = host::unpack(value, 2);
    return {std::move(items[0]), std::move(items[1])};
}

bool has_fraction(py::handle value, py::handle as_int) {
    if (PyLong_Check(value.ptr())) return false;
    py::object as_float;
    if (host::catch_exception([&] { as_float = item_float_object(value); })) return false;
    // An exact float against an exact int: the host compares them exactly
    // (1e300 equals its integer) and runs no user code doing so.
    return host::ne(as_float, as_int);
}

host::Fn family_check(const char* name, host::Impl impl) {
    return host::Fn(name)
        .params({kwargs_param(FamilyCheck::kwargs),
                 host::P(FamilyCheck::families, "families").kwonly().ann("Iterable[str] | None").def_none()})
        .returns("None")
        .impl(std::move(impl));
}

host::Fn plain_check(const char* name, host::Impl impl) {
    return host::Fn(name).params({kwargs_param(KwargsOnly::kwargs)}).returns("None").impl(std::move(impl));
}

}  // namespace safety

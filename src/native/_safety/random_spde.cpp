// SPDE random effects: an entry whose model is an SPDE model object (or a
// model-less entry already marked by an earlier run) carries only its id, the
// model and the projection matrix `A.local`. The pass validates and marks
// every such entry before any other entry is looked at.
#include "random.hpp"

namespace safety {
namespace latent {
namespace {

using host::steal_or_throw;

constexpr const char* kSpdeKeys[] = {"id", "model", "A.local", "__spde_object__"};

// The model objects come from code this package does not import: they are
// recognised by their class's own name, nothing else.
bool is_spde_object(py::handle obj) {
    // A model named by text (the usual case) or no model: the names of these
    // built-in classes are fixed.
    if (PyUnicode_CheckExact(obj.ptr()) || obj.is_none()) return false;
    // The class is held while its name is asked: a metaclass's lookup may
    // run code that gives `obj` another class.
    py::object type = py::reinterpret_borrow<py::object>(host::type_object(Py_TYPE(obj.ptr())));
    py::object name = host::attr(type, "__name__");
    return host::same_or_eq(name, host::interned("SPDE2PcMatern"));
}

// The marker of an earlier run counts only where nothing else names the
// model: an entry that names a latent model by text is checked as such, so a
// marker cannot carry it past the model, key and hyperparameter rules.
bool is_spde_entry(py::handle entry) {
    py::object model = dict_entry(entry, "model");
    if (is_spde_object(model)) return true;
    if (!model.is_none()) return false;
    return host::truthy(dict_entry(entry, "__spde_object__"));
}

// A two-dimensional numpy array, or whatever scipy's sparse test accepts.
bool is_projection_matrix(const Call& c, py::handle a) {
    bool valid = false;
    // Without numpy only a sparse matrix can pass; an import that fails for
    // another reason than a missing module is the caller's to see.
    py::object numpy = host::try_import("numpy", host::Missing::ImportErrorOnly);
    if (!numpy.is_none()) {
        py::object ndarray = host::attr(numpy, "ndarray");
        if (host::is_instance(a, ndarray)) valid = host::eq(host::attr(a, "ndim"), py::int_(2));
    }
    if (!valid && host::truthy(c.global("_HAVE_SCIPY"))) {
        valid = host::truthy(host::invoke_method(c.global("sp"), "issparse", a));
    }
    return valid;
}

void check_spde_entry(const Call& c, py::handle entry) {
    py::object keys = steal_or_throw(PyDict_Keys(entry.ptr()));
    py::list unknown = keys_outside(keys, span(kSpdeKeys));
    if (PyList_GET_SIZE(unknown.ptr()) > 0) {
        refuse(c, host::concat({py::str("SPDE random effects only allow keys {id, model, A.local}; found unexpected: "),
                                host::join_sorted(unknown), py::str(".")}));
    }
    if (!dict_find(entry, "id")) refuse(c, "SPDE random effects require an 'id' key.");
    py::object a_local = dict_find(entry, "A.local");
    if (!a_local) refuse(c, "SPDE random effects require an 'A.local' projection matrix.");
    if (!is_projection_matrix(c, a_local)) {
        refuse(c, "SPDE 'A.local' must be a 2D array or sparse matrix.");
    }
    host::setitem(entry, "__spde_object__", Py_True);
}

}  // namespace

std::vector<bool> spde_pass(const Call& c, py::handle entries) {
    const Py_ssize_t n = PyList_GET_SIZE(entries.ptr());
    std::vector<bool> spde(static_cast<size_t>(n), false);
    // The list is the gate's own; its size is still read at every step, as
    // the checks below run code of the caller's.
    for (Py_ssize_t i = 0; i < n && i < PyList_GET_SIZE(entries.ptr()); ++i) {
        py::object entry = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(entries.ptr(), i));
        if (!is_spde_entry(entry)) continue;
        check_spde_entry(c, entry);
        spde[static_cast<size_t>(i)] = true;
    }
    return spde;
}

}  // namespace latent
}  // namespace safety

// The family block's `hyper` value read in its three forms (a list of hyper
// entries, one entry, or entries by hyperparameter name) and written back as
// plain-dict copies, so that later readers see one normalised form.
#include "hyper.hpp"

#include <Python.h>

#include <vector>

namespace safety {

void define_hyper(py::module_& m) {
    hyper::define_normalize(m);
    hyper::define_priors(m);
    hyper::define_gaussian(m);
}

namespace hyper {

using host::steal_or_throw;

py::object family_entry(py::handle kwargs) {
    py::object control = mapping_get(kwargs, "control");
    if (!host::truthy(control)) return py::none();  // an empty mapping holds no block
    if (!PyDict_Check(control.ptr())) return py::none();
    return mapping_get(control, "family");
}

py::object family_block(py::handle kwargs) {
    py::object block = family_entry(kwargs);
    if (!PyDict_Check(block.ptr())) return py::none();
    return block;
}

py::object extra_keys(py::handle mapping, std::initializer_list<const char*> allowed) {
    py::object admitted = steal_or_throw(PySet_New(nullptr));
    for (const char* a : allowed) {
        if (PySet_Add(admitted.ptr(), py::str(a).ptr()) < 0) host::throw_current();
    }
    py::object keys = PyDict_CheckExact(mapping.ptr()) ? steal_or_throw(PyDict_Keys(mapping.ptr()))
                                                       : host::invoke_method(mapping, "keys");
    py::object present = host::set_of(keys);
    return host::sub(present, admitted);
}

namespace {

enum class Normalize { family_block, allowed_names };

// Keys that make a mapping one hyper entry rather than entries by name.
const std::vector<const char*> kBaseFields = {"prior", "param", "initial", "fixed", "to_theta", "from_theta"};

// A new plain dict of the entry's items; anything but a mapping is refused.
py::object ensure_dict(const Call& c, py::handle entry) {
    if (!PyDict_Check(entry.ptr())) {
        refuse(c, "hyperparameter entries must be dicts (with 'prior', 'param', etc.).");
    }
    return host::call_one(reinterpret_cast<PyObject*>(&PyDict_Type), entry);
}

py::object pair(py::handle name, py::handle entry) {
    return steal_or_throw(PyTuple_Pack(2, name.ptr(), entry.ptr()));
}

void append(py::handle list, py::handle item) {
    if (PyList_Append(list.ptr(), item.ptr()) < 0) host::throw_current();
}

// Every copy is made before the block is written: a refusal leaves the
// caller's `hyper` as it was.
py::object normalize_hyper_entries(Call& c) {
    py::handle block = c.arg(Normalize::family_block);  // exactly a dict
    py::handle allowed_names = c.arg(Normalize::allowed_names);
    py::object hyper = mapping_get(block, "hyper");
    py::object result = steal_or_throw(PyList_New(0));
    if (hyper.is_none()) return result;

    if (PyList_Check(hyper.ptr())) {
        py::object copies = steal_or_throw(PyList_New(0));
        host::for_each(hyper, [&](py::handle entry) { append(copies, ensure_dict(c, entry)); });
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(copies.ptr()); ++i) {
            append(result, pair(py::none(), PyList_GET_ITEM(copies.ptr(), i)));
        }
        host::setitem(block, "hyper", copies);
        return result;
    }

    if (!PyDict_Check(hyper.ptr())) {
        refuse(c, "control['family']['hyper'] must be a list or dict when overriding hyperparameters.");
    }

    if (any_member(hyper, kBaseFields)) {
        // One entry, named by the family's first hyperparameter name.
        py::object copy = ensure_dict(c, hyper);
        py::object name = py::none();
        if (host::truthy(allowed_names)) {
            host::Iterator it(allowed_names);
            if (py::object first = it.next()) name = std::move(first);
        }
        py::object single = steal_or_throw(PyList_New(0));
        append(single, copy);
        host::setitem(block, "hyper", single);
        append(result, pair(name, copy));
        return result;
    }

    // Entries by hyperparameter name.
    if (!host::truthy(allowed_names)) {
        refuse(c, "provide hyperparameters as a list or map by known keys for this likelihood.");
    }
    py::object names = host::list_of(allowed_names);
    py::object unlisted = steal_or_throw(PyList_New(0));
    host::for_each(hyper, [&](py::handle key) {
        if (!host::contains(names, key)) append(unlisted, key);
    });
    if (PyList_GET_SIZE(unlisted.ptr()) > 0) {
        refuse(c, host::format("unsupported hyperparameter keys {} for this likelihood.", host::join_sorted(unlisted)));
    }
    py::object by_name = steal_or_throw(PyDict_New());
    // The list of names is ours: user code run below cannot change it.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.ptr()); ++i) {
        py::object name = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(names.ptr(), i));
        if (!host::contains(hyper, name)) continue;
        py::object value = host::getitem(hyper, name);
        py::object copy = ensure_dict(c, value);
        append(result, pair(name, copy));
        if (PyDict_SetItem(by_name.ptr(), name.ptr(), copy.ptr()) < 0) host::throw_current();
    }
    host::setitem(block, "hyper", by_name);
    return result;
}

}  // namespace

void define_normalize(py::module_& m) {
    host::define(m, host::Fn("_normalize_hyper_entries")
                        .params({host::P(Normalize::family_block, "family_block")
                                     .ann("Dict[str, Any]")
                                     .exact(&PyDict_Type),
                                 host::P(Normalize::allowed_names, "allowed_names")
                                     .kwonly()
                                     .ann("Optional[Iterable[str]]")
                                     .def_none()})
                        .returns("list[tuple[Optional[str], Dict[str, Any]]]")
                        .impl(normalize_hyper_entries));
}

}  // namespace hyper
}  // namespace safety

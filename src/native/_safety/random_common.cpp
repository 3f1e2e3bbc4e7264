// Small pieces the stages of the random-effect check share.
#include "random.hpp"

#include <algorithm>
#include <vector>

namespace safety {
namespace latent {

using host::steal_or_throw;

void refuse(const Call& c, const char* text) { raise_safety(c, std::string(kPrefix) + text); }

void refuse_from(const Call& c, const char* text, py::handle cause) {
    raise_safety_from(c, std::string(kPrefix) + text, cause);
}

py::object own_get(py::handle d, const char* key) {
    PyObject* v = PyDict_GetItemWithError(d.ptr(), host::interned(key));
    if (!v) {
        if (PyErr_Occurred()) host::throw_current();
        return py::none();
    }
    return py::reinterpret_borrow<py::object>(v);  // owned before anything else runs
}

bool own_has(py::handle d, const char* key) {
    int r = PyDict_Contains(d.ptr(), host::interned(key));
    if (r < 0) host::throw_current();
    return r == 1;
}

void own_set(py::handle d, const char* key, py::handle value) {
    if (PyDict_SetItem(d.ptr(), host::interned(key), value.ptr()) < 0) host::throw_current();
}

py::object mapping_get(py::handle m, const char* key) {
    if (PyDict_CheckExact(m.ptr())) return own_get(m, key);
    return steal_or_throw(
        PyObject_CallMethodOneArg(m.ptr(), host::interned("get"), host::interned(key)));
}

py::object text_set(Span<const char*> names) {
    py::object s = steal_or_throw(PySet_New(nullptr));
    for (const char* n : names) {
        if (PySet_Add(s.ptr(), host::interned(n)) < 0) host::throw_current();
    }
    return s;
}

std::string sorted_listing(Span<const char*> names) {
    // UTF-8 bytes sort as their code points do.
    std::vector<std::string> sorted(names.begin(), names.end());
    std::sort(sorted.begin(), sorted.end());
    std::string out;
    for (const std::string& n : sorted) {
        if (!out.empty()) out += ", ";
        out += n;
    }
    return out;
}

py::list keys_outside(py::handle keys, py::handle allowed) {
    py::list out;
    py::object it = steal_or_throw(PyObject_GetIter(keys.ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        py::object key = py::reinterpret_steal<py::object>(raw);
        int in = PySet_Contains(allowed.ptr(), key.ptr());
        if (in < 0) host::throw_current();
        if (!in) out.append(key);
    }
    if (PyErr_Occurred()) host::throw_current();
    return out;
}

void unpack2(py::handle value, py::object& first, py::object& second) {
    if (PyTuple_CheckExact(value.ptr()) && PyTuple_GET_SIZE(value.ptr()) == 2) {
        first = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(value.ptr(), 0));
        second = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(value.ptr(), 1));
        return;
    }
    PyObject* it = PyObject_GetIter(value.ptr());
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(value.ptr())->tp_iter == nullptr &&
            !PySequence_Check(value.ptr())) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                         Py_TYPE(value.ptr())->tp_name);
        }
        host::throw_current();
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    py::object* slots[2] = {&first, &second};
    for (int i = 0; i < 2; ++i) {
        PyObject* p = PyIter_Next(it);
        if (!p) {
            if (PyErr_Occurred()) host::throw_current();
            host::value_error("not enough values to unpack (expected 2, got " + std::to_string(i) +
                              ")");
        }
        *slots[i] = py::reinterpret_steal<py::object>(p);
    }
    PyObject* extra = PyIter_Next(it);
    if (extra) {
        Py_DECREF(extra);
        host::value_error("too many values to unpack (expected 2)");
    }
    if (PyErr_Occurred()) host::throw_current();
}

bool differs(py::handle a, py::handle b) {
    py::object r = steal_or_throw(PyObject_RichCompare(a.ptr(), b.ptr(), Py_NE));
    return host::truthy(r);
}

bool less(py::handle a, py::handle b) {
    py::object r = steal_or_throw(PyObject_RichCompare(a.ptr(), b.ptr(), Py_LT));
    return host::truthy(r);
}

py::object numpy_now() { return host::import("numpy"); }

py::object item(py::handle x, Py_ssize_t i) {
    py::object index = steal_or_throw(PyLong_FromSsize_t(i));
    return steal_or_throw(PyObject_GetItem(x.ptr(), index.ptr()));
}

}  // namespace latent
}  // namespace safety

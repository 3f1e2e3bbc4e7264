#include "host.hpp"

namespace host {

py::object getitem(py::handle obj, py::handle key) {
    return steal_or_throw(PyObject_GetItem(obj.ptr(), key.ptr()));
}

py::object getitem(py::handle obj, const char* key) { return getitem(obj, py::handle(interned(key))); }

void setitem(py::handle obj, py::handle key, py::handle value) {
    if (PyObject_SetItem(obj.ptr(), key.ptr(), value.ptr()) < 0) throw_current();
}

void setitem(py::handle obj, const char* key, py::handle value) {
    setitem(obj, py::handle(interned(key)), value);
}

py::object attr(py::handle obj, const char* name) {
    return steal_or_throw(PyObject_GetAttr(obj.ptr(), interned(name)));
}

py::object compare(py::handle a, py::handle b, int op) {
    return steal_or_throw(PyObject_RichCompare(a.ptr(), b.ptr(), op));
}

namespace {

bool compare_truth(py::handle a, py::handle b, int op) { return truthy(compare(a, b, op)); }

}  // namespace

bool eq(py::handle a, py::handle b) { return compare_truth(a, b, Py_EQ); }
bool ne(py::handle a, py::handle b) { return compare_truth(a, b, Py_NE); }
bool lt(py::handle a, py::handle b) { return compare_truth(a, b, Py_LT); }
bool le(py::handle a, py::handle b) { return compare_truth(a, b, Py_LE); }
bool gt(py::handle a, py::handle b) { return compare_truth(a, b, Py_GT); }
bool ge(py::handle a, py::handle b) { return compare_truth(a, b, Py_GE); }

bool same_or_eq(py::handle a, py::handle b) {
    const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw_current();
    return r == 1;
}

py::object add(py::handle a, py::handle b) { return steal_or_throw(PyNumber_Add(a.ptr(), b.ptr())); }

py::object sub(py::handle a, py::handle b) { return steal_or_throw(PyNumber_Subtract(a.ptr(), b.ptr())); }

py::object call(py::handle fn, py::handle args, py::handle kw) {
    if (!PyTuple_Check(args.ptr()) || (kw && !PyDict_Check(kw.ptr()))) {
        PyErr_SetString(PyExc_SystemError, "host::call: the arguments are not a tuple and a dict");
        throw_current();
    }
    return steal_or_throw(PyObject_Call(fn.ptr(), args.ptr(), kw.ptr()));
}

py::object call(py::handle fn) { return steal_or_throw(PyObject_CallNoArgs(fn.ptr())); }

py::object call_one(py::handle fn, py::handle arg) {
    return steal_or_throw(PyObject_CallOneArg(fn.ptr(), arg.ptr()));
}

py::object format_value(py::handle value, const char* spec) {
    py::object text = steal_or_throw(PyUnicode_FromString(spec));
    return steal_or_throw(PyObject_Format(value.ptr(), text.ptr()));
}

Py_ssize_t length(py::handle obj) {
    const Py_ssize_t n = PyObject_Length(obj.ptr());
    if (n < 0) throw_current();
    return n;
}

bool is_instance(py::handle obj, py::handle cls) {
    const int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) throw_current();
    return r == 1;
}

}  // namespace host

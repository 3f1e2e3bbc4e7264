// Numbers through the host's number protocols (number.hpp); each protocol
// call may run a caller's Python code, so it is made inside hosted() (park.hpp).
#include "host.hpp"

namespace host {

// float(x) through the host's protocol; a null result means float(x) raised, and steal_or_throw
// turns that into a thrown error.
py::object to_float(py::handle x) { return steal_or_throw(hosted([&] { return PyNumber_Float(x.ptr()); })); }

double as_double(py::handle x) {
    // An exact float is read in place with no protocol call, so no Python code runs; a float
    // subclass still goes through float(x), whose __float__ may be overridden.
    if (PyFloat_CheckExact(x.ptr())) return PyFloat_AS_DOUBLE(x.ptr());
    py::object f = to_float(x);
    return PyFloat_AS_DOUBLE(f.ptr());
}

py::object to_int(py::handle x) { return steal_or_throw(hosted([&] { return PyNumber_Long(x.ptr()); })); }

py::object to_index(py::handle x) { return steal_or_throw(hosted([&] { return PyNumber_Index(x.ptr()); })); }

Py_ssize_t as_ssize(py::handle x, PyObject* overflow) {
    const Py_ssize_t v = hosted([&] { return PyNumber_AsSsize_t(x.ptr(), overflow); });
    // -1 is both a value and the failure signal, so only a pending error makes it a failure.
    if (v == -1 && PyErr_Occurred()) throw_current();
    return v;
}

// A null overflow type makes PyNumber_AsSsize_t clamp to PY_SSIZE_T_MIN or PY_SSIZE_T_MAX instead
// of raising.
Py_ssize_t as_ssize_clamped(py::handle x) { return as_ssize(x, nullptr); }

Py_ssize_t int_as_ssize(py::handle x) {
    // Not inside hosted(): this reader asks for no __index__, so it runs no Python code.
    const Py_ssize_t v = PyLong_AsSsize_t(x.ptr());
    if (v == -1 && PyErr_Occurred()) throw_current();
    return v;
}

bool has_number_protocol(py::handle x) {
    PyNumberMethods* nb = Py_TYPE(x.ptr())->tp_as_number;
    // Only the type's slots are read, so nothing runs; tp_as_number itself may be null.
    return nb && (nb->nb_index || nb->nb_int || nb->nb_float);
}

bool truthy(py::handle x) {
    const int r = hosted([&] { return PyObject_IsTrue(x.ptr()); });
    // PyObject_IsTrue gives 1, 0 or -1 with an error set.
    if (r < 0) throw_current();
    return r == 1;
}

}  // namespace host

// Numbers through the host's number protocols, so a user type with
// __float__/__index__/__int__ converts exactly as float()/int() would: host
// objects from float(x), int(x) and operator.index(x); C values read from
// them (a double, an index, an int64 whose range is reported as a value);
// truth values; and the host's float type for numpy's dtype arguments.
#pragma once

#include <pybind11/pybind11.h>

#include <climits>

#include "errors.hpp"
#include "park.hpp"

namespace host {
namespace py = pybind11;

// float(x) as a host float object; raises what float(x) raises.
py::object to_float(py::handle x);
// float(x) as a double; raises what float(x) raises.
double as_double(py::handle x);
// int(x) as a host int; raises what int(x) raises.
py::object to_int(py::handle x);
// operator.index(x) as a host int (x itself for an int); raises what
// operator.index raises.
py::object to_index(py::handle x);
// operator.index(x) as a Py_ssize_t: a value beyond the range raises
// `overflow` (OverflowError, IndexError, ...) with the host's message
// "cannot fit 'int' into an index-sized integer".
Py_ssize_t as_ssize(py::handle x, PyObject* overflow = PyExc_OverflowError);
// The same, a value beyond the range taken as the nearest end of it (as a
// slice bound is).
Py_ssize_t as_ssize_clamped(py::handle x);
// An int (a subclass too, read by its value) as a Py_ssize_t, as the host's
// own C readers of an int take it: no __index__ is asked, so any other
// object raises TypeError "an integer is required", and a value beyond the
// range OverflowError "Python int too large to convert to C ssize_t".
Py_ssize_t int_as_ssize(py::handle x);

// An int read as a C long long, with "out of range" as part of the answer
// rather than a pending error.
struct Int64 {
    long long value = 0;  // the int's value when it fits
    int overflow = 0;     // 0 when it fits; +1 above the range, -1 below it

    bool fits() const { return overflow == 0; }
    // The value, or the nearest end of the range when it does not fit.
    long long saturated() const { return overflow > 0 ? LLONG_MAX : overflow < 0 ? LLONG_MIN : value; }
};
// x (an int, or an object with __index__) as an Int64; a value outside the
// range comes back with its overflow side, an error of __index__ is thrown.
// Inline: hot loops read their exact ints through it.
inline Int64 as_int64(py::handle x) {
    Int64 r;
    r.value = hosted([&] { return PyLong_AsLongLongAndOverflow(x.ptr(), &r.overflow); });  // __index__ may run
    if (r.value == -1 && !r.overflow && PyErr_Occurred()) throw_current();
    return r;
}

// True when x's type offers __index__, __int__ or __float__.
bool has_number_protocol(py::handle x);
// bool(x) through the host; raises what bool(x) raises.
bool truthy(py::handle x);

// The host's `float` type, as numpy's dtype= takes it.
inline py::handle float_type() { return py::handle(reinterpret_cast<PyObject*>(&PyFloat_Type)); }

}  // namespace host

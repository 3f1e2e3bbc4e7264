// The host's operators and protocols, one call each, with the host's errors
// thrown as they come. Names say which equality is meant:
//
//   eq(a, b)          bool(a == b): the operands' __eq__ always runs, as the
//                     `==` operator does (NaN == NaN is False, and an object
//                     whose __eq__ says False is unequal even to itself)
//   same_or_eq(a, b)  a is b or bool(a == b): the identity shortcut that `in`,
//                     list.index, list.count and dict lookups take
//   compare(a, b, op) the result of a OP b as the object it is (numpy gives an
//                     array of booleans), for the caller to reduce
#pragma once

#include <pybind11/pybind11.h>

namespace host {
namespace py = pybind11;

// obj[key] and obj[key] = value (any mapping or sequence; a text key is
// interned).
py::object getitem(py::handle obj, py::handle key);
py::object getitem(py::handle obj, const char* key);
void setitem(py::handle obj, py::handle key, py::handle value);
void setitem(py::handle obj, const char* key, py::handle value);

// getattr(obj, name), the name interned.
py::object attr(py::handle obj, const char* name);

// The comparison operators, taken by truth value (bool(a OP b)).
bool eq(py::handle a, py::handle b);
bool ne(py::handle a, py::handle b);
bool lt(py::handle a, py::handle b);
bool le(py::handle a, py::handle b);
bool gt(py::handle a, py::handle b);
bool ge(py::handle a, py::handle b);
bool same_or_eq(py::handle a, py::handle b);
// a OP b as the host gives it; op is Py_EQ, Py_NE, Py_LT, Py_LE, Py_GT, Py_GE.
py::object compare(py::handle a, py::handle b, int op);

// a + b and a - b by the host's rules (a str subclass's __radd__ included).
py::object add(py::handle a, py::handle b);
py::object sub(py::handle a, py::handle b);

// fn(*args, **kw): args a tuple, kw a dict or a null handle for none.
py::object call(py::handle fn, py::handle args, py::handle kw = py::handle());
// fn() and fn(arg).
py::object call(py::handle fn);
py::object call_one(py::handle fn, py::handle arg);

// format(value, spec): what an f-string shows of the value ("" for spec
// gives str(value) for most kinds, a str unchanged).
py::object format_value(py::handle value, const char* spec = "");

// len(obj); the host's error (a raising or negative __len__) propagates
// instead of a -1 read as a size.
Py_ssize_t length(py::handle obj);

// isinstance(obj, cls), errors of a custom __instancecheck__ included.
bool is_instance(py::handle obj, py::handle cls);

}  // namespace host

// The toolkit's own: the layout of the native function object, shared by its
// type (function.cpp) and its binder (binder.cpp). Modules never include it.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

#include "spec.hpp"

namespace host {
namespace detail {
namespace py = pybind11;

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const Spec* spec;
    PyObject* globals;      // dict
    PyObject* closure;      // any (None when unused)
    PyObject* name;         // str
    PyObject* qualname;     // str
    PyObject* module;       // any
    PyObject* doc;          // any
    PyObject* defaults;     // tuple or NULL
    PyObject* kwdefaults;   // dict or NULL
    PyObject* annotations;  // dict or NULL (built on first access)
    PyObject* dict;         // instance __dict__
    PyObject* weakreflist;
    PyObject* interned;     // tuple of the parameter names as interned str
};

inline FunctionObject* as_fn(PyObject* o) { return reinterpret_cast<FunctionObject*>(o); }

// Binds (args[0:nargs], kwnames -> args[nargs:]) to the declared parameters
// with the host's rules and messages, then runs the entry checks.
std::vector<py::object> bind(FunctionObject* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// The declared check of a result (Ret), before it is returned.
py::object check_return(const Spec& s, py::object result);

}  // namespace detail
}  // namespace host

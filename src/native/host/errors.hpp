// Raising and catching the host's exceptions from C++.
//
// Every raise goes through the host: the exception instance is built by
// calling the class with the message (so a class that a module looks up late,
// such as SafetyError, can be any callable the user put there), and a cause is
// attached the way `raise X from e` does it.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace host {
namespace py = pybind11;

// Raise exc_type(message). Never returns.
[[noreturn]] void raise(py::handle exc_type, py::handle message);
[[noreturn]] void raise(py::handle exc_type, const std::string& message);
// Raise exc_type(message) from cause: __cause__ = cause, context suppressed.
[[noreturn]] void raise_from(py::handle exc_type, py::handle message, py::handle cause);
[[noreturn]] void raise_from(py::handle exc_type, const std::string& message, py::handle cause);
// Shorthands for the built-in kinds, e.g. host::type_error("...").
[[noreturn]] void type_error(const std::string& message);
[[noreturn]] void value_error(const std::string& message);
[[noreturn]] void key_error(py::handle key);  // KeyError(key), as d[key] raises it
[[noreturn]] void runtime_error(const std::string& message);
[[noreturn]] void os_error(const std::string& message);
// Raise the error currently set in the interpreter (after a failed C API call).
[[noreturn]] void throw_current();

// Turns a NULL result of a C API call into a thrown exception; steals the
// reference, as a T when the call is known to give one (a py::str from
// PyObject_Repr, a py::list from PySequence_List).
template <class T = py::object>
T steal_or_throw(PyObject* p) {
    if (!p) throw_current();
    return py::reinterpret_steal<T>(p);
}

// "Expected %s, got %.200s": the check at a call of a nested helper whose
// parameter is annotated with a built-in type, and the return-value check.
[[noreturn]] void expected_error(const char* type_name, py::handle got);
// Exactly `type` (or None when none_ok), else expected_error.
void expect_exact(py::handle value, PyTypeObject* type, bool none_ok = false);

// "Argument 'name' has incorrect type (expected T, got U)" plus, for an
// instance of a subclass of T, ". " and the sentence on subclasses.
[[noreturn]] void argument_type_error(const std::string& param, PyTypeObject* expected,
                                      py::handle got);
[[noreturn]] void argument_type_error(const std::string& param, const char* expected_name,
                                      py::handle got);

// type(x).__name__ as a UTF-8 string ("NoneType" for None).
std::string type_name(py::handle x);

// Runs f(); an exception of the host's Exception family is caught and
// returned (the exception instance); anything else (KeyboardInterrupt,
// SystemExit, ...) propagates. Returns nullopt when f completed.
template <class F>
std::optional<py::object> catch_exception(F&& f) {
    try {
        f();
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_Exception)) {
            return py::reinterpret_borrow<py::object>(e.value());
        }
        throw;
    }
    return std::nullopt;
}

// a, b, ... = obj with n targets: the items of obj in order, with the host's
// unpacking errors (not iterable, too few, too many).
std::vector<py::object> unpack(py::handle obj, size_t n);

// Import a module through the host; errors propagate.
py::object import(const char* name);
// Import, or None when the import raises an Exception-family error.
py::object try_import(const char* name);
// `from module import name`: the module's attribute, or the host's
// ImportError "cannot import name ..." (with its name and path) when the
// module lacks it; errors of the import itself propagate.
py::object import_from(const std::string& module, const char* name);
// The second half of it, on a module already imported (by a relative
// import, say): its attribute `name`, or that same ImportError.
py::object name_from(py::handle mod, const char* name);
// The full name of module `name` in the package of module `m`, whatever
// the package is called ("quorval.utils" beside "quorval.options"; `name`
// itself beside a top-level module).
std::string sibling(py::handle m, const char* name);

// hasattr(obj, name): only an AttributeError means "no"; any other error
// raised while looking the name up propagates.
bool has_attr(py::handle obj, const char* name);

// `item in container` through the host (the container's __contains__, else
// iteration); errors raised by either propagate.
bool contains(py::handle container, py::handle item);

// `with cm as value: body(value)` through the host's context-manager protocol
// (__enter__ and __exit__ looked up on the type). __exit__ sees the body's
// error, and an error it raises itself has that one as its context. Returns
// false when __exit__ suppressed the body's error.
bool with_context(py::handle cm, const std::function<void(py::handle)>& body);

// `for item in iterable: f(item)` through the host's iteration protocol,
// each item held by a strong reference while f runs; an error of the
// iteration itself propagates.
template <class F>
void for_each(py::handle iterable, F&& f) {
    py::object it = steal_or_throw(PyObject_GetIter(iterable.ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        py::object item = py::reinterpret_steal<py::object>(raw);
        f(item);
    }
    if (PyErr_Occurred()) throw_current();
}

}  // namespace host

// Raising and catching the host's exceptions from C++: raise and raise_from,
// the built-in kinds, the argument-type messages of the binder and of nested
// helpers, catching one kind of error (or any of several, a kind looked up
// once the error has come, or any error a test made then takes), and cleanups that keep the error on
// its way out (as context, or untouched).
//
// Every raise goes through the host: the exception instance is built by
// calling the class with the message (so a class that a module looks up late,
// such as SafetyError, can be any callable the user put there), and a cause is
// attached the way `raise X from e` does it.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

#include "park.hpp"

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

namespace detail {
// Runs f(); an error for which takes(error) holds is caught and returned
// (the exception instance); anything else propagates. nullopt when f
// completed.
template <class F, class Takes>
std::optional<py::object> catch_when(F&& f, Takes&& takes) {
    try {
        f();
    } catch (py::error_already_set& e) {
        if (takes(e)) return py::reinterpret_borrow<py::object>(e.value());
        throw;
    }
    return std::nullopt;
}
}  // namespace detail

// Runs f(); an error that `except kind` would take (kind a class or a tuple
// of classes) is caught and returned (the exception instance); anything
// else propagates. Returns nullopt when f completed.
template <class F>
std::optional<py::object> catch_error(py::handle kind, F&& f) {
    return detail::catch_when(std::forward<F>(f), [&](py::error_already_set& e) { return e.matches(kind); });
}

// The same for an error of any of these kinds, as `except (A, B)` takes
// them (no tuple is made).
template <class F>
std::optional<py::object> catch_error(std::initializer_list<py::handle> kinds, F&& f) {
    return detail::catch_when(std::forward<F>(f), [&](py::error_already_set& e) {
        for (py::handle kind : kinds) {
            if (e.matches(kind)) return true;
        }
        return false;
    });
}

// The same, the kind given by kind() only once an error has come, as an
// `except` clause evaluates its expression: a kind read from a late-bound
// global (a module's LinAlgError, SafetyError) is never looked up on the
// way that raises nothing. An error kind() raises propagates in place of
// the one caught.
template <class Kind, class F>
std::optional<py::object> catch_error_late(Kind&& kind, F&& f) {
    return detail::catch_when(std::forward<F>(f), [&](py::error_already_set& e) { return e.matches(kind()); });
}

// Runs f(); any error (BaseException kinds too) is caught and returned when
// takes() holds, asked once the error has come (it runs with the error set
// aside); otherwise it propagates. As `except BaseException as e: if not
// takes(): raise`.
template <class F, class Takes>
std::optional<py::object> catch_if(F&& f, Takes&& takes) {
    return detail::catch_when(std::forward<F>(f), [&](py::error_already_set&) { return takes(); });
}

// catch_error for the host's Exception family: KeyboardInterrupt, SystemExit
// and the other BaseException kinds propagate.
template <class F>
std::optional<py::object> catch_exception(F&& f) {
    return catch_error(PyExc_Exception, std::forward<F>(f));
}

// `raised` gets `pending` as its context (__context__), as an error raised
// in a `finally` block or an __exit__ records the one on its way out. Nothing
// changes when the two are the same exception.
void keep_as_context(py::error_already_set& raised, const py::error_already_set& pending);

// Runs cleanup() while `pending` is on its way out, as a `finally` block
// does: an error the cleanup raises replaces the pending one, with it as
// its context.
template <class F>
void cleanup_during(const py::error_already_set& pending, F&& cleanup) {
    try {
        cleanup();
    } catch (py::error_already_set& raised) {
        keep_as_context(raised, pending);
        throw;
    }
}

namespace detail {
// The error pending when it is made, set aside; restored when it ends, over
// (and in place of) any error raised meanwhile.
class ErrorSetAside {
public:
    ErrorSetAside() noexcept;
    ~ErrorSetAside();
    ErrorSetAside(const ErrorSetAside&) = delete;
    ErrorSetAside& operator=(const ErrorSetAside&) = delete;

private:
    PyObject* type_;
    PyObject* value_;
    PyObject* traceback_;
};
}  // namespace detail

// Runs f() for a destructor or any other cleanup that must leave the error
// state as it found it: an error pending now is set aside and restored
// afterwards, and whatever f raises (a host error or a C++ exception) is
// dropped. A thread the host ends during f is parked (park.hpp): this
// cannot let the unwind pass.
template <class F>
QUORVAL_CATCHES_UNWIND void quietly(F&& f) noexcept {
    detail::ErrorSetAside aside;
    try {
        f();
    } catch (ForcedUnwind&) {
        park_thread();
    } catch (...) {
    }
}

}  // namespace host

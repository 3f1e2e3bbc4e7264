// Raising the host's errors, the binder's type messages, and the error
// state kept across cleanups (errors.hpp).
#include "host.hpp"

namespace host {

void throw_current() {
    if (!PyErr_Occurred()) {
        PyErr_SetString(PyExc_SystemError, "error return without exception set");
    }
    throw py::error_already_set();
}

namespace {

// exc_type(message), built by calling the class as `raise cls(message)` does,
// so whatever object the module namespace holds under the name is honoured;
// the host's TypeError when the call gives anything but an exception.
py::object new_exception(py::handle exc_type, py::handle message) {
    py::object exc = call_one(exc_type, message);
    if (!PyExceptionInstance_Check(exc.ptr())) {
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
        throw_current();
    }
    return exc;
}

[[noreturn]] void throw_instance(py::handle exc) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw_current();
}

// type.__name__ as a UTF-8 string.
std::string name_of(PyTypeObject* type) {
    return utf8(attr(type_object(type), "__name__"));
}

}  // namespace

void raise(py::handle exc_type, py::handle message) { throw_instance(new_exception(exc_type, message)); }

void raise(py::handle exc_type, const std::string& message) { raise(exc_type, str(message)); }

void raise_from(py::handle exc_type, py::handle message, py::handle cause) {
    py::object exc = new_exception(exc_type, message);
    // raise exc from cause: __cause__ set, context suppressed; the context
    // is still the exception being handled, as the host records it.
    Py_INCREF(cause.ptr());
    PyException_SetCause(exc.ptr(), cause.ptr());  // steals; also sets __suppress_context__
    Py_INCREF(cause.ptr());
    PyException_SetContext(exc.ptr(), cause.ptr());  // steals
    throw_instance(exc);
}

void raise_from(py::handle exc_type, const std::string& message, py::handle cause) {
    raise_from(exc_type, str(message), cause);
}

void type_error(const std::string& message) { raise(PyExc_TypeError, message); }
void value_error(const std::string& message) { raise(PyExc_ValueError, message); }
void runtime_error(const std::string& message) { raise(PyExc_RuntimeError, message); }
void os_error(const std::string& message) { raise(PyExc_OSError, message); }

void key_error(py::handle key) {
    // KeyError(key) with the key as its one argument, as d[key] raises it.
    PyObject* tuple = PyTuple_Pack(1, key.ptr());
    if (!tuple) throw_current();
    PyErr_SetObject(PyExc_KeyError, tuple);
    Py_DECREF(tuple);
    throw_current();
}

std::string type_name(py::handle x) { return name_of(Py_TYPE(x.ptr())); }

void expected_error(const char* type_name_text, py::handle got) {
    std::string got_name = type_name(got);
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", type_name_text, got_name.c_str());
    throw_current();
}

void expect_exact(py::handle value, PyTypeObject* type, bool none_ok) {
    if (none_ok && value.is_none()) return;
    if (Py_TYPE(value.ptr()) == type) return;
    expected_error(name_of(type).c_str(), value);
}

static const char* kSubclassNote =
    "Subclasses of built-in types are rejected here; pass an instance of the exact type.";

void argument_type_error(const std::string& param, const char* expected_name, py::handle got) {
    std::string got_name = type_name(got);
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                 param.c_str(), expected_name, got_name.c_str());
    throw_current();
}

void argument_type_error(const std::string& param, PyTypeObject* expected, py::handle got) {
    std::string expected_name = name_of(expected);
    std::string got_name = type_name(got);
    int sub = PyObject_TypeCheck(got.ptr(), expected);
    py::str note(sub ? kSubclassNote : "");
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)%s%U",
                 param.c_str(), expected_name.c_str(), got_name.c_str(), sub ? ". " : "", note.ptr());
    throw_current();
}

void keep_as_context(py::error_already_set& raised, const py::error_already_set& pending) {
    PyObject* old = pending.value().ptr();
    if (old && old != raised.value().ptr()) {
        Py_INCREF(old);
        PyException_SetContext(raised.value().ptr(), old);  // steals
    }
}

namespace detail {

ErrorSetAside::ErrorSetAside() noexcept { PyErr_Fetch(&type_, &value_, &traceback_); }

ErrorSetAside::~ErrorSetAside() {
    PyErr_Clear();
    PyErr_Restore(type_, value_, traceback_);
}

}  // namespace detail

}  // namespace host

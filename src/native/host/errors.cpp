#include "host.hpp"

#include <algorithm>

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
    py::object exc = steal_or_throw(PyObject_CallOneArg(exc_type.ptr(), message.ptr()));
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
    return utf8(steal_or_throw(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__name__")));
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

std::vector<py::object> unpack(py::handle obj, size_t n) {
    // An exact tuple of the right length yields its items as iterating it would.
    if (PyTuple_CheckExact(obj.ptr()) && static_cast<size_t>(PyTuple_GET_SIZE(obj.ptr())) == n) {
        std::vector<py::object> items;
        items.reserve(n);
        for (size_t k = 0; k < n; ++k) {
            items.push_back(py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(obj.ptr(), k)));
        }
        return items;
    }
    PyObject* it = PyObject_GetIter(obj.ptr());
    if (!it) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError) || Py_TYPE(obj.ptr())->tp_iter ||
            PySequence_Check(obj.ptr())) {
            throw_current();
        }
        PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(obj.ptr())->tp_name);
        throw_current();
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    std::vector<py::object> items;
    items.reserve(std::min<size_t>(n, 16));  // n is the caller's; the items decide
    for (size_t k = 0; k < n; ++k) {
        PyObject* item = PyIter_Next(iter.ptr());
        if (!item) {
            if (PyErr_Occurred()) throw_current();
            value_error("not enough values to unpack (expected " + std::to_string(n) + ", got " +
                        std::to_string(k) + ")");
        }
        items.push_back(py::reinterpret_steal<py::object>(item));
    }
    if (PyObject* extra = PyIter_Next(iter.ptr())) {
        Py_DECREF(extra);
        value_error("too many values to unpack (expected " + std::to_string(n) + ")");
    }
    if (PyErr_Occurred()) throw_current();
    return items;
}

py::object import(const char* name) { return steal_or_throw(PyImport_ImportModule(name)); }

py::object try_import(const char* name) {
    py::object mod = py::none();
    auto failed = catch_exception([&] { mod = import(name); });
    if (failed) return py::none();
    return mod;
}

py::object import_from(const std::string& module, const char* name) {
    return name_from(import(module.c_str()), name);
}

py::object name_from(py::handle mod, const char* name) {
    PyObject* found = PyObject_GetAttrString(mod.ptr(), name);
    if (found) return py::reinterpret_steal<py::object>(found);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_current();
    PyErr_Clear();
    py::object modname = py::getattr(mod, "__name__", py::str("<unknown module name>"));
    py::object path = py::getattr(mod, "__file__", py::none());
    py::str message = path.is_none()
        ? format("cannot import name {!r} from {!r} (unknown location)", name, modname)
        : format("cannot import name {!r} from {!r} ({})", name, modname, path);
    PyErr_SetImportError(message.ptr(), modname.ptr(), path.ptr());
    throw_current();
}

std::string sibling(py::handle m, const char* name) {
    const std::string full = utf8(m.attr("__name__"));
    const auto dot = full.rfind('.');
    return (dot == std::string::npos ? std::string() : full.substr(0, dot + 1)) + name;
}

bool has_attr(py::handle obj, const char* name) {
    PyObject* v = PyObject_GetAttr(obj.ptr(), interned(name));
    if (v) {
        Py_DECREF(v);
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_current();
    PyErr_Clear();
    return false;
}

bool contains(py::handle container, py::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw_current();
    return r == 1;
}

bool with_context(py::handle cm, const std::function<void(py::handle)>& body) {
    py::handle type(reinterpret_cast<PyObject*>(Py_TYPE(cm.ptr())));
    py::object enter = steal_or_throw(PyObject_GetAttrString(type.ptr(), "__enter__"));
    py::object exit = steal_or_throw(PyObject_GetAttrString(type.ptr(), "__exit__"));
    py::object value = enter(cm);
    try {
        body(value);
    } catch (py::error_already_set& e) {
        py::object suppressed;
        py::object tb = e.trace() ? e.trace() : py::none();
        try {
            suppressed = exit(cm, e.type(), e.value(), tb);
        } catch (py::error_already_set& raised) {
            if (raised.value().ptr() != e.value().ptr()) {
                PyException_SetContext(raised.value().ptr(), e.value().inc_ref().ptr());
            }
            throw;
        }
        if (!truthy(suppressed)) throw;
        return false;
    }
    exit(cm, py::none(), py::none(), py::none());
    return true;
}

}  // namespace host

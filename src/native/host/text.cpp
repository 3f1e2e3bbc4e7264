#include "host.hpp"

#include <string>
#include <unordered_map>

namespace host {

PyObject* interned(const char* text) {
    // Keyed by content: callers may pass temporary buffers. The strings live
    // for the process, like the host's own interned names.
    static std::unordered_map<std::string, PyObject*> cache;
    auto it = cache.find(text);
    if (it != cache.end()) return it->second;
    PyObject* s = PyUnicode_InternFromString(text);
    if (!s) throw_current();
    cache.emplace(text, s);
    return s;
}

py::str to_str(py::handle x) {
    if (PyUnicode_Check(x.ptr())) return py::reinterpret_borrow<py::str>(x);
    return py::reinterpret_steal<py::str>(steal_or_throw(PyObject_Str(x.ptr())).release());
}

py::str normalized(py::handle x) {
    py::str s = to_str(x);
    // Through the str methods, so a str subclass's own strip/lower answer.
    py::object stripped = steal_or_throw(PyObject_CallMethodNoArgs(s.ptr(), interned("strip")));
    py::object lowered = steal_or_throw(PyObject_CallMethodNoArgs(stripped.ptr(), interned("lower")));
    if (!PyUnicode_Check(lowered.ptr())) {
        return py::reinterpret_steal<py::str>(steal_or_throw(PyObject_Str(lowered.ptr())).release());
    }
    return py::reinterpret_steal<py::str>(lowered.release());
}

std::string utf8(py::handle s) {
    py::object bytes = steal_or_throw(PyUnicode_AsEncodedString(s.ptr(), "utf-8", "backslashreplace"));
    return std::string(PyBytes_AS_STRING(bytes.ptr()), PyBytes_GET_SIZE(bytes.ptr()));
}

py::str repr(py::handle x) {
    return py::reinterpret_steal<py::str>(steal_or_throw(PyObject_Repr(x.ptr())).release());
}

py::str str(const std::string& s) {
    return py::reinterpret_steal<py::str>(
        steal_or_throw(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogateescape")).release());
}

py::str join_sorted(py::handle iterable, const char* sep) {
    py::object items = steal_or_throw(PySequence_List(iterable.ptr()));
    if (PyList_Sort(items.ptr()) < 0) throw_current();
    return join(items, sep);
}

py::str join(py::handle iterable, const char* sep) {
    py::str s(sep);
    return py::reinterpret_steal<py::str>(steal_or_throw(PyUnicode_Join(s.ptr(), iterable.ptr())).release());
}

py::str float_list_text(const std::vector<double>& values) {
    py::object list = steal_or_throw(PyList_New(static_cast<Py_ssize_t>(values.size())));
    for (size_t i = 0; i < values.size(); ++i) {
        PyObject* f = PyFloat_FromDouble(values[i]);
        if (!f) throw_current();
        PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), f);
    }
    return host::repr(list);
}

py::object text_set(std::initializer_list<const char*> texts) {
    py::object s = steal_or_throw(PySet_New(nullptr));
    for (const char* t : texts) {
        if (PySet_Add(s.ptr(), str(t).ptr()) < 0) throw_current();
    }
    return s;
}

py::str concat(std::initializer_list<py::handle> parts) {
    py::object out = steal_or_throw(PyUnicode_FromString(""));
    for (py::handle p : parts) {
        PyObject* joined = PyUnicode_Concat(out.ptr(), p.ptr());
        if (!joined) throw_current();
        out = py::reinterpret_steal<py::object>(joined);
    }
    return py::reinterpret_steal<py::str>(out.release());
}

}  // namespace host

// Texts through the host: str(), repr(), format, listings, interned names
// (text.hpp).
#include "host.hpp"

#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>

namespace host {

namespace {

// The texts interned so far, keyed by content; the strings live for the
// process, like the host's own interned names.
PyObject* intern_by_content(const char* text) {
    static std::unordered_map<std::string, PyObject*> cache;
    auto it = cache.find(text);
    if (it != cache.end()) return it->second;
    PyObject* s = PyUnicode_InternFromString(text);
    if (!s) throw_current();
    cache.emplace(text, s);
    return s;
}

// A direct-mapped table in front of it, keyed by the text's address: nearly
// every caller passes a literal, whose address never changes, and a hit
// then costs one short comparison instead of building and hashing a
// std::string. The comparison keeps a temporary buffer that is later
// reused at the same address with other contents from taking the old
// answer. Plain data, zero-initialised at load; the interpreter lock
// guards it as it guards the map.
struct AddressSlot {
    const char* address;
    PyObject* str;
    const char* utf8;  // the interned str's own UTF-8, alive as long as it is
};
constexpr size_t kAddressSlots = 512;  // a power of two
AddressSlot g_by_address[kAddressSlots];

inline size_t address_slot(const char* text) {
    const auto a = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(text));
    return static_cast<size_t>((a * 0x9E3779B97F4A7C15ull) >> 55) & (kAddressSlots - 1);
}

}  // namespace

PyObject* interned(const char* text) {
    AddressSlot& slot = g_by_address[address_slot(text)];
    if (slot.address == text && std::strcmp(slot.utf8, text) == 0) return slot.str;
    PyObject* s = intern_by_content(text);
    const char* utf8 = PyUnicode_AsUTF8(s);
    if (!utf8) {
        PyErr_Clear();  // not cacheable by address (text the host cannot encode back)
        return s;
    }
    slot = AddressSlot{text, s, utf8};
    return s;
}

py::str to_str(py::handle x) {
    if (PyUnicode_Check(x.ptr())) return py::reinterpret_borrow<py::str>(x);
    return str_of(x);
}

py::str str_of(py::handle x) { return steal_or_throw<py::str>(hosted([&] { return PyObject_Str(x.ptr()); })); }

py::str normalized(py::handle x) {
    py::str s = to_str(x);
    // Through the str methods, so a str subclass's own strip/lower answer.
    py::object stripped = call_method(s, "strip");
    py::object lowered = call_method(stripped, "lower");
    if (!PyUnicode_Check(lowered.ptr())) return str_of(lowered);
    return py::reinterpret_steal<py::str>(lowered.release());
}

std::string utf8(py::handle s) {
    // A str subclass is read by its value: no code of the caller's runs.
    py::object bytes = steal_or_throw(PyUnicode_AsEncodedString(s.ptr(), "utf-8", "backslashreplace"));
    return std::string(PyBytes_AS_STRING(bytes.ptr()), PyBytes_GET_SIZE(bytes.ptr()));
}

py::str repr(py::handle x) {
    return steal_or_throw<py::str>(hosted([&] { return PyObject_Repr(x.ptr()); }));
}

py::str str(const std::string& s) {
    return steal_or_throw<py::str>(
        PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogateescape"));
}

py::str join_sorted(py::handle iterable, const char* sep) {
    return join(sorted_list(iterable), sep);
}

py::str join(py::handle iterable, const char* sep) {
    py::str s(sep);
    return steal_or_throw<py::str>(hosted([&] { return PyUnicode_Join(s.ptr(), iterable.ptr()); }));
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
    py::str out = steal_or_throw<py::str>(PyUnicode_FromString(""));
    for (py::handle p : parts) out = steal_or_throw<py::str>(PyUnicode_Concat(out.ptr(), p.ptr()));
    return out;
}

}  // namespace host

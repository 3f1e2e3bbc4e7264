// Texts built the way the host builds them: str(), strip(), lower(),
// str.format, sorted-and-joined listings, and lists of floats rendered as the
// host renders them. User text only ever travels as a value, never as a
// format string.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace host {
namespace py = pybind11;

// The interned str for a name (cached for the process): attribute and
// method names, dict keys looked up on every call.
PyObject* interned(const char* text);

// x itself when it is a str instance, else str(x).
py::str to_str(py::handle x);
// str(x), exactly as the host's str() gives it: an exact str is itself, any
// other object (a str subclass too) answers through its __str__.
py::str str_of(py::handle x);
// to_str(x).strip().lower(): the normalised form used to compare names.
py::str normalized(py::handle x);
// A str instance as UTF-8 (surrogates escaped rather than failing).
std::string utf8(py::handle s);
// repr(x) through the host.
py::str repr(py::handle x);
// A new str from UTF-8 bytes.
py::str str(const std::string& s);

// template.format(*args) through the host's str.format.
template <class... Args>
py::str format(const char* tmpl, Args&&... args) {
    return py::str(tmpl).format(std::forward<Args>(args)...);
}

// sorted(items) joined with sep (host's sort, so mixed kinds raise its TypeError).
py::str join_sorted(py::handle iterable, const char* sep = ", ");
// sep.join(items) of str items.
py::str join(py::handle iterable, const char* sep = ", ");
// repr of the host list of these floats, e.g. "[-1.0, 0.0]", "[nan, inf]".
py::str float_list_text(const std::vector<double>& values);

// A new set of these texts as str: the fixed name tables of a module, made
// in its load step (never lazily in a function-local static).
py::object text_set(std::initializer_list<const char*> texts);

// Concatenation of str objects (and UTF-8 literals) through the host.
py::str concat(std::initializer_list<py::handle> parts);

}  // namespace host

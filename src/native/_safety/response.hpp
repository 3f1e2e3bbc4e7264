// Shared pieces of the response checks: locating the response, turning it
// into a float64 buffer, the element-by-element conversion, and the
// listings of offending values.
#pragma once

#include "safety.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

namespace safety {
namespace response {

// Registration, one per source file; define_response calls them in order.
void define_locate(py::module_& m);
void define_coerce(py::module_& m);
void define_support(py::module_& m);
void define_beta(py::module_& m);
void define_survival(py::module_& m);

// numpy imported for this call, or None when the import fails with an
// Exception-family error (sys.modules['numpy'] = None selects that).
py::object numpy_or_none();
// pandas likewise.
py::object pandas_or_none();

// kwargs[key] as a strong reference, None when absent (kwargs is exactly a dict).
py::object dict_entry(py::handle kwargs, const char* key);
// The model mapping: kwargs['model'] when present and truthy, else
// kwargs.get('formula'). The truth test is the host's.
py::object model_entry(py::handle kwargs);
// hasattr(obj, name): only an AttributeError counts as absent.
bool has_attr(py::handle obj, const char* name);
// The second item of a two-item tuple (subclasses unpacked by iteration,
// with the host's ValueError when the iteration disagrees); nullopt when
// `value` is not a tuple of length 2.
std::optional<py::object> pair_values(py::handle value);

// numpy.asarray(x, dtype=float).reshape(-1), held together with a
// C-contiguous float64 view of its buffer (copied contiguous only when
// numpy hands back a strided view).
struct F64 {
    py::object array;
    host::BufferView view;
    const double* data = nullptr;
    Py_ssize_t size = 0;
};
F64 as_f64(py::handle np, py::handle x);

// float() of every item of `seq` in order (lists and tuples walked by index
// with their live size, anything else through iteration); every item is held
// by a strong reference while user code runs. Returns the exception of the
// first failure (Exception family only), nullopt on success.
std::optional<py::object> element_floats(py::handle seq, std::vector<double>& out);

// The first (up to) five values for which `bad(v)` holds, scanning `n`
// doubles once and stopping as soon as five are found.
template <class Pred>
std::vector<double> first_five(const double* data, Py_ssize_t n, Pred bad) {
    std::vector<double> out;
    for (Py_ssize_t i = 0; i < n; ++i) {
        double v = data[i];
        if (bad(v, i)) {
            out.push_back(v);
            if (out.size() == 5) break;
        }
    }
    return out;
}

// The host's text of the list of these floats, e.g. "[-1.0, 0.0]".
inline py::str list_text(const std::vector<double>& values) { return host::float_list_text(values); }
// numpy's text of the float64 array of these values, e.g. "[-1.  0.]",
// as format(array, '') gives it under the print options in force.
py::str numpy_text(py::handle np, const std::vector<double>& values);

}  // namespace response
}  // namespace safety

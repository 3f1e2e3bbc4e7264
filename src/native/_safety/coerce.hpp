// The value coercion: numbers out of loosely typed user values, for E,
// Ntrials, scale and the Gaussian hyper prior's parameters. The module's
// functions `_as_float_list` and `_normalize_positive_sequence` (a flat list
// of floats) and `_coerce_length` (how many observations a value holds),
// and the floats the checks read through the first two (read_floats).
#pragma once

#include "numeric.hpp"

#include <vector>

namespace safety {

// Registers _as_float_list, _normalize_positive_sequence and _coerce_length;
// define_response calls it between the response's location and its count,
// where the module has always listed them.
void define_coercion(py::module_& m);

// The floats the module's coercion function `fn` ("_as_float_list" or
// "_normalize_positive_sequence", looked up now) reads from `values` under
// `name`. While `fn` is still this module's own function, numpy's float64
// cells are read where they lie (a float64 array is not even copied) and no
// host float is made per value; the element path and its refusal are the
// function's own. A replaced function is called, and its items read by float().
// The values are read through read() alone, as F64's are.
struct Floats {
    F64 cells;
    bool from_cells = false;
    std::vector<double> plain;
    Py_ssize_t size() const { return from_cells ? cells.size() : static_cast<Py_ssize_t>(plain.size()); }
    template <class Body>
    decltype(auto) read(Body&& body) const {
        if (from_cells) return cells.read(std::forward<Body>(body));
        return body(static_cast<const double*>(plain.data()), size());
    }
    // The values, copied out (read()).
    std::vector<double> values() const { return from_cells ? cells.values() : plain; }
};
Floats read_floats(const Call& c, const char* fn, py::handle name, py::handle values);

}  // namespace safety

// Shared pieces of the checks of exposure, trials, scale, offset and weights:
// one pass over a float64 buffer finds the first offending values, so large
// numeric arguments never become one host object per value.
#pragma once

#include "reading/reading.hpp"

#include <optional>
#include <vector>

namespace safety {
namespace values {

// Registration, one per source file; define_values calls them in order.
void define_exposure(py::module_& m);
void define_trials(py::module_& m);
void define_scale(py::module_& m);
void define_offset(py::module_& m);

// numpy.asarray(x, dtype=float).reshape(-1) with its buffer verified: native
// float64 items of one dimension. Anything else numpy (or a module in its
// place) hands back is refused with the host's TypeError, an ordinary
// failure of the numeric path.
F64 float_cells(py::handle np, const Held& x);

// n values against the number of observations the module's
// `_infer_observation_count` (looked up now) tells for kwargs: when it tells
// one and the host finds them unequal, SafetyError `message`, whose two
// placeholders take the number of values and the count.
void check_length(const Call& c, py::handle kwargs, Py_ssize_t n, const char* message);

// Raises `exc` again, an exception instance caught earlier: a failure that
// was met before its turn in the order of the rules.
[[noreturn]] inline void raise_again(py::handle exc) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    host::throw_current();
}

// numpy imported before a rule reads values that may lie in the caller's
// memory (an array's cells, read where they are): the import may run code
// of the caller's (an import hook) that moves them. A failure of the Exception
// family is kept, for the rule to raise where it has always needed numpy.
inline std::optional<py::object> import_numpy_first() {
    return host::catch_exception([] { host::import("numpy"); });
}

// Branch-free finiteness (inf - inf and NaN - NaN are NaN).
inline bool is_finite(double v) { return (v - v) == 0.0; }

// The first five of `v` for which `bad` holds, judged natively while the
// module's `math` is the host's own, else value by value with `slow`, which
// asks the replacement (every value is judged, the first five are kept).
template <class Fast, class Slow>
std::vector<double> offenders(const MathTests& m, const double* v, Py_ssize_t n, Fast bad, Slow slow) {
    if (m.native()) return first_five(v, n, bad);
    return first_five_judged(v, n, slow);
}

// The first five values of the value `source()` gives (a Held) that `bad`
// flags, judged on numpy's float64 view when numpy imports and converts it.
// The value is asked for after the import, which may run code of the
// caller's (an import hook) that moves the cells of an array it views.
// Otherwise (numpy missing, the value refused, or its cells moved before
// they were read) float() of each item decides, and `slow(math, v)` judges
// it through the module's `math`; an item float() refuses ends in
// SafetyError `unreadable`, with that refusal as its cause. A subclass of
// list or tuple is read as `subclasses` says (by index, unless the rule
// iterates the value).
template <class Source, class Fast, class Slow>
std::vector<double> value_offenders(const Call& c, Source source, const char* unreadable, Fast bad, Slow slow,
                                    SubclassItems subclasses = SubclassItems::by_index) {
    std::vector<double> found;
    auto dropped = host::catch_exception([&] {
        py::object np = host::import("numpy");
        F64 cells = float_cells(np, source());
        found = cells.read([&](const double* d, Py_ssize_t n) { return first_five(d, n, bad); });
    });
    if (!dropped) return found;
    // Cells that moved, or a list that changed, under the conversion: what
    // numpy would have read is gone, and no road reads it again.
    if (Held::moved_error(*dropped)) refuse_from(c, unreadable, *dropped);
    dropped.reset();

    std::vector<double> items;
    if (auto exc = element_floats(source(), items, subclasses)) refuse_from(c, unreadable, *exc);
    if (items.empty()) return {};
    const MathTests m(c);
    return offenders(m, items.data(), static_cast<Py_ssize_t>(items.size()), bad,
                     [&m, &slow](double v) { return slow(m, v); });
}

}  // namespace values
}  // namespace safety

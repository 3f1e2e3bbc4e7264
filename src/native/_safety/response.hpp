// Shared pieces of the response checks: locating the response, turning it
// into a float64 buffer, the element-by-element conversion, and the
// listings of offending values.
#pragma once

#include "safety.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace safety {
namespace response {

// Registration, one per source file; define_response calls them in order.
void define_locate(py::module_& m);
void define_coerce(py::module_& m);
void define_support(py::module_& m);
void define_beta(py::module_& m);
void define_survival(py::module_& m);

// Whether any item of `families` is a member of the set of `names`, as the
// host's `item in {...}` answers it: one test per item, stopping at the first
// member; an unhashable item raises the host's TypeError, except a set,
// which the host looks up as the equal frozenset.
bool any_member(py::handle families, const std::vector<const char*>& names);

// The NaN and infinity tests of the element paths, asked of the module's
// `math` as it is at call time: the host's own module is answered natively,
// a replacement through its own isnan and isinf, value by value.
class MathTests {
public:
    explicit MathTests(const Call& c);
    bool native() const { return native_; }
    bool isnan(double v) const;
    bool isinf(double v) const;
    bool isfinite(double v) const;

private:
    py::object math_;
    bool native_ = true;
};
// abs(v - round(v)) > tol with the host's round (v finite).
bool off_integer_host(double v, double tol);

// The model mapping: kwargs['model'] when present and truthy, else
// kwargs.get('formula'). The truth test is the host's.
py::object model_entry(py::handle kwargs);
using host::has_attr;
// isinstance(obj, pandas.DataFrame); false when pandas is None (missing for this call).
bool is_data_frame(py::handle pandas, py::handle obj);
// The second item of a two-item tuple (subclasses unpacked by iteration,
// with the host's ValueError when the iteration disagrees); nullopt when
// `value` is not a tuple of length 2.
std::optional<py::object> pair_values(py::handle value);
// The two items of `value`, unpacked as `a, b = value` does (the host's
// ValueError when it holds another number of items).
std::pair<py::object, py::object> unpack_pair(py::handle value);

// The host's float type, the dtype handed to numpy's conversions.
using host::float_type;
// arr.size == 0, asked of the array (numpy's or a stand-in's) through the host.
bool size_is_zero(py::handle arr);
// A new host list of these floats.
py::object float_list(const std::vector<double>& values);

// numpy.asarray(x, dtype=float).reshape(-1), held together with a
// C-contiguous float64 view of its buffer (copied contiguous only when
// numpy hands back a strided view), or the same values read straight from
// a list of plain numbers (read_number_list) into a buffer of its own.
struct F64 {
    py::object array;
    host::BufferView view;
    std::unique_ptr<double[]> own;
    const double* data = nullptr;
    Py_ssize_t size = 0;
};
F64 as_f64(py::handle np, py::handle x);

// Whether `np` (what importing numpy gave) is numpy itself: a plain module
// whose asarray is numpy's own compiled function. Only then may a list be
// read without asking it: a stand-in module answers for itself.
bool genuine_numpy(py::handle np);

// What numpy's asarray(x) gives for an exact list whose items are all
// exact floats, exact ints a double can hold, True or False, once made
// float64 (with dtype=float, or by astype(float) after it): the items'
// values, an int rounded to the nearest double (ties to even), as numpy
// rounds it. Read in one pass with no host object made and no user code run,
// so nothing can change the list under the loop (its size is still checked
// at every step). False, with `out` untouched, for any other object or
// list; the caller then converts it as before, which raises what numpy
// raises (an int too large for a double, say).
bool read_number_list(py::handle x, F64& out);
// Whether every item of the exact list `x` is an exact float, an exact int
// or a bool (no value is read).
bool plain_number_list(py::handle x);

// What the gate hands numpy's conversions (asarray and the like) for a user
// value: the value itself, except an exact list or tuple that numpy would
// walk where it lies while running code of the items' own (their __float__,
// or any method numpy asks of them), at any depth of nesting. Such a value
// is handed as a snapshot: tuples of its items, each exact list or tuple
// among them snapshotted in turn, every item held by a strong reference. An
// item that changes a list of the structure cannot change what numpy
// converts, and the result is the conversion of the snapshot. (numpy reads
// past the end of a list that shrinks under its conversion.) A value whose
// items, at every depth, run no code but the host's and numpy's own (the
// host's exact numbers, text and None, numpy's number scalars) is handed as
// it is.
py::object numpy_input(py::handle x);
// np.asarray(x), x handed as numpy_input hands it.
py::object asarray(py::handle np, py::handle x);

// The response as the support checks read it. `object` is what the
// module's `_extract_response_array(kwargs)` (looked up now) returns, None
// for no response. While that name still holds this module's own function,
// and the located response is a list of plain numbers under numpy itself,
// no array is built for it: `native` is set and `cells` holds the values
// numpy's conversions would give; `object` is then unset.
struct Response {
    py::object object;
    F64 cells;
    bool native = false;
};
Response extract_response(const Call& c, py::handle kwargs);

// The floats the module's coercion function `fn` ("_as_float_list" or
// "_normalize_positive_sequence", looked up now) reads from `values` under
// `name`. While `fn` is still this module's own function, numpy's float64
// cells are read where they lie (a float64 array is not even copied) and no
// host float is made per value; the element path and its refusal are the
// function's own. A replaced function is called, and its items read by float().
struct Floats {
    F64 cells;
    bool from_cells = false;
    std::vector<double> plain;
    const double* data() const { return from_cells ? cells.data : plain.data(); }
    Py_ssize_t size() const { return from_cells ? cells.size : static_cast<Py_ssize_t>(plain.size()); }
};
Floats read_floats(const Call& c, const char* fn, py::handle name, py::handle values);

// float() of every item of `seq` in order, appended to `out` (lists and
// tuples walked by index with their live size, anything else through
// iteration); every item is held by a strong reference while user code runs.
// Errors propagate.
void append_floats(py::handle seq, std::vector<double>& out);
// The same, returning the exception of the first failure (Exception family
// only), nullopt on success.
std::optional<py::object> element_floats(py::handle seq, std::vector<double>& out);

// How many values of data[start, end) break `bad`, as a double. Eight
// independent floating-point accumulators: the form the compiler vectorises
// for comparisons of doubles without one long dependency chain.
template <class Pred>
inline double count_hits(const double* data, Py_ssize_t start, Py_ssize_t end, Pred& bad) {
    double h[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    Py_ssize_t i = start;
    for (; i + 8 <= end; i += 8) {
        for (int k = 0; k < 8; ++k) h[k] += bad(data[i + k], i + k) ? 1.0 : 0.0;
    }
    for (; i < end; ++i) h[0] += bad(data[i], i) ? 1.0 : 0.0;
    return ((h[0] + h[1]) + (h[2] + h[3])) + ((h[4] + h[5]) + (h[6] + h[7]));
}

// The first (up to) five values for which `bad(v, i)` holds, in order, from
// one pass over `n` doubles that stops once five are found. Blocks are
// screened first with a branch-free reduction the compiler vectorises; only
// a block holding an offender is walked value by value. `bad` must be free
// of side effects and written without short-circuit operators.
template <class Pred>
std::vector<double> first_five(const double* data, Py_ssize_t n, Pred bad) {
    constexpr Py_ssize_t kBlock = 1024;
    std::vector<double> out;
    for (Py_ssize_t start = 0; start < n; start += kBlock) {
        const Py_ssize_t end = n - start < kBlock ? n : start + kBlock;
        if (count_hits(data, start, end, bad) == 0.0) continue;
        for (Py_ssize_t i = start; i < end; ++i) {
            if (bad(data[i], i)) {
                out.push_back(data[i]);
                if (out.size() == 5) return out;
            }
        }
    }
    return out;
}

// The first (up to) five of n values for which `judge(v)` holds, every value
// judged in order: the road where a replaced `math` answers for each value.
template <class Judge>
std::vector<double> first_five_judged(const double* data, Py_ssize_t n, Judge judge) {
    std::vector<double> out;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (judge(data[i]) && out.size() < 5) out.push_back(data[i]);
    }
    return out;
}

// Branch-free tests on one double (NaN compares false everywhere).
inline bool is_nan(double v) { return v != v; }
inline bool is_inf(double v) { return __builtin_fabs(v) == __builtin_inf(); }
// |v - round(v)| > tol for 0 <= v, rounding half to even as numpy's round
// and the host's round do: below 2**52, adding and removing 2**52 rounds v
// to the nearest integer in the default (to-nearest-even) mode, exactly;
// from 2**52 on every double is an integer. Meaningless for negative,
// infinite or NaN v, which the callers reject or skip by other tests. Exact
// IEEE arithmetic is required: the build never enables fast-math, which
// would fold (v + c) - c away.
inline bool off_integer(double v, double tol) {
    const double two52 = 4503599627370496.0;
    return (v < two52) & (__builtin_fabs(v - ((v + two52) - two52)) > tol);
}

// The host's text of the list of these floats, e.g. "[-1.0, 0.0]".
inline py::str list_text(const std::vector<double>& values) { return host::float_list_text(values); }
// numpy's text of the float64 array of these values, e.g. "[-1.  0.]",
// as format(array, '') gives it under the print options in force.
py::str numpy_text(py::handle np, const std::vector<double>& values);

}  // namespace response
}  // namespace safety

// The gate's numbers, shared by the response, value, hyperparameter and
// random-effect checks:
//
//   float64 cells   F64 and as_f64 (numpy's float64 view of a value, or the
//                   values of a list of plain numbers read where they lie),
//                   read_number_list and the number kinds it reads,
//                   read_list_in_place, size_is_zero, float_list
//   numpy's own     genuine_numpy, numpy_array, numpy_based, number_kind:
//                   numpy itself and its types (defined in numpy_types.cpp)
//   numpy's input   numpy_input and asarray: what numpy's conversions are
//                   handed for a user value (defined in numpy_input.cpp);
//                   with_asarray, numpy imported and its array of a value
//                   under one catch; numpy_flat, the flattening that the
//                   coercion functions and the response's array try first
//   float() items   append_floats and element_floats, the element paths
//   tests           MathTests (NaN and infinity through the module's `math`),
//                   is_nan, is_inf, off_integer, off_integer_host
//   offenders       first_five, first_five_judged, count_hits: the first
//                   values that break a rule, from one pass over a buffer
//   listings        list_text and numpy_text, the texts of the offenders
#pragma once

#include "safety.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace safety {

// numpy.asarray(x, dtype=float).reshape(-1), held together with a
// C-contiguous float64 view of its buffer (copied contiguous only when
// numpy hands back a strided view), or the same values read straight from
// a list of plain numbers (read_number_list) into a buffer of its own.
//
// A view is read right after it is taken, with nothing run in between: the
// cells may be the caller's own (an array handed in), which code of the
// caller's could move (an array resized in place frees its old cells). A
// check that converts another value, or runs any other code of the
// caller's, before it reads these cells holds them first (hold), and reads
// them only while they are still held (held).
struct F64 {
    py::object array;
    host::BufferView view;
    std::unique_ptr<double[]> own;
    const double* data = nullptr;
    Py_ssize_t size = 0;

    // Whose memory the cells lie in, when it is not the gate's: the array
    // of numpy's own at the root of the view's base chain (the one that
    // owns the memory and that resizing moves), with where its memory lay
    // when the cells were held.
    py::object root;
    const void* root_data = nullptr;
    Py_ssize_t root_bytes = 0;

    // Held for a read after code of the caller's: nothing to do for cells
    // in the gate's own buffer; cells in memory a root of numpy's own owns
    // are watched through that root; any other cells (memory of another
    // kind of object) are copied into a buffer of the gate's own. Runs no
    // code of the caller's but numpy's attribute `base`.
    void hold();
    // Right before the read: whether the cells are where they were held,
    // their root's memory not moved or resized since. Runs no code.
    bool held() const;
};
F64 as_f64(py::handle np, py::handle x);

// numpy's own, decided in one place (numpy_types.cpp) by what no code in
// the host can forge. genuine_numpy: whether `np` (what importing numpy
// gave) is numpy itself, a plain module whose asarray is numpy's own
// compiled function; only then may a list be read without asking it (a
// stand-in module answers for itself). The first time it is, numpy's own
// types are learned from what that function hands back (the module's load
// does it when numpy is there then); until they are, no type counts as
// numpy's own and every road that asks takes its general form.
bool genuine_numpy(py::handle np);
void learn_numpy_types(py::handle np);
// Whether x is exactly numpy's ndarray.
bool numpy_array(py::handle x);
// Whether t is numpy's ndarray or one of numpy's scalar types, or derives
// from one of them along its real base chain (tp_base, which the host keeps
// compatible with the layout; never the MRO, which a metaclass may fill).
bool numpy_based(PyTypeObject* t);
// The host's TypeError, before anything is asked of it, for an object whose
// type names numpy's ndarray or generic in its MRO without deriving from
// them and without a compiled type on its base chain that names them
// (numpy's text and bytes scalars do, after the host's str and bytes): a
// metaclass's mro() can put them there, and so can a class statement that
// lists one of numpy's abstract scalar types beside a list. The attributes
// and slots such a type finds there are numpy's own, and they read an
// object of another layout as numpy's (numpy, and the host's float(),
// crash on it). Nothing for any other object.
void refuse_claimed_numpy(py::handle x);
// Whether `root` is t or lies on t's real base chain (tp_base).
inline bool derives_from(PyTypeObject* t, PyTypeObject* root) {
    for (; t; t = t->tp_base) {
        if (t == root) return true;
    }
    return false;
}

// An IEEE half-precision value as the double numpy widens it to: exact for
// every finite value; an infinity or NaN keeps its sign and a NaN its
// payload, shifted into place.
inline double half_to_double(uint16_t h) {
    const uint64_t sign = static_cast<uint64_t>(h & 0x8000u) << 48;
    const unsigned exponent = (h >> 10) & 0x1fu;
    const unsigned fraction = h & 0x3ffu;
    double v;
    if (exponent == 0x1fu) {
        const uint64_t bits = sign | 0x7ff0000000000000ull | (static_cast<uint64_t>(fraction) << 42);
        std::memcpy(&v, &bits, sizeof v);
        return v;
    }
    if (exponent == 0) {
        v = std::ldexp(static_cast<double>(fraction), -24);  // zero or subnormal
    } else {
        v = std::ldexp(static_cast<double>(fraction | 0x400u), static_cast<int>(exponent) - 25);
    }
    return sign ? -v : v;
}

// How an item of a type is read as a plain number, the same for every item
// of the type: the kinds read_number_list reads, and Other for the rest.
enum class NumberKind : unsigned char {
    Other, Float, Int, Bool, None, Float32, Half,
    Int8, Int16, Int32, Int64, UInt8, UInt16, UInt32, UInt64, NumpyBool,
};
// The kind of the items of exact type `t`: the host's float, int, bool and
// None, and numpy's own scalar types (by identity, with a size that holds
// their value).
NumberKind number_kind(PyTypeObject* t);

// The value of `item`, of kind `k` (not Other), as numpy's float conversion
// gives it; false for an int too large for a double (no error is left set).
inline bool number_value(PyObject* item, NumberKind k, double& v) {
    // numpy keeps a scalar's value right after the object header.
    struct Layout8 { PyObject_HEAD int64_t value; };
    struct Layout4 { PyObject_HEAD int32_t value; };
    struct Layout2 { PyObject_HEAD int16_t value; };
    struct Layout1 { PyObject_HEAD int8_t value; };
    auto at = [item](size_t offset) { return reinterpret_cast<const unsigned char*>(item) + offset; };
    switch (k) {
        case NumberKind::Float:
            v = PyFloat_AS_DOUBLE(item);  // numpy's float64 is laid out as the host's float
            return true;
        case NumberKind::Int:
            // Correctly rounded, as numpy's float conversion of an int (the
            // host's float()) gives it; a one-digit int is read directly.
            v = PyLong_AsDouble(item);
            if (v == -1.0 && PyErr_Occurred()) {
                PyErr_Clear();  // too large: the caller's conversion raises it afresh
                return false;
            }
            return true;
        case NumberKind::Bool:
            v = item == Py_True ? 1.0 : 0.0;
            return true;
        case NumberKind::None:
            v = __builtin_nan("");  // numpy's float of None
            return true;
        case NumberKind::Float32: {
            float f;
            std::memcpy(&f, at(offsetof(Layout4, value)), sizeof f);
            v = static_cast<double>(f);
            return true;
        }
        case NumberKind::Half: {
            uint16_t h;
            std::memcpy(&h, at(offsetof(Layout2, value)), sizeof h);
            v = half_to_double(h);
            return true;
        }
#define QUORVAL_INT_KIND(KIND, TYPE, LAYOUT)                      \
        case NumberKind::KIND: {                                  \
            TYPE x;                                               \
            std::memcpy(&x, at(offsetof(LAYOUT, value)), sizeof x); \
            v = static_cast<double>(x);                           \
            return true;                                          \
        }
        QUORVAL_INT_KIND(Int8, int8_t, Layout1)
        QUORVAL_INT_KIND(Int16, int16_t, Layout2)
        QUORVAL_INT_KIND(Int32, int32_t, Layout4)
        QUORVAL_INT_KIND(Int64, int64_t, Layout8)
        QUORVAL_INT_KIND(UInt8, uint8_t, Layout1)
        QUORVAL_INT_KIND(UInt16, uint16_t, Layout2)
        QUORVAL_INT_KIND(UInt32, uint32_t, Layout4)
        QUORVAL_INT_KIND(UInt64, uint64_t, Layout8)
#undef QUORVAL_INT_KIND
        case NumberKind::NumpyBool: {
            unsigned char b;
            std::memcpy(&b, at(offsetof(Layout1, value)), sizeof b);
            v = b ? 1.0 : 0.0;
            return true;
        }
        case NumberKind::Other:
            break;
    }
    return false;
}

// What numpy's asarray(x) gives for an exact list whose items are all
// plain numbers, once made float64 (with dtype=float, or by astype(float)
// after it; both convert item by item to the same doubles): exact floats,
// exact ints a double can hold (rounded to the nearest double, ties to
// even, as numpy rounds them), True and False, None (NaN, as numpy's float
// conversion gives it), and numpy's own real number scalars of their exact
// types (float64, float32, float16, the signed and unsigned integers,
// numpy's bool), whose values are read from where numpy keeps them. Read
// in one pass with no host object made and no user code run, so nothing
// can change the list under the loop (its size is still checked at every
// step). False, with `out` untouched, for any other object or list; the
// caller then converts it as before, which raises what numpy raises (an
// int too large for a double, say) or takes the road it always took (a
// complex or long double scalar, a subclass of any of these types).
bool read_number_list(py::handle x, F64& out);
// read_number_list of x when x is an exact list and `np` (what importing
// numpy gave) is numpy itself (genuine_numpy), asked in that order: the
// values numpy's own conversion would give, without asking numpy. False
// otherwise, `out` untouched.
bool read_list_in_place(py::handle np, py::handle x, F64& out);
// Whether every item of the exact list `x` is of the kinds read_number_list
// reads, any exact int included (no value is read).
bool plain_number_list(py::handle x);

// What the gate hands numpy's conversions (asarray and the like) for a user
// value. numpy walks a list or tuple of the caller's where it lies, with
// the size it read first, while code of the items' own runs (their
// __float__, any attribute numpy asks of them) and while allocations run
// garbage collections (gc.callbacks, finalizers): code that shrinks a list
// then makes numpy read past its end. So every exact list and tuple numpy
// would walk is handed as a snapshot: a tuple of its items, each held by a
// strong reference, each list or tuple among them snapshotted in turn, down
// to numpy's depth. Every object of a user's class in it (a subclass of
// list or tuple too) is handed as a stand-in of a fixed class, chosen by
// the object's type alone, which the gate asks nothing: numpy's asks of it
// (the buffer, __array_struct__, __array_interface__, __array__, len(),
// iteration, float(), int(), truth, str(), repr()) reach the object when
// numpy makes them, once each, so numpy finds what it would find on the
// object itself, however the answers change from one ask to the next or
// whatever code run meanwhile has moved. Only the items a stand-in's
// iteration reads are not handed to numpy as they come: they are
// snapshotted as above, one level deeper, so that a sequence of the
// object's own is never walked by numpy where it lies. A class of a
// user's metaclass is handed as a stand-in numpy takes as one value. An
// object whose class only claims numpy's types is refused
// (refuse_claimed_numpy). Objects of compiled classes are looked at as
// numpy looks at them: one that exports a buffer or answers an array
// protocol, or is no sequence, is handed as it is; a sequence is read (its
// len(), then its iteration) and snapshotted, and one whose len() fails,
// or whose iteration fails with KeyError, is handed as a stand-in of the
// one value numpy takes it for (numpy would ask it again). numpy's arrays
// and the values numpy takes as scalars by their type (numbers, text,
// None, numpy's scalars) are handed as they are. A value whose items, at
// every depth, are plain numbers of the kinds read_number_list reads is
// handed as it is: numpy's conversion of it runs no code of the caller's
// and allocates no object a collection could follow.
// `stand_ins`, when given, is set to whether any stand-in was handed (the
// stand-ins a stand-in's iteration makes lie inside one).
py::object numpy_input(py::handle x, bool* stand_ins = nullptr);
// numpy's array of objects `arr` with each stand-in it holds replaced by the
// object it stands for: the array itself when it is the gate's alone
// (numpy's own array type, holding its own memory, no base, no weak
// reference, and `arr` the only reference, so hand it over with std::move),
// else a copy of it (numpy's own copy) once a stand-in is found, so that no
// array of the caller's is written (its __array__ may hand back an array of
// its own, holding a stand-in it reached). Any other array (a subclass, a
// replacement's result, or one of no objects) is handed back as it is.
py::object put_back_origins(py::object arr);
// np.asarray(x), x handed as numpy_input hands it, holding the caller's
// objects where it holds objects.
py::object asarray(py::handle np, py::handle x);

// arr.size == 0, asked of the array (numpy's or a stand-in's) through the host.
bool size_is_zero(py::handle arr);
// A new host list of these floats.
py::object float_list(const std::vector<double>& values);

// numpy imported now, np.asarray(x) (x handed as numpy_input hands it),
// then body(np, arr), in that order and under one catch of the Exception
// family: the error that ended any of it (numpy missing, a value numpy
// cannot convert, an error of body's), or nullopt when all of it completed.
template <class Body>
std::optional<py::object> with_asarray(py::handle x, Body body) {
    return host::catch_exception([&] {
        py::object np = host::import("numpy");
        py::object arr = asarray(np, x);
        body(static_cast<const py::object&>(np), static_cast<const py::object&>(arr));
    });
}

// numpy's flat form of a user value, the first road of the coercion
// functions and of the response's array: numpy's array of the value
// (with_asarray), then an empty list when the array holds nothing (its size
// is 0), else what `flatten(arr)` makes of it. nullopt when any of it fails
// with an error of the Exception family, the error dropped: the caller's
// own road decides then.
template <class Flatten>
std::optional<py::object> numpy_flat(py::handle x, Flatten flatten) {
    py::object result;
    auto failed = with_asarray(x, [&](const py::object&, const py::object& arr) {
        result = size_is_zero(arr) ? py::object(py::list()) : py::object(flatten(arr));
    });
    if (failed) return std::nullopt;
    return result;
}

// float() of every item of `seq` in order, appended to `out` (lists and
// tuples walked by index with their live size, anything else through
// iteration); every item is held by a strong reference while user code runs.
// Errors propagate.
void append_floats(py::handle seq, std::vector<double>& out);
// The same, returning the exception of the first failure (Exception family
// only), nullopt on success.
std::optional<py::object> element_floats(py::handle seq, std::vector<double>& out);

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

}  // namespace safety

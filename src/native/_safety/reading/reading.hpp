// How the gate reads a caller's values: the one header the checks include.
//
// One rule. The gate reads natively only what no code of the caller's can
// run on while it is read: exact float, int, bool and None, numpy's own
// scalar types, exact lists and tuples of these, and arrays of numpy's
// number and bool dtypes, held and watched (Held). Everything else (an
// object of a user's class; a subclass of the host's numbers, of numpy's
// scalars, of list or tuple; a user's sequence; an array of objects; a
// pandas object; a dict, set or generator) goes down numpy's own road,
// handed the caller's value itself: numpy.asarray(x), then astype(float),
// or asarray(x, dtype=float), and the element path, float() of each item,
// where numpy fails. The gate holds nothing of such a value but a strong
// reference while numpy reads it, and reads only what numpy handed back,
// taken as anything a replaceable module hands back is (Held::take), so
// numpy's values, the order of its asks, its memory and its time follow by
// construction.
//
// One refusal comes first: a class that names numpy's types in its method
// resolution order without deriving from them is refused where a quiet walk
// sees it before numpy is handed the value (refuse_claims): numpy, and the
// host's float(), read such an object as a layout it does not have. A class
// the caller's code gives while numpy converts meets numpy as it is.
#pragma once

#include "reading/cells.hpp"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace safety {

// ------------------------------------------------------------ kept arrays and their cells

class Held {
public:
    Held() = default;

    // The caller's own object, or one the gate made of the caller's items (a
    // list), handed to numpy's conversions as it is. An array of numpy's is
    // watched as take() watches one (a view of the caller's can be left
    // pointing at freed cells by code that runs after the gate first saw
    // it), but never copied: its memory is the caller's, and numpy would
    // read it where it lies.
    static Held as_is(py::object obj);

    // What numpy (or a module put in its place) has just handed back, taken
    // before any other code runs. An array of numpy's (its exact array
    // type, known by what no code in the host can forge: see numpy_array)
    // is kept with what its memory rests on, found along its base chain
    // without running code:
    //   - the array owns its memory: watched as its own root (a resize in
    //     place or a new state moves its cells too);
    //   - memory that another array of numpy's owns (the root of the chain:
    //     the array is a view of it), or a bytes object or a bytearray whose
    //     buffer numpy's memoryview holds: watched from now on;
    //   - any other memory (a ctypes object, an address some object's
    //     interface gave, ...): copied now into an array of numpy's own that
    //     the gate alone holds.
    // Anything else that exports a buffer (what a replaced numpy handed
    // back: a memoryview, an array of another kind, an object of the
    // caller's) cannot be watched either: its float64 items, when it holds
    // them, are copied now, and the cells F64 reads of it are that copy.
    // The rest (a list, say) is kept as it is.
    static Held take(py::object obj);

    explicit operator bool() const { return static_cast<bool>(obj_); }
    // The object itself, for what reads no cells: its shape, size or dtype,
    // or handing it back to the caller.
    const py::object& object() const { return obj_; }
    // Whether it is exactly an array of numpy's.
    bool array() const { return array_; }
    // Whether it is the caller's own object (as_is).
    bool callers() const { return callers_; }
    // The float64 items an object that is no array of numpy's exported when
    // it was taken, copied then (take): null when it exported none or other
    // items; `exported()` tells whether it was such an object at all.
    struct Copied {
        std::vector<double> values;
        bool flat;
    };
    bool exported() const { return exported_; }
    const std::shared_ptr<const Copied>& copied() const { return copied_; }
    // What the array's memory rests on: its own root when it owns it (or a
    // bytes root), else the root of the view, empty for what is not an
    // array of numpy's, or holds nothing.
    const py::object& root() const { return root_; }
    PyTypeObject* ndarray() const { return ndarray_; }
    // Whether its cells still lie where they lay and mean what they meant
    // (Watch::holds for a view; always for the rest). Runs no code.
    bool holds() const { return view_.holds(); }
    // The object, once holds() says so; else the RuntimeError of moved().
    py::handle checked() const;
    // obj.name(*args): for an array of numpy's, checked and called at once
    // (a method of numpy's own type, found without making a bound method,
    // so nothing runs in between); for anything else, called as the host
    // calls it. The result is taken (take).
    template <class... Args>
    Held call_method(const char* name, Args&&... args) const {
        PyObject* const stack[] = {nullptr, py::handle(args).ptr()...};
        return method(name, stack, sizeof...(Args) + 1);
    }

    // The caller's object whose cells, or those of what numpy made of it,
    // were found moved: nothing is ever read of it (holds() is false), and a
    // read raises moved()'s error.
    static Held unreadable(py::object obj);

    // The RuntimeError raised when cells moved, and whether an exception
    // caught is that one: what was being read is no longer what the gate
    // took, and the road refuses the value.
    [[noreturn]] static void moved();
    static bool moved_error(py::handle exc);
    // A new instance of that RuntimeError, to stand as a failure's cause.
    static py::object moved_exception();

private:
    Held method(const char* name, PyObject* const* stack, size_t n) const;
    // Finds what an array of numpy's rests on (nothing for anything else);
    // false for memory that nothing here can watch.
    bool classify();
    // The buffer of an object that is no array of numpy's, copied (take).
    void copy_export();

    host::Kept obj_;
    bool array_ = false;
    bool callers_ = false;
    bool exported_ = false;
    std::shared_ptr<const Copied> copied_;
    host::Kept root_;
    PyTypeObject* ndarray_ = nullptr;
    Watch view_;  // for a view of memory another object owns
};

// numpy.<name>(x) or numpy.<name>(x, dtype=float) (`float_dtype`), the
// function looked up on `np` first (which may run code of the caller's); the
// result taken (Held::take). In a value of the caller's, classes that only
// claim numpy's types are refused first (refuse_claims); what numpy handed
// back is not walked again. A value that is no array of numpy's is handed as
// it is: numpy's own road reads it. The caller's own array is taken afresh
// right before the call (numpy reads it as it is then); an array that owns
// its memory is handed as it is; a watched view is checked and handed at once
// to a function of numpy's own compiled module (nothing runs in between); the
// caller's own view goes to a function of the caller's as numpy's road would
// hand it, and is checked once it returns (a new state given to its root
// meanwhile leaves what came back read from cells that are no longer the
// value's); a view the gate made goes to such a function as numpy's own copy,
// which no code of the caller's can move.
Held numpy_call(py::handle np, const char* name, const Held& given, bool float_dtype = false);

// float64 cells for one native pass: the values of a list read where they
// lie (read_number_list), or numpy's float64 array of a value, flattened.
// The cells are read only through read(), which first checks (Watch) that
// they still lie where they were taken, so that no check can read cells
// that code of the caller's has moved since; cells of what is not numpy's
// own array (a replaced numpy's buffer) are copied when taken.
class F64 {
public:
    F64() = default;
    // These values, the gate's own.
    F64(std::unique_ptr<double[]> values, Py_ssize_t n) : own_(std::move(values)), data_(own_.get()), size_(n) {}
    // The cells of `arr`: native float64 items, C-contiguous; anything else
    // is refused with the host's TypeError "<source> did not give a native
    // float64 array" (numpy, or a replacement, may hand back any buffer).
    static F64 of(const Held& arr, const char* source);
    // The same, or nullopt for any other buffer (no error is raised).
    static std::optional<F64> try_of(const Held& arr);

    Py_ssize_t size() const { return size_; }
    // Whether the cells still lie where they were taken and mean what they
    // meant (read() would read them). Runs no code.
    bool holds() const { return own_ || size_ == 0 || watch_.holds(); }
    // Whether the cells came as one dimension (a list's values do).
    bool flat() const { return flat_; }
    // Whether the cells are the gate's own (read from a list, or copied).
    bool own() const { return static_cast<bool>(own_); }
    // body(data, size), the cells checked first: Held::moved() when they
    // moved. body must run no code of the caller's while it reads them (a
    // native pass; copying the values out for later is fine).
    template <class Body>
    decltype(auto) read(Body&& body) const {
        if (!own_ && size_ > 0 && !watch_.holds()) Held::moved();
        return body(static_cast<const double*>(data_), size_);
    }
    // The values, copied out of the cells (read()).
    std::vector<double> values() const {
        return read([](const double* d, Py_ssize_t n) { return std::vector<double>(d, d + n); });
    }

private:
    host::Kept array_;  // keeps the cells' array alive
    Watch watch_;
    std::shared_ptr<const double[]> own_;  // cells of the gate's own (copied, or shared with a Held's copy)
    const double* data_ = nullptr;
    Py_ssize_t size_ = 0;
    bool flat_ = true;
};

// numpy.asarray(x, dtype=float).reshape(-1) as float64 cells, taken right
// after numpy hands them back (numpy_call); an exact list of plain numbers
// is read where it lies (read_list_in_place).
F64 as_f64(py::handle np, const Held& x);
inline F64 as_f64(py::handle np, py::handle x) { return as_f64(np, Held::as_is(py::reinterpret_borrow<py::object>(x))); }

// ------------------------------------------------------------ numpy's own

// numpy's own, decided by what no code in the host can replace
// (numpy_types.cpp): its types are learned from the table of numpy's C
// interface that its compiled module hands every extension built on numpy,
// checked and read by the fixed places of ndarray, generic and the scalar
// types; no function of numpy's is called for it, so a wrapper put in place
// of numpy.asarray changes nothing. Until they are learned (numpy not yet
// loaded, or its compiled module kept out of the module table by a caller),
// numpy's array type and generic scalar type are known as met: compiled
// types under numpy's own full name, right under the host's object. Only
// numpy's scalar types are then unknown, and read by numpy's road.
//
// Whether fn is a function of numpy's own compiled module.
bool numpy_function(py::handle fn);
// Whether `np` (what importing numpy gave) is numpy itself, a plain module
// whose asarray is numpy's own compiled function; only then is a list of
// plain numbers read without asking it (a module put in numpy's place
// answers for itself).
bool genuine_numpy(py::handle np);
// numpy's types learned now, when they are not yet and numpy is loaded.
void learn_numpy_types();
// Whether x is exactly numpy's ndarray.
bool numpy_array(py::handle x);

// What a type's method resolution order claims, read by pointers alone:
//   numpy   it names numpy's ndarray or generic without deriving from them
//           (and without a compiled base that names them, as numpy's own
//           text and bytes scalars do);
//   forged  it names a type outside the closure of its real bases whose
//           layout chain holds a compiled type not on its own (a
//           metaclass's mro() naming the host's NoneType, say).
// Code of such a type reads the object as a layout it does not have. The
// verdict on the last sound class is kept while its MRO and bases are the
// tuples it was made on; the record lets go of what it replaces only when
// the call ends (host::let_go), so a pointer, size or class read before a
// judgement is still good after it.
enum class Claim : unsigned char { none, numpy, forged };
Claim claim_of(PyTypeObject* t);
// The host's TypeError for an object whose class claims so: "an object of
// class 'X' names numpy's types in its method resolution order without
// deriving from them", or "... names types in its method resolution order
// that are not among its bases". Nothing for any other object.
void refuse_claimed_numpy(py::handle x);
// The quiet walk before numpy is handed x: refuse_claimed_numpy of x itself,
// of every item of the exact lists and tuples x is made of (at any depth,
// each list or tuple once), and of every object of an array of objects
// among them. Pointers alone are read; nothing of the caller's runs.
void refuse_claims(py::handle x);

// ------------------------------------------------------------ numpy's road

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
// step). False, with `out` untouched, for any other object or list, which
// then goes down numpy's road (an int too large for a double, a complex or
// long double scalar, a subclass of any of these types).
bool read_number_list(py::handle x, F64& out);
// read_number_list of x when x is an exact list and `np` (what importing
// numpy gave) is numpy itself (genuine_numpy), asked in that order: the
// values numpy's own conversion would give, without asking numpy. False
// otherwise, `out` untouched.
bool read_list_in_place(py::handle np, py::handle x, F64& out);
// Whether every item of the exact list `x` is of the kinds read_number_list
// reads, any exact int included (no value is read).
bool plain_number_list(py::handle x);

// np.asarray(x) (numpy_call), x the caller's value itself.
Held asarray(py::handle np, py::handle x);

// arr.size == 0, asked of the array (numpy's, or a replacement's) through the host.
bool size_is_zero(py::handle arr);
// A new host list of these floats.
py::object float_list(const std::vector<double>& values);

// numpy imported now, np.asarray(x) (asarray), then body(np, arr), in that order and under one catch of the Exception
// family: the error that ended any of it (numpy missing, a value numpy
// cannot convert, an error of body's), or nullopt when all of it completed.
template <class Body>
std::optional<py::object> with_asarray(py::handle x, Body body) {
    return host::catch_exception([&] {
        py::object np = host::import("numpy");
        Held arr = asarray(np, x);
        body(static_cast<const py::object&>(np), static_cast<const Held&>(arr));
    });
}

// numpy's flat form of a user value, the first road of the coercion
// functions and of the response's array: numpy's array of the value
// (with_asarray), then an empty list when the array holds nothing (its size
// is 0), else what `flatten(arr)` makes of it. nullopt when any of it fails
// with an error of the Exception family, the error dropped: the caller's
// own road decides then.
// The error, when wanted, is left in `failure`.
template <class Flatten>
std::optional<Held> numpy_flat(py::handle x, Flatten flatten, std::optional<py::object>* failure = nullptr) {
    Held result;
    Held taken;
    auto failed = with_asarray(x, [&](const py::object&, const Held& arr) {
        taken = arr;
        result = size_is_zero(arr.object()) ? Held::as_is(py::list()) : flatten(arr);
    });
    if (failed) {
        // numpy's array of the value found moved once the road failed (code
        // it ran, an item's __float__, rewrote or freed the memory the
        // array lies in): the move is what ended it, so that no road reads
        // the value's cells again (listing a data frame's column, say, reads
        // the view pandas keeps of the memory that moved).
        if (taken && !taken.holds()) failed = Held::moved_exception();
        if (failure) *failure = std::move(failed);
        return std::nullopt;
    }
    return result;
}

// ------------------------------------------------------------ the element paths

// float() of one value of the caller's: an object whose class only claims
// numpy's types is refused first (refuse_claimed_numpy's TypeError). Every
// float() the gate asks of a caller's value goes through these.
double item_float(py::handle item);
py::object item_float_object(py::handle item);

// How an element path reads a list or tuple of a subclass of the two: by
// index, its own items at its size of the moment, as the checks' element
// paths walk a list or tuple (a subclass's __iter__ or __len__ is never
// asked); or through its own iteration, as any other object, where a rule
// converts "in iteration order" (the coercion's container path).
enum class SubclassItems { by_index, iterated };
// float() of every item of `seq` in order, appended to `out`: an exact list
// or tuple walked by index at its size of the moment, a subclass of either
// as `subclasses` says, anything else through iteration; every item is
// held by a strong reference while user code runs. Errors propagate.
void append_floats(py::handle seq, std::vector<double>& out, SubclassItems subclasses = SubclassItems::by_index);
// The same for what the gate keeps: an array of numpy's it took is
// iterated, its cells checked before each item is read (an item's
// __float__ may move them); anything else as above.
void append_floats(const Held& seq, std::vector<double>& out, SubclassItems subclasses = SubclassItems::by_index);
// The same, returning the exception of the first failure (Exception family
// only), nullopt on success.
std::optional<py::object> element_floats(py::handle seq, std::vector<double>& out,
                                         SubclassItems subclasses = SubclassItems::by_index);
std::optional<py::object> element_floats(const Held& seq, std::vector<double>& out,
                                         SubclassItems subclasses = SubclassItems::by_index);

// ------------------------------------------------------------ tests, scans and listings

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

// ------------------------------------------------------------ the coercion (coerce.cpp)

// Registers _as_float_list, _normalize_positive_sequence and _coerce_length;
// define_response calls it between the response's location and its count,
// where the module has always listed them.
void define_coercion(py::module_& m);

// The floats the module's coercion function `fn` ("_as_float_list" or
// "_normalize_positive_sequence", looked up now) reads from `values` under
// `name`. While `fn` is still this module's own function, numpy's float64
// cells are read where they lie (a float64 array is not even copied) and no
// host float is made per value; the element path and its refusal are the
// function's own. A replaced function is called, and its items read by
// float(). The values are read through read() alone, as F64's are.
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

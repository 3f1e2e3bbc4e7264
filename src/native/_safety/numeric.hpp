// The gate's numbers, shared by the response, value, hyperparameter and
// random-effect checks:
//
//   kept arrays     Held: what the gate keeps of a value, its cells read
//                   only where they still lie; numpy_call
//   float64 cells   F64 and as_f64 (numpy's float64 view of a value, or the
//                   values of a list of plain numbers read where they lie),
//                   read_number_list and the number kinds it reads,
//                   read_list_in_place, size_is_zero, float_list
//   float() numbers FloatItems and read_float_items: numbers of a user's
//                   class in a list, converted as numpy converts them
//                   (defined in float_items.cpp)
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

// ------------------------------------------------------------ cells in memory the gate does not own
//
// An array of numpy's may lie in memory that the gate does not own: a
// caller's array, a data frame's block, a buffer some object exports. Code of
// the caller's can run at almost any step of a check (an item's __float__, an
// import hook, a collection's callbacks and finalizers, a replaced numpy
// function), and it can free or move that memory: an array resized in place
// (ndarray.resize with refcheck=False) frees its old cells, while every view
// made of it before keeps pointing there. numpy's own conversion of a
// caller's value survives that, as it reads the value afresh; an array the
// gate made (a view, numpy's array of a value) and kept across such code
// does not. So every array the gate keeps is a Held, taken the moment numpy
// hands it back, and its cells are read, or the array handed to any code,
// only through a check made right before with nothing run in between: that
// its cells still lie where it says. When they moved, the road ends with
// the host's RuntimeError (Held::moved), which each road turns into its
// own ending (the element path, a refusal, or nothing).

// numpy's array object as numpy's C interface lays it out for every
// extension built on numpy, the same in numpy 1 and numpy 2: read directly,
// so that where an array's cells lie and what they mean is known without
// asking the array anything (its buffer, which numpy refuses for some
// dtypes, or an attribute, which a subclass may define).
struct ArrayFields {
    PyObject_HEAD
    char* data;
    int nd;
    Py_ssize_t* dimensions;
    Py_ssize_t* strides;
    PyObject* base;
    PyObject* descr;
    int flags;
    PyObject* weakreflist;
};
inline const ArrayFields* array_fields(PyObject* arr) { return reinterpret_cast<const ArrayFields*>(arr); }
// The head of a dtype of numpy's, alike in its interface 1.x and 2.x.
struct DescrFields {
    PyObject_HEAD
    PyTypeObject* typeobj;
    char kind;  // 'O' for references to objects, 'V' for records and raw bytes
};
inline char descr_kind(PyObject* descr) { return reinterpret_cast<const DescrFields*>(descr)->kind; }
// How many bytes of a dtype, from its scalar type on, say what its cells
// mean in numpy 1 and numpy 2 alike: the scalar type, kind, type character,
// byte order, flags and type number, then numpy 1's item size, alignment
// and subarray, or numpy 2's flags and item size. A dtype object of either
// is larger than the head and these bytes.
constexpr size_t kDescrSays = 32;
inline const unsigned char* descr_says(PyObject* descr) {
    return reinterpret_cast<const unsigned char*>(descr) + offsetof(DescrFields, typeobj);
}

// Where some cells lie, what they mean, and what their memory rests on: an
// array of numpy's (the view, whose cells are read), and the root that owns
// the memory (the view itself, another array of numpy's, a bytes object, or
// numpy's memoryview of a bytes object or a bytearray), each as it was when
// the cells were taken. Empty: nothing to watch.
//
// An array says where its cells lie and what they mean by its data pointer,
// its dtype, its dimensions and its strides; code of the caller's can change
// any of them under the same object: resize(refcheck=False) frees its cells
// and takes others, __setstate__ does the same and may give them another
// dtype or shape, and the allocator may hand the same address back for the
// new cells; a dtype's own __setstate__ changes what the same dtype object
// says (its byte order, say). So a watch keeps all of these, of the view
// and of the root, and what each dtype says of its cells, and holds only
// while each is what it was (the dtypes held, so that their addresses
// cannot come to name other dtypes meanwhile). An array that owns its
// memory is watched alike: it is its own root.
class Watch {
public:
    Watch() = default;
    // The cells of `view`, an array of numpy's (`ndarray` its array type,
    // or one deriving from it), whose memory `root` owns (root may be the
    // view itself), as both say now. Cells that do not lie inside the
    // root's memory as it lies now (they moved before they were taken)
    // never hold.
    Watch(py::object root, py::object view, PyTypeObject* ndarray);
    // Cells found moved already, in memory `root` stood for: they never hold.
    static Watch nowhere(py::object root);
    // Whether the view and the root say what they said, and the root's
    // memory lies where it lay (always, when empty). Runs no code.
    bool holds() const;

private:
    // What an array of numpy's says of its cells.
    struct Layout {
        host::Kept array;
        host::Kept descr;
        // What the dtype says of its cells (its scalar type, kind, byte
        // order, type number and item size, as numpy lays them out),
        // copied when taken.
        unsigned char says[kDescrSays] = {};
        const char* data = nullptr;
        int nd = 0;
        std::vector<Py_ssize_t> sizes;  // the dimensions, then the strides
        void take(py::object arr);
        bool same() const;
    };
    // The bytes [lo, hi) a layout's cells span (strides may be negative);
    // false when that cannot be told (an extent beyond any memory).
    static bool extent(const Layout& l, PyTypeObject* ndarray, const char*& lo, const char*& hi);
    // Where a root that is no array keeps its memory now, [lo, hi); false
    // when it no longer tells (numpy's memoryview released since).
    bool raw_memory(const char*& lo, const char*& hi) const;

    bool watching_ = false;
    bool stale_ = false;
    Layout view_;
    Layout root_;         // the root, when it is an array other than the view
    host::Kept raw_root_;  // the root, when it is no array
    const char* raw_lo_ = nullptr;
    const char* raw_hi_ = nullptr;
};

// What the gate keeps of a value.
class Held {
public:
    Held() = default;

    // The caller's own object, or one the gate made of the caller's items (a
    // list), handed to numpy's conversions as numpy_input hands values. An
    // array of numpy's among them is watched as take() watches one (a view
    // of the caller's can be left pointing at freed cells by code that runs
    // after the gate first saw it), but never copied: its memory is the
    // caller's, and numpy would read it where it lies.
    static Held as_is(py::object obj);

    // What numpy (or whatever stands in for it) has just handed back, taken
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
    // were found moved, or whose list changed under numpy's conversion (the
    // error that told so: `cause`): nothing is ever read of it (holds() is
    // false), and a read raises that error again.
    static Held unreadable(py::object obj, py::handle cause = py::handle());

    // The RuntimeError raised when cells moved, and whether an exception
    // caught is that one or changed()'s: either way, what was being read
    // is no longer what the gate took, and the road refuses the value.
    [[noreturn]] static void moved();
    static bool moved_error(py::handle exc);
    // The RuntimeError raised when a list numpy reads as it converts no
    // longer holds the items the gate took of it.
    [[noreturn]] static void changed();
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
    bool changed_ = false;  // unreadable: a list changed, rather than cells moved
    std::shared_ptr<const Copied> copied_;
    host::Kept root_;
    PyTypeObject* ndarray_ = nullptr;
    Watch view_;  // for a view of memory another object owns
};

// numpy.<name>(x) or numpy.<name>(x, dtype=float) (`float_dtype`), the
// function looked up on `np` first (which may run code of the caller's).
// A watched view is checked and handed at once to a function of numpy's own
// compiled module (nothing runs in between); any other function (a
// caller's wrapper) gets a copy of numpy's own making instead, which no
// code of the caller's can move. An array that owns its memory is handed
// as it is; what the gate keeps as it is goes as numpy_input hands values.
// The result is taken.
Held numpy_call(py::handle np, const char* name, const Held& x, bool float_dtype = false);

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
// after numpy hands them back: a caller's value as numpy_input hands it (a
// list of plain numbers read where it lies), a held array through
// numpy_call.
F64 as_f64(py::handle np, const Held& x);
inline F64 as_f64(py::handle np, py::handle x) { return as_f64(np, Held::as_is(py::reinterpret_borrow<py::object>(x))); }

// numpy's own, decided in one place (numpy_types.cpp) by what no code in
// the host can replace. numpy's types are learned from numpy's compiled
// module itself, found in the host's module table and known by the name
// compiled into its module definition: the table of numpy's C interface
// that it hands every extension built on numpy (its capsule _ARRAY_API),
// checked (its ABI version one of numpy 1 or numpy 2; each type compiled,
// large enough for its value, deriving from numpy's generic) and read by
// the fixed places of ndarray, generic and the scalar types. No function of
// numpy's is called for it, so a wrapper put in place of numpy.asarray, or
// of anything else of numpy's Python namespace, changes nothing. The
// module's load learns them when numpy is loaded then; until they are
// learned, learning is tried again (cheaply: two lookups in the module
// table while numpy is not loaded) by genuine_numpy and learn_numpy_types,
// never in the middle of a read. A caller can keep them from being learned
// (numpy's compiled module taken out of the module table, its table
// replaced): the gate's safety does not rest on them. numpy's array type
// and its generic scalar type are then known as met, by what no class made
// in the host can have: a compiled type under numpy's own full name
// ("numpy.ndarray", "numpy.generic"), right under the host's object, the
// array type large enough for numpy's array object. So every array of
// numpy's is watched, and every class that names numpy's types in its MRO
// judged, as when the types are learned; only numpy's scalar types are
// then unknown, and read by the general road.
//
// Whether fn is a function of numpy's own compiled module (its module's
// definition, compiled into numpy's extension, names it numpy's).
bool numpy_function(py::handle fn);
// genuine_numpy: whether `np` (what importing numpy gave) is numpy itself,
// a plain module whose asarray is numpy's own compiled function; only then
// may a list be read without asking it (a stand-in module answers for
// itself). Its answer does not depend on whether the types are learned.
bool genuine_numpy(py::handle np);
// numpy's types learned now if they are not yet and numpy is loaded; for a
// caller about to hand a value to numpy's conversion. `np` is not needed
// (the overload that takes it is the module load's).
void learn_numpy_types();
void learn_numpy_types(py::handle np);
// How many nested sequences numpy's conversion walks at most (its
// NPY_MAXDIMS: 32 for numpy 1, 64 for numpy 2); 64 while numpy's types are
// not learned.
int numpy_max_dims();
// Whether numpy's types are learned (they stay learned once they are).
bool numpy_types_learned();
// Whether x is exactly numpy's ndarray (learned, or as met).
bool numpy_array(py::handle x);
// Whether t is numpy's ndarray or generic (learned, or as met), or derives
// from one of them along its real base chain (tp_base, which the host keeps
// compatible with the layout; never the MRO, which a metaclass may fill).
bool numpy_based(PyTypeObject* t);
// The host's TypeError, before anything is asked of x, for an object whose
// type's MRO was made to name types whose code reads another layout; a
// metaclass's mro() can put any type there whose fixed part the object's
// layout has (numpy's abstract scalar types, the host's NoneType, a
// struct-sequence type beside a tuple), and so can a class statement that
// lists one of numpy's abstract scalar types beside a list. The attributes
// and slots such a type finds there read the object as a layout it does
// not have (numpy, and the host's float(), crash on it). Two tests, by
// pointers alone:
//   - with numpy's types known, a type that names numpy's ndarray or
//     generic in its MRO without deriving from them and without a compiled
//     type on its base chain that names them (numpy's text and bytes
//     scalars do, after the host's str and bytes): "an object of class 'X'
//     names numpy's types in its method resolution order without deriving
//     from them";
//   - numpy known or not, a type whose MRO holds an entry outside the
//     closure of its real bases (tp_bases, recursively, so that a base's
//     forged MRO makes its subclasses' forged too) whose layout chain
//     (tp_base, up to the host's object) holds a compiled type that is not
//     on the type's own base chain: "an object of class 'X' names types in
//     its method resolution order that are not among its bases". An entry
//     that brings in Python classes alone (a mixin a metaclass lists) is
//     harmless and passes.
// Nothing for any other object. The walk asks it of every object of a
// user's class, so it stays cheap: a walk along the MRO and the base
// chains, the closure of the bases followed only for an entry that brings
// another compiled layout. It runs no code of the caller's: pointers alone
// are read, the record of the last sound class lets go of what it replaces
// only when the call ends (host::let_go), and it raises only to refuse; so
// a pointer, size or class read before it is still good after it.
void refuse_claimed_numpy(py::handle x);
// What refuse_claimed_numpy finds of an object of class t, without raising:
// nothing, a class that names numpy's types, or one whose MRO was forged.
enum class Claim : unsigned char { none, numpy, forged };
Claim claim_of(PyTypeObject* t);
// numpy's float cast of an array of objects reads each object by the class
// it has as the cast reaches it, numpy's own scalar types by their layout;
// code run by an earlier object's __float__ may just have given it a class
// that names numpy's types (numpy's own cast of such an object dies before
// numpy 2.4). So x, when it is an array of numpy's holding objects of
// classes made in Python (the only ones whose class can be assigned), is
// cast as a copy of numpy's in which each such object is a stand-in whose
// float() judges the object's class as it is then (refuse_claimed_numpy)
// and asks the object's float(), as numpy's cast asks it. x itself for any
// other x. The copy is the gate's alone.
Held objects_stood_in(const Held& x);
// An array of objects handed to a function of the caller's in numpy's
// place goes as it is (numpy's road hands it so), and numpy's cast in that
// function meets its objects as they are: one of a class that names numpy's
// types is refused first (refuse_claimed_numpy), whatever numpy would do.
// Nothing for any other x.
void refuse_claimed_objects(const Held& x);
// The version tag the host has given t, or 0 when it holds none that is
// valid. The host gives a type a new tag after any change to it or to a
// type it derives from (its bases, its MRO, its attributes, its slots) and
// never gives one tag twice: the same type with the same tag has the same
// MRO over the same bases and the same attributes, so a verdict on a type
// may be kept by its tag.
inline unsigned int valid_tag(PyTypeObject* t) {
#if PY_VERSION_HEX < 0x030C0000
    if (!(t->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG)) return 0;
#endif
    return t->tp_version_tag;
}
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

// ------------------------------------------------------------ numbers numpy converts by float() alone
//
// numpy's asarray(x, dtype=float) of an exact list or tuple whose items are
// numbers of a user's class (a class with __float__ or __index__, a
// subclass of float or int, fractions.Fraction, decimal.Decimal), beside
// plain numbers, takes two passes. Its discovery looks at every item first
// and, for such an item, runs none of the caller's code: an object of a
// class that offers no buffer, looks its attributes up as the host does for
// any object, shows none of the array protocols on its class or among its
// own attributes (asks_find_nothing) and is no sequence is taken as one
// value after numpy's three lookups of its own attributes; a subclass of
// float or int is taken as one value by its type alone. Then numpy fills
// its float64 array item by item, in order, reading the list afresh at each
// step: None is NaN, numpy's own scalars and the host's float and int are
// read as they are, anything else is the host's float() of the item, whose
// error ends the conversion as it comes (wrapped as "setting an array
// element with a sequence." with it as the cause, when the item is a
// sequence by then). The walk hands numpy a stand-in for every such object,
// a host object each and numpy's asks forwarded through it; FloatItems
// takes numpy's steps itself, into the gate's own memory:
//   - take: every item judged, as numpy's discovery judges it, before any
//     float() (the judgement of a class is kept by its version tag, so a
//     list of one class is judged once), each item held by a strong
//     reference where its value will lie. Nothing of the caller's runs: a
//     lookup that could run code (a key of an item's dictionary that is no
//     exact str) is not made, and the item, like any that does not qualify,
//     leaves the list to the road it always took, which then asks what
//     numpy asks, once;
//   - the values: each item's class judged again right before its float()
//     (code run by an earlier item's __float__ may have assigned it: a class
//     that only claims numpy's types is refused as item_float refuses it),
//     then its value, written where the item was held.
// Which items numpy converts depends on the road (FloatRoad): where numpy
// reads the caller's list as it fills, the list must still hold, at each
// step, the item taken there; where numpy's array of objects holds the
// items as they were, they are the items taken whatever becomes of the
// list. A road that reads them again after an error (the element path)
// reads the same items (tuple).

// How numpy meets the list whose items are taken:
//   direct     asarray(x, dtype=float): every item's float(), the caller's
//              list read as numpy fills its array (offset, weights, a
//              survival response, Ntrials as a bound, ...)
//   coerced    asarray(x), then astype(float): numpy's own dtype first. A
//              subclass of int among numbers alone is read by numpy's int
//              road (its int(), not its float()), so no such list is taken
//              here; an object of a user's class makes it an array of
//              objects, which holds the items as they were, read by float()
//   extracted  the response as the response's extraction leaves it
//              (asarray(x), reshaped), then asarray(dtype=float): as
//              coerced
// A list whose dtype numpy finds to be float64 (numbers alone) is read as
// numpy fills it, on every road; one of objects is read from the array of
// objects numpy made, except on the direct road.
enum class FloatRoad : unsigned char { direct, coerced, extracted };

class FloatItems {
public:
    FloatItems() = default;
    FloatItems(FloatItems&& other) noexcept { *this = std::move(other); }
    FloatItems& operator=(FloatItems&& other) noexcept;
    FloatItems(const FloatItems&) = delete;
    FloatItems& operator=(const FloatItems&) = delete;
    ~FloatItems() { release(); }

    // The items of `x` taken into `out` when `np` (what importing numpy
    // gave) is numpy itself with its types learned, `x` an exact list or
    // tuple, and every item a plain number of the kinds read_number_list
    // reads or an object numpy converts by float() alone on `road`, as told
    // above, each told without running code of the caller's. False
    // otherwise, `out` untouched and nothing of the caller's run.
    static bool take(py::handle np, py::handle x, FloatRoad road, FloatItems& out);
    // The same for x as numpy's conversion reads it at the top of a value:
    // an exact list or tuple as take() takes it; a sequence of a user's
    // class that the walk reads ahead of numpy (read_ahead_top) read now,
    // its items then taken as take() takes them, or, when numpy would take
    // it as one value (its len() failed), x itself as the one item, whose
    // float() numpy's conversion asks. When the items read do not qualify,
    // false with `substitute` set to the list of them (see read_float_items).
    static bool take_top(py::handle np, py::handle x, FloatRoad road, FloatItems& out, py::object& substitute);

    explicit operator bool() const { return static_cast<bool>(slots_); }
    Py_ssize_t size() const { return size_; }
    // body(v, i) with the value of each item in order, as numpy's
    // conversion gives it, the items kept; an error of an item's float()
    // ends it and propagates, and so does a list changed as values() tells.
    template <class Body>
    void each(Body&& body) const {
        Seen seen;
        for (Py_ssize_t i = 0; i < size_; ++i) {
            host::Kept fresh;
            body(value_of(numpys_item(i, fresh), seen), i);
        }
        host::Kept none;
        numpys_item(size_, none);
    }
    // The values in the gate's own memory, each written where its item was
    // held; an error of an item's float() ends it and propagates. From a
    // list that numpy reads as it fills, each value is that of the item the
    // list holds at that step (numpys_item): code run meanwhile may have
    // reordered it; one it emptied or grew is refused.
    F64 values() &&;
    // The items as taken, a new tuple (before values()).
    py::object tuple() const;

private:
    // The last class met in a pass, held (its address is compared with the
    // next item's class after code of the caller's may have run), and what
    // was found of it.
    struct Seen {
        host::Kept type;
        unsigned int tag = 0;
        NumberKind kind = NumberKind::Other;
        unsigned char verdict = 0;
    };
    PyObject* held(Py_ssize_t i) const {
        PyObject* item;
        std::memcpy(&item, &slots_[i], sizeof item);
        return item;
    }
    // How an item qualifies (take): not, as a number (plain, or a subclass of
    // float or int, but for a subclass of int when `no_int_subclass`), or
    // as an object numpy converts by float() alone. Runs no code.
    enum class Taken : unsigned char { no, number, object };
    static Taken qualify(PyObject* item, Seen& seen, bool no_int_subclass);
    // The item numpy's conversion reads at step i: the one taken, or, from
    // a list numpy reads as it fills, the one the list holds there now (held
    // in `fresh`), read as numpy reads it when it qualifies, else
    // Held::changed(); a list whose length changed (numpy's own conversion
    // ends there with an error) is refused by Held::changed() too. At
    // i == size_ (the end) only the length is looked at, and null is
    // returned.
    PyObject* numpys_item(Py_ssize_t i, host::Kept& fresh) const {
        if (!live_) return i < size_ ? held(i) : nullptr;
        PyObject* live = live_.ptr();
        if (i < size_ && PyList_GET_SIZE(live) == size_ && PyList_GET_ITEM(live, i) == held(i)) return held(i);
        return live_item(i, fresh);
    }
    PyObject* live_item(Py_ssize_t i, host::Kept& fresh) const;
    // The value of one item, as numpy's conversion fills it in.
    static double value_of(PyObject* item, Seen& seen);
    void release() noexcept;

    // One slot a value: an item held (a strong reference) until its value
    // is written there.
    std::unique_ptr<double[]> slots_;
    Py_ssize_t size_ = 0;       // items taken
    Py_ssize_t converted_ = 0;  // slots [0, converted_) hold values
    host::Kept live_;           // the caller's list, when numpy reads it as it fills
};
// FloatItems::take of x on `road`, then its values into `out`; false when
// the items do not qualify (`out` untouched), an error of an item's float()
// propagates. With `substitute` given, x may also be a sequence of a user's
// class that numpy's conversion would read first (read_ahead_top): read
// now, its items taken when they qualify; when they do not, `substitute` is
// set to the list of the items read, which the caller's road then hands
// numpy in x's place (numpy would read nothing more of x), so that x is read
// once, as numpy reads it.
bool read_float_items(py::handle np, py::handle x, FloatRoad road, F64& out, py::object* substitute = nullptr);

// Whether numpy's asks of an array-like (the buffer, __array_struct__,
// __array_interface__, __array__) can find nothing on x and run none of the
// caller's code, as far as the host tells without running any: no buffer
// slot on its type, the host's own attribute lookup (no __getattr__ or
// __getattribute__ of the class's), none of the protocols' names on its
// type, and none among its own attributes, looked up as numpy looks them up
// (which makes no dictionary of an object that keeps its values inline).
// False, nothing asked, where a lookup could run code: a dictionary of the
// object's, or of a class of a type without a valid version tag, holding a
// key that is no exact str.
bool asks_find_nothing(PyObject* x);

// What the gate hands numpy's conversions (asarray and the like) for a user
// value. numpy walks a list or tuple of the caller's where it lies, with
// the size it read first, while code of the items' own runs (their
// __float__, any attribute numpy asks of them) and while allocations run
// garbage collections (gc.callbacks, finalizers): code that shrinks a list
// then makes numpy read past its end. So every exact list and tuple numpy
// would walk is handed as a snapshot: a tuple of its items, each held by a
// strong reference, each list or tuple among them snapshotted in turn, down
// to numpy's depth. Every object of a user's class in it (a subclass of
// list or tuple too, a class of a user's metaclass) is handed as a
// stand-in of a fixed class, chosen by the object's type alone, which the
// gate asks nothing: numpy's asks of it (the buffer, __array_struct__,
// __array_interface__, __array__, len(), iteration, float(), int(), truth,
// str(), repr()) reach the object when numpy makes them, once each, so
// numpy finds what it would find on the object itself, however the answers
// change from one ask to the next or whatever code run meanwhile has moved;
// each ask first refuses an object whose class, as it is then, only claims
// numpy's types (refuse_claimed_numpy). Only the items a stand-in's
// iteration reads are not handed to numpy as they come: they are
// snapshotted as above, one level deeper, so that a sequence of the
// object's own is never walked by numpy where it lies. A sequence of a
// user's class on which those asks can find nothing, as its type tells
// without running code (asks_find_nothing), is read as numpy goes on to
// read it once they fail (its len(), then its iteration), at each place
// numpy meets it and goes into it, and snapshotted at once: numpy is then
// handed tuples, never a list of its own making that code run meanwhile
// could empty. It is read so only where nothing numpy does before it runs
// code of the caller's (no stand-in that forwards numpy's asks met
// earlier), so that it is read at numpy's moment; after such a stand-in it
// gets one too, which numpy asks at its own moment. Where numpy would
// not go into it (deeper than numpy walks, or below a level numpy already
// found its values at, or where a size differs from the shape numpy found)
// it gets a stand-in instead; so does a meeting after the first at one
// depth once an object numpy alone reads has made the walk lose track of
// numpy's sizes, so that reading stays within one for each object and
// depth where numpy might have read less. Where code of the caller's may
// run during the walk or numpy's conversion, each exact list snapshotted
// is recorded with its items, and verify() checks them once numpy's
// conversion has returned. An object whose class only claims
// numpy's types is refused (refuse_claimed_numpy). An object of a compiled
// class that looks its attributes up as the host does for any object
// (asking it runs no code of the caller's) is looked at as numpy looks at
// it, ahead of numpy; one with a lookup of its own (a weak reference's
// proxy, a module with a __getattr__) gets a stand-in as above. Looked at:
// one that exports a buffer or answers an array protocol, or is no
// sequence, is handed as it is; a sequence is read (its len(), then its
// iteration) and snapshotted, and one whose len() fails, or whose
// iteration fails with KeyError, is handed as a stand-in of the one value
// numpy takes it for (numpy would ask it again). numpy's arrays and the
// values numpy takes as scalars by their type (numbers, text, None,
// numpy's scalars) are handed as they are. A value whose items, at every
// depth, are plain numbers of the kinds read_number_list reads is handed as
// it is: numpy's conversion of it runs no code of the caller's and
// allocates no object a collection could follow.
class NumpyInput {
public:
    // The caller's exact lists handed numpy as snapshots, by the walk and by
    // the stand-ins' iterations while numpy converts (numpy_input.cpp).
    class ReadAhead;

    NumpyInput(py::object value, bool stand_ins, std::shared_ptr<ReadAhead> read);
    NumpyInput(NumpyInput&&) = default;
    NumpyInput& operator=(NumpyInput&&) = default;
    // Ends the record (lists a stand-in snapshots later are not kept), and
    // lets go of what numpy was handed (host::let_go).
    ~NumpyInput();

    // What numpy is handed.
    const py::object& value() const { return value_; }
    // Whether any stand-in was handed (the stand-ins a stand-in's iteration
    // makes lie inside one): an array of objects numpy makes may hold them.
    bool stand_ins() const { return stand_ins_; }
    // Called once numpy's conversion has returned, before anything is read
    // of its result: each exact list of the caller's that numpy was handed
    // as a snapshot still holds the items the snapshot holds (numpy would
    // have read it as it fills its array), else Held::changed(). Reads
    // pointers alone.
    void verify() const;

private:
    host::Kept value_;
    bool stand_ins_ = false;
    std::shared_ptr<ReadAhead> read_;
};
NumpyInput numpy_input(py::handle x);

// What numpy's conversion reads first of a value that is a sequence of a
// user's class on which numpy's asks find nothing (of a sound class), read
// as the walk reads one ahead of numpy at the top
// of the value (its class judged before each ask): its len(), then its
// items as PySequence_Fast gives them. At the top of a value numpy reads it
// before anything else, so reading it now is reading it at numpy's time.
//   None   nothing asked: x is no such sequence (the walk decides as ever)
//   Items  `items`, a new list of the items read, which numpy would walk in
//          x's place
//   One    its len() failed, or its iteration with KeyError: numpy takes x
//          as one value, and asks it nothing more of a sequence's
// Any other error of the iteration propagates, as numpy's conversion
// raises it.
struct TopRead {
    enum Kind { None, Items, One } kind = None;
    py::object items;
};
TopRead read_ahead_top(py::handle x);
// numpy's array of objects `arr`, as numpy has just handed it back, with
// each stand-in it holds replaced by the object it stands for, taken
// (Held::take): the array itself when it is the gate's alone (numpy's own
// array type, holding its own memory, no base, no weak reference, and
// `arr` the only reference, so hand it over with std::move), else a copy of
// it (numpy's own copy), so that no array of the caller's is written (its
// __array__ may hand back an array of its own, holding a stand-in it
// reached). Any other array (a subclass, a replacement's result, or one of
// no objects) is taken as it is.
Held put_back_origins(py::object arr);
// np.asarray(x), x handed as numpy_input hands it, holding the caller's
// objects where it holds objects; the array taken (Held::take).
Held asarray(py::handle np, py::handle x);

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

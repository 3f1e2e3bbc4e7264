// What the gate's reading knows of numpy's objects without asking them
// anything: where an array's cells lie and what they mean, read from numpy's
// array object itself (ArrayFields), the watch that tells whether they still
// lie there (Watch), and the plain numbers read where they lie (NumberKind,
// number_value). Internal to the reading of a caller's values; the checks
// include reading.hpp.
#pragma once

#include "safety.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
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
// own ending (the element path, a refusal, or nothing). A value of the
// caller's that is no array of numpy's is never read so: numpy's own road
// reads it (reading.hpp).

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

// numpy's array type or its generic scalar type, or a type deriving from
// one of them along its real base chain (tp_base, which the host keeps
// compatible with the layout; never the MRO, which a metaclass may fill):
// learned from numpy's own table, or as met (numpy_types.cpp).
bool numpy_based(PyTypeObject* t);

}  // namespace safety

// The host's operators and protocols (protocol.hpp), each a thin call of the
// C API whose failure is thrown as the host's error. Every call that may run
// Python code is made inside hosted() (park.hpp): a thread the host ends
// there is parked before anything of ours unwinds.
#include "host.hpp"

#include <algorithm>

namespace host {

py::object getitem(py::handle obj, py::handle key) {
    return steal_or_throw(hosted([&] { return PyObject_GetItem(obj.ptr(), key.ptr()); }));
}

py::object getitem(py::handle obj, const char* key) { return getitem(obj, py::handle(interned(key))); }

void setitem(py::handle obj, py::handle key, py::handle value) {
    if (hosted([&] { return PyObject_SetItem(obj.ptr(), key.ptr(), value.ptr()); }) < 0) throw_current();
}

void setitem(py::handle obj, const char* key, py::handle value) {
    setitem(obj, py::handle(interned(key)), value);
}

py::object item_at(py::handle seq, Py_ssize_t i) {
    return steal_or_throw(hosted([&] { return PySequence_GetItem(seq.ptr(), i); }));
}

Py_ssize_t length(py::handle obj) {
    const Py_ssize_t n = hosted([&] { return PyObject_Length(obj.ptr()); });
    if (n < 0) throw_current();
    return n;
}

bool contains(py::handle container, py::handle item) {
    int r = hosted([&] { return PySequence_Contains(container.ptr(), item.ptr()); });
    if (r < 0) throw_current();
    return r == 1;
}

bool contains(py::handle container, const char* item) { return contains(container, py::handle(interned(item))); }

py::list list_of(py::handle iterable) {
    return steal_or_throw<py::list>(hosted([&] { return PySequence_List(iterable.ptr()); }));
}

py::tuple tuple_of(py::handle iterable) {
    return steal_or_throw<py::tuple>(hosted([&] { return PySequence_Tuple(iterable.ptr()); }));
}

py::set set_of(py::handle iterable) {
    return steal_or_throw<py::set>(hosted([&] { return PySet_New(iterable.ptr()); }));
}

py::list sorted_list(py::handle iterable) {
    py::list items = list_of(iterable);
    // list_of always builds a new list, so the sort never reorders the caller's own list; a
    // comparison that raises leaves that local list partly sorted, and it is dropped with the
    // throw.
    if (hosted([&] { return PyList_Sort(items.ptr()); }) < 0) throw_current();
    return items;
}

void dict_update(py::handle d, py::handle other) {
    // dict.update's own choice between a mapping and pairs.
    if (PyDict_CheckExact(other.ptr()) || has_attr(other, "keys")) {
        dict_merge(d, other);
        return;
    }
    // Override 1: a later pair replaces an earlier one and any key already in d.
    if (hosted([&] { return PyDict_MergeFromSeq2(d.ptr(), other.ptr(), 1); }) < 0) throw_current();
}

void dict_merge(py::handle d, py::handle mapping) {
    // Override 1: for a key in both, the mapping's value wins.
    if (hosted([&] { return PyDict_Merge(d.ptr(), mapping.ptr(), 1); }) < 0) throw_current();
}

py::object attr(py::handle obj, const char* name) {
    return steal_or_throw(hosted([&] { return PyObject_GetAttr(obj.ptr(), interned(name)); }));
}

bool has_attr(py::handle obj, const char* name) {
    // The value found is only proof that the name exists and is released at once.
    PyObject* v = hosted([&] { return PyObject_GetAttr(obj.ptr(), interned(name)); });
    if (v) {
        Py_DECREF(v);
        return true;
    }
    // Only an AttributeError means "no"; a property that raises ValueError, for one, propagates.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_current();
    PyErr_Clear();
    return false;
}

py::object optional_attr(py::handle obj, const char* name) { return optional_attr(obj, py::handle(interned(name))); }

py::object optional_attr(py::handle obj, py::handle name) {
    PyObject* out = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
    // Both return 1 when found, 0 when missing (out left null, no error set) and -1 on error, so a
    // missing name comes back as a null object.
    if (hosted([&] { return PyObject_GetOptionalAttr(obj.ptr(), name.ptr(), &out); }) < 0) throw_current();
#else
    if (hosted([&] { return _PyObject_LookupAttr(obj.ptr(), name.ptr(), &out); }) < 0) throw_current();
#endif
    return py::reinterpret_steal<py::object>(out);
}

py::object bind_descriptor(py::handle descr, py::handle obj, py::handle type) {
    // The getter is taken from the descriptor's type, as attribute lookup takes it; an object
    // whose type has none (a plain int stored on a class) is returned as it is.
    descrgetfunc get = Py_TYPE(descr.ptr())->tp_descr_get;
    if (!get) return py::reinterpret_borrow<py::object>(descr);
    return steal_or_throw(hosted([&] { return get(descr.ptr(), obj.ptr(), type.ptr()); }));
}

py::object compare(py::handle a, py::handle b, int op) {
    return steal_or_throw(hosted([&] { return PyObject_RichCompare(a.ptr(), b.ptr(), op); }));
}

namespace {

// The result's own truth is asked, so a result with no single truth value, such as a numpy array
// of several elements, raises here.
bool compare_truth(py::handle a, py::handle b, int op) { return truthy(compare(a, b, op)); }

}  // namespace

bool eq(py::handle a, py::handle b) { return compare_truth(a, b, Py_EQ); }
bool eq(py::handle a, const char* text) { return eq(a, str(text)); }
bool ne(py::handle a, py::handle b) { return compare_truth(a, b, Py_NE); }
bool lt(py::handle a, py::handle b) { return compare_truth(a, b, Py_LT); }
bool le(py::handle a, py::handle b) { return compare_truth(a, b, Py_LE); }
bool gt(py::handle a, py::handle b) { return compare_truth(a, b, Py_GT); }
bool ge(py::handle a, py::handle b) { return compare_truth(a, b, Py_GE); }

bool same_or_eq(py::handle a, py::handle b) {
    // PyObject_RichCompareBool answers 1 for identical objects without calling __eq__, which is
    // how a NaN equals itself here but not in eq().
    const int r = hosted([&] { return PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ); });
    if (r < 0) throw_current();
    return r == 1;
}

namespace {

using Binary = PyObject* (*)(PyObject*, PyObject*);
using Unary = PyObject* (*)(PyObject*);

py::object binary(Binary op, py::handle a, py::handle b) {
    // op is a C API function returning a new reference, or null with the error set.
    return steal_or_throw(hosted([&] { return op(a.ptr(), b.ptr()); }));
}
py::object unary(Unary op, py::handle a) { return steal_or_throw(hosted([&] { return op(a.ptr()); })); }

}  // namespace

py::object add(py::handle a, py::handle b) { return binary(PyNumber_Add, a, b); }
py::object sub(py::handle a, py::handle b) { return binary(PyNumber_Subtract, a, b); }
py::object mul(py::handle a, py::handle b) { return binary(PyNumber_Multiply, a, b); }
py::object truediv(py::handle a, py::handle b) { return binary(PyNumber_TrueDivide, a, b); }
py::object power(py::handle a, py::handle b) {
    // Py_None as the third argument means no modulus, as `a ** b` does; anything else would make
    // it pow(a, b, m).
    return steal_or_throw(hosted([&] { return PyNumber_Power(a.ptr(), b.ptr(), Py_None); }));
}
py::object matmul(py::handle a, py::handle b) { return binary(PyNumber_MatrixMultiply, a, b); }
py::object bit_and(py::handle a, py::handle b) { return binary(PyNumber_And, a, b); }
py::object bit_or(py::handle a, py::handle b) { return binary(PyNumber_Or, a, b); }
py::object bit_xor(py::handle a, py::handle b) { return binary(PyNumber_Xor, a, b); }
py::object lshift(py::handle a, py::handle b) { return binary(PyNumber_Lshift, a, b); }
py::object rshift(py::handle a, py::handle b) { return binary(PyNumber_Rshift, a, b); }
py::object isub(py::handle a, py::handle b) { return binary(PyNumber_InPlaceSubtract, a, b); }
py::object neg(py::handle a) { return unary(PyNumber_Negative, a); }
py::object absolute(py::handle a) { return unary(PyNumber_Absolute, a); }
py::object invert(py::handle a) { return unary(PyNumber_Invert, a); }

py::object call(py::handle fn, py::handle args, py::handle kw) {
    // PyObject_Call requires a tuple and, when given, a dict; this is checked up front and
    // reported as a SystemError. A null kw handle passes null, meaning no keywords.
    if (!PyTuple_Check(args.ptr()) || (kw && !PyDict_Check(kw.ptr()))) {
        PyErr_SetString(PyExc_SystemError, "host::call: the arguments are not a tuple and a dict");
        throw_current();
    }
    return steal_or_throw(hosted([&] { return PyObject_Call(fn.ptr(), args.ptr(), kw.ptr()); }));
}

py::object call(py::handle fn) { return steal_or_throw(hosted([&] { return PyObject_CallNoArgs(fn.ptr()); })); }

py::object call_one(py::handle fn, py::handle arg) {
    return steal_or_throw(hosted([&] { return PyObject_CallOneArg(fn.ptr(), arg.ptr()); }));
}

py::object call_method_with(const char* name, PyObject* const* stack, size_t n) {
    // stack[0] is the object itself and n counts it; with no offset flag and no keyword names,
    // every value in stack is positional.
    return steal_or_throw(hosted([&] { return PyObject_VectorcallMethod(interned(name), stack, n, nullptr); }));
}

namespace {

// Calls fn with the n arguments put(args) writes, the last nkw of them
// named by kwnames. One free slot before the arguments lets the callee
// prepend `self` without copying them (a bound method's call).
template <class Put>
py::object vectorcall_stack(py::handle fn, size_t n, size_t nkw, py::handle kwnames, Put&& put) {
    // Eight slots on the C stack cover most calls: n = 7 needs 8 (one spare plus seven) and fits,
    // while n = 8 needs 9 and moves to the vector.
    PyObject* small[8];
    std::vector<PyObject*> large;
    PyObject** stack = small;
    if (n + 1 > sizeof small / sizeof *small) {
        large.resize(n + 1);
        stack = large.data();
    }
    // The spare slot goes before the arguments; PY_VECTORCALL_ARGUMENTS_OFFSET below tells the
    // callee it may overwrite stack[0] while the call runs.
    stack[0] = nullptr;
    put(stack + 1);
    // The positional count excludes the keyword values at the end: n = 3 with nkw = 1 gives 2
    // positional arguments. nkw must not exceed n, or the subtraction wraps.
    const size_t nargsf = (n - nkw) | PY_VECTORCALL_ARGUMENTS_OFFSET;
    return steal_or_throw(hosted([&] { return PyObject_Vectorcall(fn.ptr(), stack + 1, nargsf, kwnames.ptr()); }));
}

}  // namespace

py::object vectorcall(py::handle fn, std::initializer_list<py::handle> args, py::handle kwnames) {
    const size_t n = args.size();
    size_t nkw = 0;
    if (kwnames) {
        // Refusing more names than values keeps n - nkw from wrapping: 2 values with 3 names would
        // otherwise ask for a huge positional count.
        if (!PyTuple_CheckExact(kwnames.ptr()) || size_t(PyTuple_GET_SIZE(kwnames.ptr())) > n) {
            PyErr_SetString(PyExc_SystemError, "host::vectorcall: the keyword names are not a tuple of at most one name per value");
            throw_current();
        }
        nkw = size_t(PyTuple_GET_SIZE(kwnames.ptr()));
    }
    return vectorcall_stack(fn, n, nkw, kwnames, [&](PyObject** out) {
        for (py::handle a : args) *out++ = a.ptr();
    });
}

namespace detail {

py::object invoke_values(py::handle fn, const py::object* values, size_t n, const char* const* names, size_t nkw) {
    py::object kwnames;
    if (nkw) {
        // A fresh tuple of names for each call. PyTuple_SET_ITEM takes over a reference, so each
        // name gains one first and keeps its own.
        kwnames = steal_or_throw(PyTuple_New(Py_ssize_t(nkw)));
        for (size_t k = 0; k < nkw; ++k) {
            PyObject* name = interned(names[k]);
            Py_INCREF(name);
            PyTuple_SET_ITEM(kwnames.ptr(), Py_ssize_t(k), name);
        }
    }
    return vectorcall_stack(fn, n, nkw, kwnames, [&](PyObject** out) {
        // The values are only borrowed; the caller's array holds them until the call has returned.
        for (size_t i = 0; i < n; ++i) out[i] = values[i].ptr();
    });
}

}  // namespace detail

Iterator::Iterator(py::handle iterable)
    : it_(steal_or_throw(hosted([&] { return PyObject_GetIter(iterable.ptr()); }))) {}

py::object Iterator::next() {
    // PyIter_Next returns null both at the end and on an error; only a pending error is thrown,
    // and a plain null object ends a for_each loop.
    PyObject* item = hosted([&] { return PyIter_Next(it_.ptr()); });
    if (!item && PyErr_Occurred()) throw_current();
    return py::reinterpret_steal<py::object>(item);
}

std::vector<py::object> unpack(py::handle obj, size_t n) {
    // An exact tuple of the right length yields its items as iterating it would.
    if (PyTuple_CheckExact(obj.ptr()) && static_cast<size_t>(PyTuple_GET_SIZE(obj.ptr())) == n) {
        std::vector<py::object> items;
        items.reserve(n);
        for (size_t k = 0; k < n; ++k) {
            items.push_back(py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(obj.ptr(), k)));
        }
        return items;
    }
    PyObject* it = hosted([&] { return PyObject_GetIter(obj.ptr()); });
    if (!it) {
        // The unpacking message replaces only a plain "not iterable" TypeError: when the type has
        // __iter__ or is a sequence, the TypeError came from its own code and propagates as it is.
        if (!PyErr_ExceptionMatches(PyExc_TypeError) || Py_TYPE(obj.ptr())->tp_iter ||
            PySequence_Check(obj.ptr())) {
            throw_current();
        }
        PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(obj.ptr())->tp_name);
        throw_current();
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    std::vector<py::object> items;
    // The reserve is capped so that a huge n does not allocate before the items exist: n = 1000000
    // with a two-item iterable reserves 16.
    items.reserve(std::min<size_t>(n, 16));  // n is the caller's; the items decide
    for (size_t k = 0; k < n; ++k) {
        PyObject* item = hosted([&] { return PyIter_Next(iter.ptr()); });
        if (!item) {
            if (PyErr_Occurred()) throw_current();
            // k counts the items already read: expecting 3 from a two-item iterable reports
            // "expected 3, got 2".
            value_error("not enough values to unpack (expected " + std::to_string(n) + ", got " +
                        std::to_string(k) + ")");
        }
        items.push_back(py::reinterpret_steal<py::object>(item));
    }
    // One more read detects surplus items; the item it yields is released at once.
    if (PyObject* extra = hosted([&] { return PyIter_Next(iter.ptr()); })) {
        Py_DECREF(extra);
        value_error("too many values to unpack (expected " + std::to_string(n) + ")");
    }
    // That extra read gave null, either at the end or on an error; only the error is thrown.
    if (PyErr_Occurred()) throw_current();
    return items;
}

py::object format_value(py::handle value, const char* spec) {
    py::object text = steal_or_throw(PyUnicode_FromString(spec));
    return steal_or_throw(hosted([&] { return PyObject_Format(value.ptr(), text.ptr()); }));
}

Py_hash_t hash(py::handle obj) {
    // -1 is never a successful result of PyObject_Hash, so -1 with an error set is a failure.
    const Py_hash_t h = hosted([&] { return PyObject_Hash(obj.ptr()); });
    if (h == -1 && PyErr_Occurred()) throw_current();
    return h;
}

bool is_instance(py::handle obj, py::handle cls) {
    const int r = hosted([&] { return PyObject_IsInstance(obj.ptr(), cls.ptr()); });
    if (r < 0) throw_current();
    return r == 1;
}

bool is_instance(py::handle obj, PyTypeObject* cls) { return is_instance(obj, type_object(cls)); }

bool with_context(py::handle cm, const std::function<void(py::handle)>& body) {
    // __enter__ and __exit__ come from the type, not the instance, as the with statement takes
    // them, and both are found before __enter__ runs, so a missing __exit__ fails before anything
    // is entered.
    py::handle type(reinterpret_cast<PyObject*>(Py_TYPE(cm.ptr())));
    py::object enter = steal_or_throw(hosted([&] { return PyObject_GetAttrString(type.ptr(), "__enter__"); }));
    py::object exit = steal_or_throw(hosted([&] { return PyObject_GetAttrString(type.ptr(), "__exit__"); }));
    // The looked-up function is unbound, so cm is passed as its self.
    py::object value = call_one(enter, cm);
    try {
        body(value);
    } catch (py::error_already_set& e) {
        py::object suppressed;
        // An error with no traceback gives __exit__ None in its place.
        py::object tb = e.trace() ? e.trace() : py::none();
        cleanup_during(e, [&] { suppressed = vectorcall(exit, {cm, e.type(), e.value(), tb}); });
        // A falsy answer from __exit__ rethrows the body's original error; a truthy one suppresses
        // it.
        if (!truthy(suppressed)) throw;
        return false;
    }
    // On a normal exit, __exit__ gets three Nones and its result is ignored, as the with statement
    // ignores it.
    vectorcall(exit, {cm, py::none(), py::none(), py::none()});
    return true;
}

}  // namespace host

// The gate's numbers (reading.hpp): a list of plain numbers read where it
// lies, numpy's asarray of a value, the element paths' float() of each item,
// the NaN and infinity tests through the module's `math`, and numpy's text
// of the offenders.
#include "reading/reading.hpp"

#include <cstring>
#include <utility>

namespace safety {

bool read_number_list(py::handle x, F64& out) {
    if (!PyList_CheckExact(x.ptr())) return false;
    py::object list = py::reinterpret_borrow<py::object>(x);  // held while it is read
    PyObject* l = list.ptr();
    const Py_ssize_t n = PyList_GET_SIZE(l);
    std::unique_ptr<double[]> values(new double[n > 0 ? n : 1]);
    double* d = values.get();
    constexpr Py_ssize_t kAhead = 16;
    // Lists hold one kind of item, mostly: the kind is found again only
    // when the type changes.
    PyTypeObject* last = nullptr;
    NumberKind kind = NumberKind::Other;
    Py_ssize_t i = 0;
    // The size is read again at every step, though nothing run here can
    // change it (an int too large for a double ends the loop as soon as its
    // error is set); the buffer holds n values, so neither bound is passed.
    for (; i < n && i < PyList_GET_SIZE(l); ++i) {
        if (i + kAhead < PyList_GET_SIZE(l)) __builtin_prefetch(PyList_GET_ITEM(l, i + kAhead));
        PyObject* item = PyList_GET_ITEM(l, i);
        PyTypeObject* t = Py_TYPE(item);
        if (t != last) {
            kind = number_kind(t);
            if (kind == NumberKind::Other) return false;
            last = t;
        }
        if (!number_value(item, kind, d[i])) return false;
    }
    if (i != n || PyList_GET_SIZE(l) != n) return false;
    out = F64(std::move(values), n);
    return true;
}

bool read_list_in_place(py::handle np, py::handle x, F64& out) {
    return PyList_CheckExact(x.ptr()) && genuine_numpy(np) && read_number_list(x, out);
}

bool plain_number_list(py::handle x) {
    PyObject* l = x.ptr();
    if (!PyList_CheckExact(l)) return false;
    PyTypeObject* last = nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(l); ++i) {
        PyTypeObject* t = Py_TYPE(PyList_GET_ITEM(l, i));
        if (t == last) continue;
        if (number_kind(t) == NumberKind::Other) return false;
        last = t;
    }
    return true;
}

Held asarray(py::handle np, py::handle x) {
    return numpy_call(np, "asarray", Held::as_is(py::reinterpret_borrow<py::object>(x)));
}

bool size_is_zero(py::handle arr) {
    return host::same_or_eq(host::attr(arr, "size"), py::int_(0));
}

py::object float_list(const std::vector<double>& values) {
    py::object list = host::steal_or_throw(PyList_New(static_cast<Py_ssize_t>(values.size())));
    for (size_t i = 0; i < values.size(); ++i) {
        PyObject* f = PyFloat_FromDouble(values[i]);
        if (!f) host::throw_current();
        PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), f);
    }
    return list;
}

double item_float(py::handle item) {
    if (Py_TYPE(item.ptr()) != &PyFloat_Type) refuse_claimed_numpy(item);
    return host::as_double(item);
}

py::object item_float_object(py::handle item) {
    if (Py_TYPE(item.ptr()) != &PyFloat_Type) refuse_claimed_numpy(item);
    return host::to_float(item);
}

void append_floats(py::handle seq, std::vector<double>& out, SubclassItems subclasses) {
    py::object held = py::reinterpret_borrow<py::object>(seq);  // whatever an item's code drops
    PyObject* s = held.ptr();
    // Judged as each item is: a class that only claims numpy's types
    // (`class X(list, np.number)`) is refused before it is read.
    if (!PyList_CheckExact(s) && !PyTuple_CheckExact(s)) refuse_claimed_numpy(held);
    const bool by_index = subclasses == SubclassItems::by_index;
    if (PyList_CheckExact(s) || (by_index && PyList_Check(s))) {
        // The size is read afresh on every step: a __float__ may shrink the list.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(s); ++i) {
            py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(s, i));
            out.push_back(item_float(item));
        }
        return;
    }
    if (PyTuple_CheckExact(s) || (by_index && PyTuple_Check(s))) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(s); ++i) {
            py::object item = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(s, i));
            out.push_back(item_float(item));
        }
        return;
    }
    host::for_each(s, [&](py::handle item) { out.push_back(item_float(item)); });
}

std::optional<py::object> element_floats(py::handle seq, std::vector<double>& out, SubclassItems subclasses) {
    return host::catch_exception([&] { append_floats(seq, out, subclasses); });
}

MathTests::MathTests(const Call& c) : math_(c.global("math")) {
    py::object real = host::try_import("math");
    native_ = !real.is_none() && real.ptr() == math_.ptr();
}

bool MathTests::isnan(double v) const {
    if (native_) return v != v;
    return host::truthy(host::invoke_method(math_, "isnan", v));
}

bool MathTests::isinf(double v) const {
    if (native_) return is_inf(v);
    return host::truthy(host::invoke_method(math_, "isinf", v));
}

bool MathTests::isfinite(double v) const {
    if (native_) return !is_nan(v) && !is_inf(v);
    return host::truthy(host::invoke_method(math_, "isfinite", v));
}

bool off_integer_host(double v, double tol) {
    py::object value = host::steal_or_throw(PyFloat_FromDouble(v));
    py::object rounded = host::call_method(value, "__round__");
    py::object dist = host::absolute(host::sub(value, rounded));
    py::object limit = host::steal_or_throw(PyFloat_FromDouble(tol));
    return host::gt(dist, limit);
}

py::str numpy_text(py::handle np, const std::vector<double>& values) {
    py::object arr = host::invoke_method(np, "asarray", float_list(values), py::arg("dtype") = host::float_type());
    return host::format_value(arr).cast<py::str>();
}

}  // namespace safety

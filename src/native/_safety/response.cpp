// The response checks: registration and the helpers their files share.
#include "response.hpp"

namespace safety {

void define_response(py::module_& m) {
    response::define_locate(m);
    response::define_coerce(m);
    response::define_support(m);
    response::define_beta(m);
    response::define_survival(m);
}

namespace response {

bool any_member(py::handle families, const std::vector<const char*>& names) {
    py::set members;
    for (const char* n : names) members.add(py::handle(host::interned(n)));
    py::object it = host::steal_or_throw(PyObject_GetIter(families.ptr()));
    while (PyObject* p = PyIter_Next(it.ptr())) {
        py::object item = py::reinterpret_steal<py::object>(p);
        // The sequence protocol reaches the set's own `in`, which retries a
        // set item as a frozenset; PySet_Contains would refuse it as unhashable.
        if (host::contains(members, item)) return true;
    }
    if (PyErr_Occurred()) host::throw_current();
    return false;
}

MathTests::MathTests(const Call& c) : math_(c.global("math")) {
    py::object real = host::try_import("math");
    native_ = !real.is_none() && real.ptr() == math_.ptr();
}

bool MathTests::isnan(double v) const {
    if (native_) return v != v;
    return host::truthy(math_.attr("isnan")(py::float_(v)));
}

bool MathTests::isinf(double v) const {
    if (native_) return is_inf(v);
    return host::truthy(math_.attr("isinf")(py::float_(v)));
}

bool MathTests::isfinite(double v) const {
    if (native_) return !is_nan(v) && !is_inf(v);
    return host::truthy(math_.attr("isfinite")(py::float_(v)));
}

bool off_integer_host(double v, double tol) {
    py::object value = host::steal_or_throw(PyFloat_FromDouble(v));
    py::object rounded = host::steal_or_throw(PyObject_CallMethod(value.ptr(), "__round__", nullptr));
    py::object diff = host::steal_or_throw(PyNumber_Subtract(value.ptr(), rounded.ptr()));
    py::object dist = host::steal_or_throw(PyNumber_Absolute(diff.ptr()));
    py::object limit = host::steal_or_throw(PyFloat_FromDouble(tol));
    int gt = PyObject_RichCompareBool(dist.ptr(), limit.ptr(), Py_GT);
    if (gt < 0) host::throw_current();
    return gt == 1;
}

py::object model_entry(py::handle kwargs) {
    py::object model = dict_entry(kwargs, "model");
    if (host::truthy(model)) return model;
    return dict_entry(kwargs, "formula");
}

bool is_data_frame(py::handle pandas, py::handle obj) {
    if (pandas.is_none()) return false;
    py::object frame = pandas.attr("DataFrame");
    return py::isinstance(obj, frame);
}

bool size_is_zero(py::handle arr) {
    py::object size = arr.attr("size");
    py::int_ zero(0);
    int eq = PyObject_RichCompareBool(size.ptr(), zero.ptr(), Py_EQ);
    if (eq < 0) host::throw_current();
    return eq == 1;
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

std::optional<py::object> pair_values(py::handle value) {
    if (!PyTuple_Check(value.ptr())) return std::nullopt;
    Py_ssize_t n = PyObject_Size(value.ptr());
    if (n < 0) host::throw_current();
    if (n != 2) return std::nullopt;
    // A tuple subclass is unpacked by iterating it, as `_, v = value` does.
    return unpack_pair(value).second;
}

std::pair<py::object, py::object> unpack_pair(py::handle value) {
    std::vector<py::object> items = host::unpack(value, 2);
    return {std::move(items[0]), std::move(items[1])};
}

F64 as_f64(py::handle np, py::handle x) {
    F64 out;
    out.array = np.attr("asarray")(x, py::arg("dtype") = float_type()).attr("reshape")(-1);
    auto err = host::catch_exception([&] { out.view = host::BufferView(out.array); });
    if (err || !out.view.is_float64()) {
        // A strided view (a column slice, say): one contiguous copy. numpy
        // may be a replacement that hands back any buffer: the scan below
        // reads float64 items, so nothing else gets through.
        out.array = np.attr("ascontiguousarray")(out.array, py::arg("dtype") = float_type());
        out.view = host::BufferView(out.array);
        out.view.expect(host::Item::Float64, "np.ascontiguousarray");
    }
    out.data = out.view.as<double>();
    out.size = out.view.size();
    return out;
}

void append_floats(py::handle seq, std::vector<double>& out) {
    PyObject* s = seq.ptr();
    if (PyList_CheckExact(s)) {
        // The size is read afresh on every step: a __float__ may shrink the list.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(s); ++i) {
            py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(s, i));
            out.push_back(host::as_double(item));
        }
        return;
    }
    if (PyTuple_CheckExact(s)) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(s); ++i) {
            py::object item = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(s, i));
            out.push_back(host::as_double(item));
        }
        return;
    }
    py::object it = host::steal_or_throw(PyObject_GetIter(s));
    while (PyObject* p = PyIter_Next(it.ptr())) {
        py::object item = py::reinterpret_steal<py::object>(p);
        out.push_back(host::as_double(item));
    }
    if (PyErr_Occurred()) host::throw_current();
}

std::optional<py::object> element_floats(py::handle seq, std::vector<double>& out) {
    return host::catch_exception([&] { append_floats(seq, out); });
}

py::str numpy_text(py::handle np, const std::vector<double>& values) {
    py::object arr = np.attr("asarray")(float_list(values), py::arg("dtype") = float_type());
    py::str empty_format("");
    return host::steal_or_throw(PyObject_Format(arr.ptr(), empty_format.ptr())).cast<py::str>();
}

}  // namespace response
}  // namespace safety

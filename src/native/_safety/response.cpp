// The response checks: registration and the helpers their files share.
#include "response.hpp"

#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <utility>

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
    py::object diff = host::sub(value, rounded);
    py::object dist = host::steal_or_throw(PyNumber_Absolute(diff.ptr()));
    py::object limit = host::steal_or_throw(PyFloat_FromDouble(tol));
    return host::gt(dist, limit);
}

py::object model_entry(py::handle kwargs) {
    py::object model = dict_entry(kwargs, "model");
    if (host::truthy(model)) return model;
    return dict_entry(kwargs, "formula");
}

bool is_data_frame(py::handle pandas, py::handle obj) {
    if (pandas.is_none()) return false;
    return host::is_instance(obj, pandas.attr("DataFrame"));
}

bool size_is_zero(py::handle arr) {
    return host::same_or_eq(arr.attr("size"), py::int_(0));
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
    if (host::length(value) != 2) return std::nullopt;
    // A tuple subclass is unpacked by iterating it, as `_, v = value` does.
    return unpack_pair(value).second;
}

std::pair<py::object, py::object> unpack_pair(py::handle value) {
    std::vector<py::object> items = host::unpack(value, 2);
    return {std::move(items[0]), std::move(items[1])};
}

bool genuine_numpy(py::handle np) {
    if (!PyModule_CheckExact(np.ptr())) return false;
    // The module's own namespace, read without calling anything.
    PyObject* f = PyDict_GetItemWithError(PyModule_GetDict(np.ptr()), host::interned("asarray"));
    if (!f) {
        if (PyErr_Occurred()) host::throw_current();
        return false;
    }
    if (!PyCFunction_Check(f)) return false;
    const PyMethodDef* def = reinterpret_cast<PyCFunctionObject*>(f)->m_ml;
    PyObject* owner = PyCFunction_GET_SELF(f);
    if (!def || !def->ml_name || std::strcmp(def->ml_name, "asarray") != 0) return false;
    if (!owner || !PyModule_Check(owner)) return false;
    // The name compiled into the extension module, which no assignment in
    // the host can change.
    const PyModuleDef* mod = PyModule_GetDef(owner);
    if (!mod) {
        if (PyErr_Occurred()) host::throw_current();
        return false;
    }
    const char* name = mod->m_name;
    return name && (std::strcmp(name, "_multiarray_umath") == 0 ||
                    std::strcmp(name, "numpy._core._multiarray_umath") == 0 ||
                    std::strcmp(name, "numpy.core._multiarray_umath") == 0);
}

namespace {

// One item of a list of plain numbers as a double, or false. Exact types
// only: their values are read natively and no user code can run.
inline bool plain_number(PyObject* item, double& v) {
    PyTypeObject* t = Py_TYPE(item);
    if (t == &PyFloat_Type) {
        v = PyFloat_AS_DOUBLE(item);
        return true;
    }
    if (t == &PyLong_Type) {
        v = PyLong_AsDouble(item);  // correctly rounded, as numpy converts an int
        if (v == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();  // too large: the caller's conversion raises it afresh
            return false;
        }
        return true;
    }
    if (item == Py_True) {
        v = 1.0;
        return true;
    }
    if (item == Py_False) {
        v = 0.0;
        return true;
    }
    return false;
}

}  // namespace

bool read_number_list(py::handle x, F64& out) {
    if (!PyList_CheckExact(x.ptr())) return false;
    py::object list = py::reinterpret_borrow<py::object>(x);  // held while it is read
    PyObject* l = list.ptr();
    const Py_ssize_t n = PyList_GET_SIZE(l);
    std::unique_ptr<double[]> values(new double[n > 0 ? n : 1]);
    double* d = values.get();
    constexpr Py_ssize_t kAhead = 16;
    Py_ssize_t i = 0;
    // The size is read again at every step, though nothing run here can
    // change it; the buffer holds n values, so neither bound is passed.
    for (; i < n && i < PyList_GET_SIZE(l); ++i) {
        if (i + kAhead < PyList_GET_SIZE(l)) __builtin_prefetch(PyList_GET_ITEM(l, i + kAhead));
        if (!plain_number(PyList_GET_ITEM(l, i), d[i])) return false;
    }
    if (i != n || PyList_GET_SIZE(l) != n) return false;
    out = F64{};
    out.own = std::move(values);
    out.data = out.own.get();
    out.size = n;
    return true;
}

bool plain_number_list(py::handle x) {
    PyObject* l = x.ptr();
    if (!PyList_CheckExact(l)) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(l); ++i) {
        PyObject* item = PyList_GET_ITEM(l, i);
        PyTypeObject* t = Py_TYPE(item);
        if (t != &PyFloat_Type && t != &PyLong_Type && t != &PyBool_Type) return false;
    }
    return true;
}

namespace {

// A scalar type of numpy's own, compiled into it (no class made by running
// host code is a static type), that is a number or numpy's bool.
bool numpy_number_type(PyTypeObject* t) {
    if (t->tp_flags & Py_TPFLAGS_HEAPTYPE) return false;
    if (std::strcmp(t->tp_name, "numpy.bool") == 0 || std::strcmp(t->tp_name, "numpy.bool_") == 0) return true;
    for (PyTypeObject* b = t; b; b = b->tp_base) {
        if (std::strcmp(b->tp_name, "numpy.number") == 0) return true;
    }
    return false;
}

bool inert_scalar(PyTypeObject* t) {
    return t == &PyFloat_Type || t == &PyLong_Type || t == &PyBool_Type || t == &PyComplex_Type ||
           t == &PyUnicode_Type || t == &PyBytes_Type || t == Py_TYPE(Py_None) || numpy_number_type(t);
}

// numpy walks no deeper than this many nested sequences (64 in numpy 2, 32
// before); what lies deeper it takes as one object, so the look and the
// snapshot below stop there too.
constexpr int kDeepest = 64;

// The walk of an exact list or tuple as numpy walks it, through exact lists
// and tuples down to numpy's depth. A sequence met again at the same depth
// (a row shared by several rows, a list holding itself) is done once there,
// so the work grows with the distinct sequences, never with the paths to
// them. Nothing here runs code of an item's own, so the structure cannot
// change while it is walked; the originals stay alive as items of the
// caller's value or of the snapshot being built.
class Walk {
public:
    // Whether numpy's conversion of x runs only the host's and numpy's own
    // code: every item is such a scalar, or a sequence of them.
    bool inert(PyObject* x, int depth) {
        if (depth > kDeepest) return false;
        if (!looked_.insert({x, depth}).second) return true;  // judged already, on this path's way down
        PyObject** items = PySequence_Fast_ITEMS(x);
        PyTypeObject* last = nullptr;  // sequences hold one kind of item, mostly
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(x); ++i) {
            PyTypeObject* t = Py_TYPE(items[i]);
            if (t == &PyList_Type || t == &PyTuple_Type) {
                if (!inert(items[i], depth + 1)) return false;
            } else if (t != last) {
                if (!inert_scalar(t)) return false;
                last = t;
            }
        }
        return true;
    }

    // A tuple of the items of x, each exact list or tuple among them
    // replaced by its own snapshot: once code of an item's own can run, it
    // may empty any list of the structure, not just the one that holds it.
    py::object snapshot(PyObject* x, int depth) {
        auto done = taken_.find({x, depth});
        if (done != taken_.end()) return py::reinterpret_borrow<py::object>(done->second);
        // A new tuple even for a tuple (the host hands an exact tuple back
        // as itself, and its slots are replaced below).
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(x);
        py::object out = host::steal_or_throw(PyTuple_New(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* item = PySequence_Fast_ITEMS(x)[i];
            Py_INCREF(item);
            PyTuple_SET_ITEM(out.ptr(), i, item);
        }
        if (depth < kDeepest) {
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(out.ptr()); ++i) {
                PyObject* item = PyTuple_GET_ITEM(out.ptr(), i);
                if (!PyList_CheckExact(item) && !PyTuple_CheckExact(item)) continue;
                py::object inner = snapshot(item, depth + 1);
                // `out` is new and held only here, so its slot may be replaced.
                PyTuple_SET_ITEM(out.ptr(), i, inner.release().ptr());
                Py_DECREF(item);
            }
        }
        taken_[{x, depth}] = out.ptr();  // kept alive by the snapshot that holds it
        return out;
    }

private:
    struct KeyHash {
        size_t operator()(const std::pair<PyObject*, int>& k) const {
            return std::hash<const void*>()(k.first) * 131u + static_cast<size_t>(k.second);
        }
    };
    std::unordered_set<std::pair<PyObject*, int>, KeyHash> looked_;
    std::unordered_map<std::pair<PyObject*, int>, PyObject*, KeyHash> taken_;
};

}  // namespace

py::object numpy_input(py::handle x) {
    PyObject* p = x.ptr();
    if (!PyList_CheckExact(p) && !PyTuple_CheckExact(p)) return py::reinterpret_borrow<py::object>(x);
    Walk walk;
    if (walk.inert(p, 1)) return py::reinterpret_borrow<py::object>(x);
    return walk.snapshot(p, 1);
}

py::object asarray(py::handle np, py::handle x) { return np.attr("asarray")(numpy_input(x)); }

F64 as_f64(py::handle np, py::handle x) {
    F64 out;
    // A list of plain numbers is read where it lies: numpy's own conversion
    // would give the same values by a longer road (two passes over the items
    // and an array to hold them).
    if (PyList_CheckExact(x.ptr()) && genuine_numpy(np) && read_number_list(x, out)) return out;
    out.array = np.attr("asarray")(numpy_input(x), py::arg("dtype") = float_type()).attr("reshape")(-1);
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
    host::for_each(seq, [&](py::handle item) { out.push_back(host::as_double(item)); });
}

std::optional<py::object> element_floats(py::handle seq, std::vector<double>& out) {
    return host::catch_exception([&] { append_floats(seq, out); });
}

py::str numpy_text(py::handle np, const std::vector<double>& values) {
    py::object arr = np.attr("asarray")(float_list(values), py::arg("dtype") = float_type());
    return host::format_value(arr).cast<py::str>();
}

}  // namespace response
}  // namespace safety

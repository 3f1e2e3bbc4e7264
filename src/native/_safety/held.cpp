// What the gate keeps of a value, and its cells read only where they still
// lie (numeric.hpp): Held, numpy_call, F64 and as_f64, and the element path
// over a kept array.
#include "numeric.hpp"

#include <cstring>
#include <string>
#include <utility>

namespace safety {
namespace {

// Made when the module loads (values that need the host are never made in
// a function that may first run under a lock of the host's).
PyObject* g_dtype_keyword = nullptr;  // ("dtype",): the keyword of numpy.asarray(x, dtype=float)
PyObject* g_moved_message = nullptr;  // the text of Held::moved(), which tells its error apart

// [lo, hi): the bytes an array's items span, from its buffer of any layout
// (strides may be negative); nothing when it holds no item. The buffer is
// asked of numpy's own array type (`ndarray`), whose slots are numpy's C
// functions even for an array of a subclass (whose own __buffer__ could run
// code). False when numpy refuses the buffer (some dtypes), the error dropped.
bool extent_of(py::handle arr, PyTypeObject* ndarray, const char*& lo, const char*& hi) {
    PyBufferProcs* procs = ndarray->tp_as_buffer;
    if (!procs || !procs->bf_getbuffer) return false;
    Py_buffer view;
    if (procs->bf_getbuffer(arr.ptr(), &view, PyBUF_RECORDS_RO) < 0) {
        PyErr_Clear();
        return false;
    }
    const char* start = static_cast<const char*>(view.buf);
    Py_ssize_t low = 0, high = view.itemsize;
    bool empty = false;
    for (int i = 0; i < view.ndim; ++i) {
        const Py_ssize_t n = view.shape[i];
        if (n == 0) {
            empty = true;
            break;
        }
        // The buffer's own sizes and strides: no overflow.
        const Py_ssize_t reach = (n - 1) * (view.strides ? view.strides[i] : 0);
        if (reach < 0) {
            low += reach;
        } else {
            high += reach;
        }
    }
    if (!view.strides && view.ndim > 0) high = view.len;  // C-contiguous, described by its length
    if (procs->bf_releasebuffer) procs->bf_releasebuffer(arr.ptr(), &view);
    Py_XDECREF(view.obj);
    lo = empty ? start : start + low;
    hi = empty ? start : start + high;
    return true;
}

// An array's base (ndarray.base, read through numpy's own descriptor of its
// array type, so that a subclass's attribute of the same name runs nothing).
py::object base_of(py::handle arr, PyTypeObject* ndarray) {
    PyObject* descr = PyDict_GetItemWithError(ndarray->tp_dict, host::interned("base"));
    if (!descr) {
        if (PyErr_Occurred()) host::throw_current();
        host::type_error("numpy's array type has no attribute 'base'");
    }
    descrgetfunc get = Py_TYPE(descr)->tp_descr_get;
    if (!get) host::type_error("numpy's array type has no attribute 'base'");
    return host::steal_or_throw<py::object>(get(descr, arr.ptr(), reinterpret_cast<PyObject*>(ndarray)));
}

bool is_array_of_numpys(PyObject* x, PyTypeObject* ndarray) { return derives_from(Py_TYPE(x), ndarray); }

}  // namespace

void Held::moved() { host::raise(PyExc_RuntimeError, g_moved_message); }

bool Held::moved_error(py::handle exc) {
    if (Py_TYPE(exc.ptr()) != reinterpret_cast<PyTypeObject*>(PyExc_RuntimeError)) return false;
    PyObject* args = reinterpret_cast<PyBaseExceptionObject*>(exc.ptr())->args;
    return args && PyTuple_Check(args) && PyTuple_GET_SIZE(args) == 1 && PyTuple_GET_ITEM(args, 0) == g_moved_message;
}

Held Held::unreadable(py::object obj) {
    Held h;
    h.obj_ = std::move(obj);
    h.callers_ = true;
    h.view_ = Watch::nowhere(h.obj_);
    return h;
}

Watch::Watch(py::object root, PyTypeObject* ndarray, const char* lo, const char* hi)
    : root_(std::move(root)), ndarray_(ndarray), lo_(lo), hi_(hi) {
    // Cells outside the root's memory (a view of a caller's that was left
    // pointing at freed cells before the gate took it) hold nowhere: its
    // shape may still be read, its cells never.
    if (!root_memory(root_lo_, root_hi_) || lo_ < root_lo_ || hi_ > root_hi_) stale_ = true;
}

bool Watch::root_memory(const char*& lo, const char*& hi) const {
    PyObject* root = root_.ptr();
    if (PyBytes_CheckExact(root)) {
        lo = PyBytes_AS_STRING(root);
        hi = lo + PyBytes_GET_SIZE(root);
        return true;
    }
    if (PyMemoryView_Check(root)) {
        // Released, numpy's memoryview no longer holds the export.
        if (reinterpret_cast<PyMemoryViewObject*>(root)->flags & _Py_MEMORYVIEW_RELEASED) return false;
        PyObject* exporter = PyMemoryView_GET_BUFFER(root)->obj;
        if (exporter && PyBytes_CheckExact(exporter)) {
            lo = PyBytes_AS_STRING(exporter);
            hi = lo + PyBytes_GET_SIZE(exporter);
            return true;
        }
        if (exporter && PyByteArray_CheckExact(exporter)) {
            lo = PyByteArray_AS_STRING(exporter);
            hi = lo + PyByteArray_GET_SIZE(exporter);
            return true;
        }
        return false;
    }
    return extent_of(root_, ndarray_, lo, hi);
}

Watch Watch::nowhere(py::object root) {
    Watch w;
    w.root_ = std::move(root);
    w.stale_ = true;
    return w;
}

bool Watch::holds() const {
    if (!root_) return true;
    if (stale_) return false;
    const char* lo = nullptr;
    const char* hi = nullptr;
    if (!root_memory(lo, hi)) return false;
    return lo == root_lo_ && hi == root_hi_ && lo_ >= lo && hi_ <= hi;
}

Held Held::as_is(py::object obj) {
    Held h;
    h.obj_ = std::move(obj);
    h.callers_ = true;
    h.classify();
    return h;
}

Held Held::take(py::object obj) {
    Held h;
    h.obj_ = std::move(obj);
    if (h.classify()) return h;
    // Memory nothing here can watch: numpy's own copy, which the gate alone
    // holds, made now, before any other code runs (a method of numpy's own
    // type, called without a bound method being made).
    Held copy;
    copy.obj_ = host::call_method(h.obj_, "copy");
    copy.array_ = true;
    copy.ndarray_ = h.ndarray_;
    copy.root_ = copy.obj_;
    return copy;
}

bool Held::classify() {
    if (!numpy_array(obj_)) return true;
    array_ = true;
    ndarray_ = Py_TYPE(obj_.ptr());  // exactly numpy's array type
    const char* lo = nullptr;
    const char* hi = nullptr;
    if (!extent_of(obj_, ndarray_, lo, hi)) return false;
    if (lo == hi) return true;  // no cell to read
    // The base chain, through arrays of numpy's (a subclass's too) and the
    // memoryviews numpy keeps of an exporter's buffer, to what owns the memory.
    py::object r = obj_;
    for (;;) {
        py::object base = base_of(r, ndarray_);
        if (base.is_none()) {
            root_ = std::move(r);  // owns its memory
            break;
        }
        PyObject* b = base.ptr();
        if (is_array_of_numpys(b, ndarray_)) {
            r = std::move(base);
            continue;
        }
        if (PyBytes_CheckExact(b)) {
            root_ = std::move(base);  // immutable, kept by numpy's array
            break;
        }
        if (!PyMemoryView_Check(b)) return false;
        // numpy's own memoryview of an exporter's buffer: the export it holds
        // keeps a bytes object or a bytearray where it lies; an array of
        // numpy's is followed to its own root. Released, it holds nothing and
        // tells nothing: the cells hold nowhere.
        if (reinterpret_cast<PyMemoryViewObject*>(b)->flags & _Py_MEMORYVIEW_RELEASED) {
            root_ = std::move(base);
            break;
        }
        PyObject* exporter = PyMemoryView_GET_BUFFER(b)->obj;
        if (exporter && is_array_of_numpys(exporter, ndarray_)) {
            r = py::reinterpret_borrow<py::object>(exporter);
            continue;
        }
        if (!exporter || !(PyBytes_CheckExact(exporter) || PyByteArray_CheckExact(exporter))) return false;
        root_ = std::move(base);
        break;
    }
    // A view of memory another object owns is watched from now on.
    if (root_.ptr() != obj_.ptr()) view_ = Watch(root_, ndarray_, lo, hi);
    return true;
}

py::handle Held::checked() const {
    if (!holds()) moved();
    return obj_;
}

Held Held::method(const char* name, PyObject* const* stack, size_t n) const {
    PyObject* interned = host::interned(name);
    PyObject* args[8];
    if (n > sizeof args / sizeof *args) host::type_error("too many arguments for a method of a kept array");
    for (size_t i = 1; i < n; ++i) args[i] = stack[i];
    // Checked last, right before the call: numpy's own method is found on its
    // type without a bound method being made, so nothing runs in between.
    args[0] = checked().ptr();
    return take(host::steal_or_throw<py::object>(PyObject_VectorcallMethod(interned, args, n, nullptr)));
}

Held numpy_call(py::handle np, const char* name, const Held& x, bool float_dtype) {
    py::object fn = host::attr(np, name);
    py::handle kw = float_dtype ? py::handle(g_dtype_keyword) : py::handle();
    py::handle dtype = host::float_type();
    auto call = [&](py::handle value) {
        return Held::take(float_dtype ? host::vectorcall(fn, {value, dtype}, kw) : host::vectorcall(fn, {value}));
    };
    if (!x.array()) {
        bool stand_ins = false;
        py::object input = numpy_input(x.checked(), &stand_ins);  // unreadable when found moved
        // An array of objects that holds stand-ins gets its objects back.
        if (!stand_ins || float_dtype) return call(input);
        return put_back_origins(host::vectorcall(fn, {input}));
    }
    // An array that owns its memory: numpy reads it where it lies.
    if (x.root().ptr() == x.object().ptr()) return call(x.object());
    if (numpy_function(fn)) return call(x.checked());
    // The caller's own array goes to a function of the caller's as numpy
    // would hand it over; a view the gate made goes as numpy's own copy,
    // which no code of the caller's can leave pointing at freed cells.
    if (x.callers()) return call(x.object());
    Held own = x.call_method("copy");
    return call(own.object());
}

namespace {

// Whether a buffer holds native float64 items, C-contiguous.
bool contiguous_float64(const host::BufferView& v) {
    if (!v.is_float64()) return false;
    Py_ssize_t expected = v.itemsize();
    for (int i = static_cast<int>(v.ndim()) - 1; i >= 0; --i) {
        if (v.shape(i) > 1 && v.stride(i) != expected) return false;
        expected *= v.shape(i);
    }
    return true;
}

}  // namespace

std::optional<F64> F64::try_of(const Held& arr) {
    if (!arr) return std::nullopt;
    host::BufferView v;
    py::handle obj = arr.checked();
    if (host::catch_exception([&] { v = host::BufferView::strided(obj); })) return std::nullopt;
    if (!contiguous_float64(v)) return std::nullopt;
    F64 out;
    out.size_ = v.size();
    out.flat_ = v.ndim() == 1;
    if (arr.array() && (arr.root() || out.size_ == 0)) {
        out.array_ = arr.object();
        out.data_ = v.as<double>();
        if (out.size_ > 0) {
            const char* lo = static_cast<const char*>(v.data());
            out.watch_ = Watch(arr.root(), arr.ndarray(), lo, lo + out.size_ * static_cast<Py_ssize_t>(sizeof(double)));
        }
        return out;
    }
    // Not numpy's own array, or memory nothing here can watch (a caller's
    // array over a ctypes object, say): nothing tells where it lies for how
    // long, so its cells become the gate's at once.
    out.own_.reset(new double[out.size_ > 0 ? static_cast<size_t>(out.size_) : 1]);
    std::memcpy(out.own_.get(), v.data(), static_cast<size_t>(out.size_) * sizeof(double));
    out.data_ = out.own_.get();
    return out;
}

F64 F64::of(const Held& arr, const char* source) {
    if (auto cells = try_of(arr)) return std::move(*cells);
    host::type_error(std::string(source) + " did not give a native float64 array");
}

F64 as_f64(py::handle np, const Held& x) {
    F64 out;
    // A list of plain numbers is read where it lies: numpy's own conversion
    // would give the same values by a longer road (two passes over the items
    // and an array to hold them); one of numbers of a user's class is
    // converted as numpy converts it, without a stand-in for every item.
    if (!x.array() && x.holds() &&
        (read_list_in_place(np, x.object(), out) || read_float_items(np, x.object(), out))) {
        return out;
    }
    Held flat = numpy_call(np, "asarray", x, true).call_method("reshape", py::int_(-1));
    if (auto cells = F64::try_of(flat)) return std::move(*cells);
    // A strided view (a column slice, say): one contiguous copy. numpy may be
    // a replacement that hands back any buffer: the scan reads float64 items,
    // so nothing else gets through.
    return F64::of(numpy_call(np, "ascontiguousarray", flat, true), "np.ascontiguousarray");
}

void append_floats(const Held& seq, std::vector<double>& out, SubclassItems subclasses) {
    if (!seq.array()) {
        append_floats(seq.checked(), out, subclasses);  // unreadable when found moved
        return;
    }
    // An item's __float__ (of an array of objects) may move the cells: each
    // step of the iteration reads them only once they are checked.
    host::Iterator it(seq.checked());
    for (;;) {
        seq.checked();
        py::object item = it.next();
        if (!item) break;
        out.push_back(item_float(item));
    }
}

std::optional<py::object> element_floats(const Held& seq, std::vector<double>& out, SubclassItems subclasses) {
    return host::catch_exception([&] { append_floats(seq, out, subclasses); });
}

void define_held(py::module_&) {
    if (g_dtype_keyword) return;  // an earlier load of the module made them
    g_dtype_keyword = host::steal_or_throw<py::object>(Py_BuildValue("(s)", "dtype")).release().ptr();
    g_moved_message = host::str("the cells of an array moved while they were read (code run meanwhile resized or "
                                "freed the memory they lay in)")
                          .release()
                          .ptr();
}

}  // namespace safety

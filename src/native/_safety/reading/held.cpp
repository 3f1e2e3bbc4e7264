// What the gate keeps of a value, and its cells read only where they still
// lie (reading.hpp, cells.hpp): Held, numpy_call, F64 and as_f64, and the
// element path over a kept array.
#include "reading/reading.hpp"

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

namespace safety {
namespace {

// Made when the module loads (values that need the host are never made in
// a function that may first run under a lock of the host's).
PyObject* g_dtype_keyword = nullptr;  // ("dtype",): the keyword of numpy.asarray(x, dtype=float)
PyObject* g_moved_message = nullptr;  // the text of Held::moved(), which tells its error apart

// An array's item size, asked of numpy's own array type (`ndarray`): its
// `itemsize` attribute is numpy's C function, which no code in the host can
// replace on a compiled type and which reads the array's dtype whatever its
// layout in this numpy's interface. 0 when it cannot be told.
Py_ssize_t itemsize_of(PyObject* arr, PyTypeObject* ndarray) {
    PyObject* getter = _PyType_Lookup(ndarray, host::interned("itemsize"));
    if (!getter) return 0;
    Py_ssize_t n = 0;
    host::catch_exception([&] {
        n = host::int_as_ssize(host::bind_descriptor(getter, arr, host::type_object(ndarray)));
    });
    return n > 0 ? n : 0;
}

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

bool is_array_of_numpys(PyObject* x, PyTypeObject* ndarray) { return derives_from(Py_TYPE(x), ndarray); }

}  // namespace

void Held::moved() { host::raise(PyExc_RuntimeError, g_moved_message); }

py::object Held::moved_exception() {
    return host::call_one(PyExc_RuntimeError, g_moved_message);
}

bool Held::moved_error(py::handle exc) {
    if (Py_TYPE(exc.ptr()) != reinterpret_cast<PyTypeObject*>(PyExc_RuntimeError)) return false;
    PyObject* args = reinterpret_cast<PyBaseExceptionObject*>(exc.ptr())->args;
    if (!args || !PyTuple_Check(args) || PyTuple_GET_SIZE(args) != 1) return false;
    PyObject* message = PyTuple_GET_ITEM(args, 0);
    return message == g_moved_message;
}

Held Held::unreadable(py::object obj) {
    Held h;
    h.obj_ = std::move(obj);
    h.callers_ = true;
    h.view_ = Watch::nowhere(h.obj_);
    return h;
}

void Watch::Layout::take(py::object arr) {
    const ArrayFields* f = array_fields(arr.ptr());
    array = std::move(arr);
    descr = py::reinterpret_borrow<py::object>(f->descr);
    std::memcpy(says, descr_says(f->descr), kDescrSays);
    data = f->data;
    nd = f->nd;
    sizes.assign(f->dimensions, f->dimensions + (nd > 0 ? nd : 0));
    sizes.insert(sizes.end(), f->strides, f->strides + (nd > 0 ? nd : 0));
}

bool Watch::Layout::same() const {
    const ArrayFields* f = array_fields(array.ptr());
    if (f->data != data || f->descr != descr.ptr() || f->nd != nd ||
        std::memcmp(descr_says(f->descr), says, kDescrSays) != 0) {
        return false;
    }
    for (int i = 0; i < nd; ++i) {
        if (f->dimensions[i] != sizes[static_cast<size_t>(i)] ||
            f->strides[i] != sizes[static_cast<size_t>(nd + i)]) {
            return false;
        }
    }
    return true;
}

bool Watch::extent(const Layout& l, PyTypeObject* ndarray, const char*& lo, const char*& hi) {
    const Py_ssize_t item = itemsize_of(l.array.ptr(), ndarray);
    if (item <= 0) return false;
    Py_ssize_t low = 0, high = item;
    for (int i = 0; i < l.nd; ++i) {
        const Py_ssize_t n = l.sizes[static_cast<size_t>(i)];
        if (n == 0) {
            lo = hi = l.data;  // no cell at all
            return true;
        }
        Py_ssize_t reach = 0;
        if (__builtin_mul_overflow(n - 1, l.sizes[static_cast<size_t>(l.nd + i)], &reach)) return false;
        if (reach < 0 ? __builtin_add_overflow(low, reach, &low) : __builtin_add_overflow(high, reach, &high)) {
            return false;
        }
    }
    lo = l.data + low;
    hi = l.data + high;
    return true;
}

Watch::Watch(py::object root, py::object view, PyTypeObject* ndarray) : watching_(true) {
    view_.take(std::move(view));
    if (root.ptr() == view_.array.ptr()) return;  // an array that owns its memory: its own cells
    const char* lo = nullptr;
    const char* hi = nullptr;
    const char* root_lo = nullptr;
    const char* root_hi = nullptr;
    bool known = extent(view_, ndarray, lo, hi);
    if (is_array_of_numpys(root.ptr(), ndarray)) {
        root_.take(std::move(root));
        known = known && extent(root_, ndarray, root_lo, root_hi);
    } else {
        raw_root_ = std::move(root);
        known = known && raw_memory(root_lo, root_hi);
        raw_lo_ = root_lo;
        raw_hi_ = root_hi;
    }
    // Cells outside the root's memory (a view of a caller's that was left
    // pointing at freed cells before the gate took it) hold nowhere: its
    // shape may still be read, its cells never.
    if (!known || (lo != hi && (lo < root_lo || hi > root_hi))) stale_ = true;
    // numpy makes no view that reads references to objects as other cells,
    // or other cells as references: a view and a root that disagree on it
    // (a record's fields aside) are a view left on cells the root has since
    // been given anew, whatever lies there now.
    if (root_.array) {
        const char view_kind = descr_kind(view_.descr.ptr());
        const char root_kind = descr_kind(root_.descr.ptr());
        if (root_kind != 'V' && (view_kind == 'O') != (root_kind == 'O')) stale_ = true;
    }
}

bool Watch::raw_memory(const char*& lo, const char*& hi) const {
    PyObject* root = raw_root_.ptr();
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
    }
    return false;
}

Watch Watch::nowhere(py::object root) {
    Watch w;
    w.raw_root_ = std::move(root);
    w.watching_ = true;
    w.stale_ = true;
    return w;
}

bool Watch::holds() const {
    if (!watching_) return true;
    if (stale_ || !view_.same()) return false;
    if (root_.array) return root_.same();
    if (!raw_root_) return true;  // the view owns its memory
    const char* lo = nullptr;
    const char* hi = nullptr;
    return raw_memory(lo, hi) && lo == raw_lo_ && hi == raw_hi_;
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
    if (!h.classify()) {
        // Memory nothing here can watch: numpy's own copy, which the gate
        // alone holds, made now, before any other code runs (a method of
        // numpy's own type, called without a bound method being made).
        Held copy;
        copy.obj_ = host::call_method(h.obj_, "copy");
        copy.array_ = true;
        copy.ndarray_ = h.ndarray_;
        copy.root_ = copy.obj_;
        return copy;
    }
    if (!h.array_ && PyObject_CheckBuffer(h.obj_.ptr())) h.copy_export();
    return h;
}

void Held::copy_export() {
    exported_ = true;
    // Whatever the exporter is, its buffer is asked for now and its items
    // copied before it is let go: nothing tells how long its memory stays
    // where it lies. Only native float64 items, C-contiguous, are of use
    // (F64 reads them); any other buffer, or an export that fails, leaves
    // nothing copied, which F64 takes as a buffer of no use.
    host::catch_exception([&] {
        host::BufferView v = host::BufferView::strided(obj_);
        if (!contiguous_float64(v)) return;
        auto copy = std::make_shared<Copied>();
        // Copied as bytes: the cells may lie off a double's alignment.
        copy->values.resize(static_cast<size_t>(v.size()));
        std::memcpy(copy->values.data(), v.data(), copy->values.size() * sizeof(double));
        copy->flat = v.ndim() == 1;
        copied_ = std::move(copy);
    });
}

bool Held::classify() {
    if (!numpy_array(obj_)) return true;
    array_ = true;
    ndarray_ = Py_TYPE(obj_.ptr());  // exactly numpy's array type
    const ArrayFields* f = array_fields(obj_.ptr());
    for (int i = 0; i < f->nd; ++i) {
        if (f->dimensions[i] == 0) return true;  // no cell to read
    }
    // The base chain, through arrays of numpy's (a subclass's too) and the
    // memoryviews numpy keeps of an exporter's buffer, to what owns the
    // memory; read from the arrays themselves, so nothing runs meanwhile.
    py::object r = obj_;
    for (;;) {
        PyObject* b = array_fields(r.ptr())->base;
        if (!b) {
            root_ = std::move(r);  // owns its memory
            break;
        }
        py::object base = py::reinterpret_borrow<py::object>(b);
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
    // Watched from now on: a view of memory another object owns, and an
    // array that owns its own (its cells move with a resize in place).
    view_ = Watch(root_, obj_, ndarray_);
    return true;
}

py::handle Held::checked() const {
    if (!holds()) moved();
    return obj_;
}

Held Held::method(const char* name, PyObject* const* stack, size_t n) const {
    PyObject* args[8];
    if (n > sizeof args / sizeof *args) host::type_error("too many arguments for a method of a kept array");
    for (size_t i = 1; i < n; ++i) args[i] = stack[i];
    // Checked last, right before the call: numpy's own method is found on its
    // type without a bound method being made, so nothing runs in between.
    args[0] = checked().ptr();
    return take(host::call_method_with(name, args, n));
}

Held numpy_call(py::handle np, const char* name, const Held& given, bool float_dtype) {
    py::object fn = host::attr(np, name);
    py::handle kw = float_dtype ? py::handle(g_dtype_keyword) : py::handle();
    py::handle dtype = host::float_type();
    auto call = [&](py::handle value) {
        return Held::take(float_dtype ? host::vectorcall(fn, {value, dtype}, kw) : host::vectorcall(fn, {value}));
    };
    // The caller's own array goes to numpy as it is now: numpy reads it
    // afresh, whatever code of the caller's (the lookup of `name`, say) did
    // to it since the gate first took it; it is watched from here on. A
    // view left on cells its root no longer holds is never handed on, and
    // a value found unreadable before (no array of numpy's then) stays so.
    const Held x = given.callers() && given.array() ? Held::as_is(given.object()) : given;
    // The caller's value is walked as it reaches numpy; what numpy handed
    // back holds objects it read as they were (a class the caller's code
    // gave meanwhile meets numpy as it is). The walk reads pointers alone:
    // nothing runs between it and the call.
    py::handle value = x.checked();  // unreadable when found moved
    if (x.callers()) refuse_claims(value);
    // Anything but an array of numpy's, and an array that owns its memory:
    // numpy's road reads it where it lies.
    if (!x.array() || x.root().ptr() == x.object().ptr()) return call(x.object());
    if (numpy_function(fn)) return call(x.checked());
    // The caller's own view goes to a function of the caller's as numpy's
    // road would hand it over; a view the gate made goes as numpy's own
    // copy, which no code of the caller's can leave pointing at freed cells.
    if (x.callers()) {
        Held out = call(x.object());
        // The function may have given the view's root a new state before
        // numpy read the view: what came back was then read from cells that
        // are no longer the value's (freed ones, numpy's own read of which
        // does not survive), and the value is refused as unreadable.
        x.checked();
        return out;
    }
    Held own = x.call_method("copy");
    return call(own.object());
}

std::optional<F64> F64::try_of(const Held& arr) {
    if (!arr) return std::nullopt;
    py::handle obj = arr.checked();
    F64 out;
    if (arr.exported()) {
        // Copied when it was taken: those are its cells, shared as they are.
        const auto& copied = arr.copied();
        if (!copied) return std::nullopt;
        out.size_ = static_cast<Py_ssize_t>(copied->values.size());
        out.flat_ = copied->flat;
        out.own_ = std::shared_ptr<const double[]>(copied, copied->values.data());
        out.data_ = out.own_.get();
        return out;
    }
    host::BufferView v;
    if (host::catch_exception([&] { v = host::BufferView::strided(obj); })) return std::nullopt;
    if (!contiguous_float64(v)) return std::nullopt;
    out.size_ = v.size();
    out.flat_ = v.ndim() == 1;
    // Cells that lie off a double's alignment (a field of a packed record,
    // say) are not read where they lie as doubles: they are copied below.
    const bool aligned = reinterpret_cast<uintptr_t>(v.data()) % alignof(double) == 0;
    if (arr.array() && aligned && (arr.root() || out.size_ == 0)) {
        out.array_ = arr.object();
        out.data_ = v.as<double>();
        if (out.size_ > 0) out.watch_ = Watch(arr.root(), arr.object(), arr.ndarray());
        return out;
    }
    // Not numpy's own array, memory nothing here can watch (a caller's
    // array over a ctypes object, say: nothing tells where it lies for how
    // long) or cells off alignment: they become the gate's at once.
    std::unique_ptr<double[]> cells(new double[out.size_ > 0 ? static_cast<size_t>(out.size_) : 1]);
    std::memcpy(cells.get(), v.data(), static_cast<size_t>(out.size_) * sizeof(double));
    out.data_ = cells.get();
    out.own_ = std::move(cells);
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
    // and an array to hold them).
    if (!x.array() && x.holds() && read_list_in_place(np, x.object(), out)) return out;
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

namespace {
// Whether ending x runs no code: an array of numpy's own type holding no
// references to objects (no objects, no records that may hold them), with
// no weak reference, whose dtype and whose base (if any) outlive it or end
// as quietly. The arrays the gate makes of numbers are let go at once so,
// not kept until the call ends.
bool array_ends_quietly(PyObject* x) {
    for (int depth = 0; depth < 64; ++depth) {
        if (!numpy_array(x)) return false;
        const ArrayFields* f = array_fields(x);
        const char kind = descr_kind(f->descr);
        if (kind == 'O' || kind == 'V' || f->weakreflist || Py_REFCNT(f->descr) == 1) return false;
        PyObject* base = f->base;
        if (!base || Py_REFCNT(base) > 1 || PyBytes_CheckExact(base)) return true;
        x = base;
    }
    return false;
}
}  // namespace

void define_held(py::module_&) {
    host::set_quiet_end(array_ends_quietly);
    // numpy's own types, when the module's load found numpy.
    learn_numpy_types();
    if (g_dtype_keyword) return;  // an earlier load of the module made them
    g_dtype_keyword = host::steal_or_throw<py::object>(Py_BuildValue("(s)", "dtype")).release().ptr();
    g_moved_message = host::str("the cells of an array moved while they were read (code run meanwhile resized or "
                                "freed the memory they lay in)")
                          .release()
                          .ptr();
}

}  // namespace safety

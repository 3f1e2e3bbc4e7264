// The native building blocks of the dense-matrix helpers (blocks.hpp): new
// and viewed float64 arrays, sizes and shapes, node indices, the component
// search, blocks of a matrix by node list, the jittered matrix and the
// projection.
#include "linalg/blocks.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>

namespace linalg {

namespace {

// Raises IndexError with numpy's wording, reporting the index as the caller gave it:
// out_of_bounds(-6, 0, 5) gives "index -6 is out of bounds for axis 0 with size 5".
[[noreturn]] void out_of_bounds(long long index, Py_ssize_t axis, Py_ssize_t size) {
    host::raise(PyExc_IndexError, "index " + std::to_string(index) + " is out of bounds for axis " +
                                      std::to_string(axis) + " with size " + std::to_string(size));
}

// Depth-first search over the rows of an n x ncols pattern. Returns false
// with `bad` set when a row reaches a column index of n or more.
template <class NonZero>
bool search(Py_ssize_t n, Py_ssize_t ncols, const NonZero& nonzero, Components& comps, Py_ssize_t& bad) {
    // One flag per node; columns at n or beyond have no flag, so they must be refused before
    // seen[v] is touched.
    std::vector<unsigned char> seen(size_t(n), 0);
    std::vector<Py_ssize_t> stack;
    // Starts ascend, and every node below s is already seen, so s is the smallest node of its
    // component and components come out ordered by their smallest node. Example: 3 x 3 with only
    // Q[0][2] nonzero gives {0, 2} from s = 0, then {1}.
    for (Py_ssize_t s = 0; s < n; ++s) {
        if (seen[s]) continue;
        std::vector<Py_ssize_t> nodes{s};
        seen[s] = 1;
        stack.assign(1, s);
        while (!stack.empty()) {
            const Py_ssize_t u = stack.back();
            stack.pop_back();
            // Follows row u only, so a link counts from the row side; the diagonal (v == u) never
            // links a node to itself.
            for (Py_ssize_t v = 0; v < ncols; ++v) {
                if (v == u || !nonzero(u, v)) continue;
                if (v >= n) {
                    bad = v;
                    return false;
                }
                if (!seen[v]) {
                    seen[v] = 1;
                    stack.push_back(v);
                    nodes.push_back(v);
                }
            }
        }
        // The traversal visits nodes in stack order; sorting makes each component an ascending
        // node list.
        std::sort(nodes.begin(), nodes.end());
        comps.push_back(std::move(nodes));
    }
    return true;
}

template <class NonZero>
Components search_or_raise(Py_ssize_t n, Py_ssize_t ncols, const NonZero& nonzero) {
    Components comps;
    Py_ssize_t bad = -1;
    bool ok = false;
    // The search runs inside run() with n * ncols as its work size, the number of pattern cells it
    // may read.
    run([&] { ok = search(n, ncols, nonzero, comps, bad); }, size_t(n) * size_t(ncols));
    // bad is the first column found at n or beyond, reported against axis 0 with size n, e.g.
    // "index 3 is out of bounds for axis 0 with size 3".
    if (!ok) out_of_bounds(bad, 0, n);
    return comps;
}

// Reads item i of an integer buffer as int64 (unsigned values beyond the
// int64 range saturate; they are out of bounds anyway).
int64_t index_item(const host::BufferView& v, Py_ssize_t i) {
    // The stride is in bytes, so item i is found even in a non-contiguous buffer.
    const char* p = static_cast<const char*>(v.data()) + i * v.stride(0);
    switch (v.format()) {
    case 'b': return *reinterpret_cast<const int8_t*>(p);
    case 'B': return *reinterpret_cast<const uint8_t*>(p);
    case 'h': return *reinterpret_cast<const int16_t*>(p);
    case 'H': return *reinterpret_cast<const uint16_t*>(p);
    default: break;
    }
    // Past the 1- and 2-byte codes, a lowercase code is signed and an uppercase one unsigned;
    // is_index_format has already limited the size to 4 or 8 bytes.
    const bool is_signed = std::islower(static_cast<unsigned char>(v.format()));
    if (v.itemsize() == 4) {
        return is_signed ? int64_t(*reinterpret_cast<const int32_t*>(p)) : int64_t(*reinterpret_cast<const uint32_t*>(p));
    }
    if (is_signed) return *reinterpret_cast<const int64_t*>(p);
    const uint64_t u = *reinterpret_cast<const uint64_t*>(p);
    // A uint64 of 2^63 or more becomes INT64_MAX, which any later bounds check refuses.
    return u > uint64_t(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max() : int64_t(u);
}

bool is_index_format(const host::BufferView& v) {
    // index_item reads items in native byte order, so any other order is refused here.
    if (!v.native_order()) return false;
    switch (v.format()) {
    case 'b': case 'B': return v.itemsize() == 1;
    case 'h': case 'H': return v.itemsize() == 2;
    // These codes are read by size rather than by name: 'l' may be 4 or 8 bytes, and either is
    // accepted.
    case 'i': case 'I': case 'l': case 'L': case 'q': case 'Q': case 'n': case 'N':
        return v.itemsize() == 4 || v.itemsize() == 8;
    default: return false;
    }
}

}  // namespace

double divide(double a, double b) {
    // -0.0 == 0.0, so a negative zero divisor raises as well.
    if (b == 0.0) host::raise(PyExc_ZeroDivisionError, "float division by zero");
    return a / b;
}

namespace {

// arr's buffer as a View (host::BufferView, or host::WritableView for one to
// write through) when it holds native float64 items on `ndim` axes.
template <class View>
std::optional<View> float64_buffer(py::handle arr, int ndim) {
    View b;
    // A buffer that cannot be viewed, or that fails the kind or rank test, yields nullopt rather
    // than an error; the callers choose the error.
    if (host::catch_exception([&] { b = View(arr); })) return std::nullopt;
    if (!b.is_float64() || b.ndim() != ndim) return std::nullopt;
    return std::optional<View>(std::move(b));
}

[[noreturn]] void not_float64(const char* what) {
    host::type_error(std::string(what) + " did not give a native float64 array");
}

// A new array np.empty just made.
Array new_array(py::object arr, int ndim) {
    std::optional<Array> out = Array::of(arr, ndim);
    if (!out) not_float64("np.empty");
    return std::move(*out);
}

}  // namespace

// data_ points into buf_'s memory, and obj_ holds the array that owns it. A 1-D array gets cols_ =
// 1, so a length-5 vector reads as 5 x 1.
ArrayView::ArrayView(py::object obj, host::BufferView&& buf)
    : obj_(std::move(obj)),
      buf_(std::move(buf)),
      data_(buf_.as<double>()),
      rows_(buf_.shape(0)),
      cols_(buf_.ndim() == 2 ? buf_.shape(1) : 1),
      ndim_(int(buf_.ndim())) {}

namespace {

[[noreturn]] void changed(const char* what) {
    host::runtime_error(std::string(what) + " changed shape or kind during the call");
}

}  // namespace

ArrayView ArrayView::again(const char* what) const {
    // Re-views the same object with the same rank; any drop from native float64, or any change of
    // rows or cols, raises RuntimeError.
    std::optional<ArrayView> out = of(obj_, ndim_);
    if (!out || out->rows() != rows_ || out->cols() != cols_) changed(what);
    return std::move(*out);
}

Array Array::again(const char* what) const {
    std::optional<Array> out = of(obj(), ndim());
    if (!out || out->rows() != rows() || out->cols() != cols()) changed(what);
    return std::move(*out);
}

std::optional<ArrayView> ArrayView::of(py::handle arr, int ndim) {
    std::optional<host::BufferView> b = float64_buffer<host::BufferView>(arr, ndim);
    if (!b) return std::nullopt;
    return ArrayView(py::reinterpret_borrow<py::object>(arr), std::move(*b));
}

std::optional<Array> Array::of(py::handle arr, int ndim) {
    std::optional<host::WritableView> b = float64_buffer<host::WritableView>(arr, ndim);
    if (!b) return std::nullopt;
    return Array(py::reinterpret_borrow<py::object>(arr), std::move(*b));
}

ArrayView checked(py::object arr, int ndim, const char* what) {
    std::optional<ArrayView> out = ArrayView::of(arr, ndim);
    if (!out) not_float64(what);
    return std::move(*out);
}

Array empty(py::handle np, Py_ssize_t rows, Py_ssize_t cols) {
    // np is called through its attribute, so its answer is checked: new_array checks the kind and
    // rank, and the next line checks the shape.
    Array out = new_array(host::invoke_method(np, "empty", py::make_tuple(rows, cols),
            py::arg("dtype") = host::float_type()), 2);
    if (out.rows() != rows || out.cols() != cols) host::type_error("np.empty did not give an array of the asked shape");
    return out;
}

Array empty(py::handle np, Py_ssize_t len) {
    Array out = new_array(host::invoke_method(np, "empty", len, py::arg("dtype") = host::float_type()), 1);
    if (out.rows() != len) host::type_error("np.empty did not give an array of the asked shape");
    return out;
}

Array full(py::handle np, Py_ssize_t rows, Py_ssize_t cols, double value) {
    Array out = empty(np, rows, cols);
    // Fills rows * cols items from data(), the count of the shape empty() has just checked.
    std::fill(out.data(), out.data() + rows * cols, value);
    return out;
}

Array full(py::handle np, Py_ssize_t len, double value) {
    Array out = empty(np, len);
    std::fill(out.data(), out.data() + len, value);
    return out;
}

Py_ssize_t first_axis(py::handle arr) { return host::as_ssize(host::getitem(host::attr(arr, "shape"), py::int_(0))); }

py::object constraint_matrix(py::handle constr) {
    if (constr.is_none()) return py::none();
    // The "A" entry by the interned key. The lookup hands back a borrowed reference, which the
    // final line turns into an owned one; a missing key gives None, as does a None constr.
    PyObject* value = PyDict_GetItemWithError(constr.ptr(), host::interned("A"));
    if (!value) {
        // A null answer with an error set is a failure inside the lookup itself (for instance
        // while hashing), not a missing key, so it propagates.
        if (PyErr_Occurred()) host::throw_current();
        return py::none();
    }
    return py::reinterpret_borrow<py::object>(value);
}

Py_ssize_t square_size(py::handle arr) {
    py::tuple shape = host::tuple_of(host::attr(arr, "shape"));
    // The sides are compared through host equality, so any shape entries that compare equal pass;
    // a shape of (2, 3) raises "Q must be a square matrix; got shape (2, 3)".
    if (shape.size() != 2 || !host::eq(shape[0], shape[1])) {
        host::raise(PyExc_ValueError, host::format("Q must be a square matrix; got shape {}", shape));
    }
    return host::as_ssize(shape[0]);
}

std::vector<int64_t> node_indices(py::handle np, py::handle comp) {
    py::object arr = host::invoke_method(np, "asarray", comp);
    host::BufferView v = host::BufferView::strided(arr);
    if (v.ndim() != 1) host::value_error("Cross index must be 1 dimensional");
    const Py_ssize_t len = v.shape(0);
    std::vector<int64_t> out;
    // An empty selection returns before any format test, so an empty array of any dtype selects
    // nothing.
    if (len == 0) return out;
    // A boolean mask yields the positions of its true items: [True, False, True] gives {0, 2}.
    if (v.format() == '?' && v.itemsize() == 1) {
        const char* p = static_cast<const char*>(v.data());
        for (Py_ssize_t i = 0; i < len; ++i) {
            if (p[i * v.stride(0)]) out.push_back(i);
        }
        return out;
    }
    if (!is_index_format(v)) host::raise(PyExc_IndexError, "arrays used as indices must be of integer (or boolean) type");
    out.reserve(size_t(len));
    // Values are taken raw and may be negative or out of range; in_range wraps and checks them.
    for (Py_ssize_t i = 0; i < len; ++i) out.push_back(index_item(v, i));
    return out;
}

std::vector<Py_ssize_t> in_range(const std::vector<int64_t>& idx, Py_ssize_t size, int axis) {
    std::vector<Py_ssize_t> out;
    out.reserve(idx.size());
    for (int64_t raw : idx) {
        // A negative index wraps once: with size 5, -1 becomes 4, while -6 becomes -1 and raises
        // with -6 reported.
        int64_t i = raw < 0 ? raw + size : raw;
        if (i < 0 || i >= size) out_of_bounds(raw, axis, size);
        out.push_back(Py_ssize_t(i));
    }
    return out;
}

Components components(const ArrayView& Q) {
    const double* q = Q.data();
    const Py_ssize_t cols = Q.cols();
    // Two nodes are linked when the entry's magnitude is above zero; a NaN entry fails the
    // comparison and links nothing.
    return search_or_raise(Q.rows(), cols, [q, cols](Py_ssize_t u, Py_ssize_t v) { return std::fabs(q[u * cols + v]) > 0.0; });
}

Components pattern_components(const char* p, Py_ssize_t rows, Py_ssize_t cols) {
    // p holds rows * cols bytes in row-major order; any nonzero byte is a link.
    return search_or_raise(rows, cols, [p, cols](Py_ssize_t u, Py_ssize_t v) { return p[u * cols + v] != 0; });
}

Array square_matrix(py::object arr, const char* what) {
    host::WritableView b;
    host::catch_exception([&] { b = host::WritableView(arr); });
    // The kind is checked before the shape, so a non-float64 array fails on its kind even when it
    // is not square.
    b.expect(host::Item::Float64, what);
    if (b.ndim() != 2 || b.shape(0) != b.shape(1)) {
        py::tuple shape(b.ndim());
        // The shape tuple is rebuilt from the buffer so that the message matches square_size's.
        for (int i = 0; i < int(b.ndim()); ++i) shape[size_t(i)] = py::int_(b.shape(i));
        host::raise(PyExc_ValueError, host::format("Q must be a square matrix; got shape {}", shape));
    }
    return Array(std::move(arr), std::move(b));
}

namespace {

// Every index within both axes of Q, as numpy's indexing demands.
void check_block_indices(const ArrayView& Q, const std::vector<Py_ssize_t>& idx) {
    // All indices are checked against rows first, then against cols, so a bad index is reported on
    // axis 0 before axis 1, the order numpy reports in.
    for (Py_ssize_t i : idx) {
        if (i < 0 || i >= Q.rows()) out_of_bounds(i, 0, Q.rows());
    }
    for (Py_ssize_t i : idx) {
        if (i < 0 || i >= Q.cols()) out_of_bounds(i, 1, Q.cols());
    }
}

}  // namespace

Array take_block(py::handle np, const ArrayView& Q, const std::vector<Py_ssize_t>& idx, const char* what) {
    check_block_indices(Q, idx);
    // The block is k x k with out[a][b] = Q[idx[a]][idx[b]]: idx {2, 0} gives [[Q22, Q20], [Q02,
    // Q00]]. A repeated index repeats its row and column.
    const Py_ssize_t k = Py_ssize_t(idx.size());
    Array out = empty(np, k, k);
    // np.empty may have run code that resized Q: read it through a new view
    // of the shape that the indices were checked against.
    const ArrayView now = Q.again(what);
    const double* q = now.data();
    const Py_ssize_t n = now.cols();
    double* blk = out.data();
    run(
        [&] {
            for (Py_ssize_t a = 0; a < k; ++a) {
                const double* row = q + idx[a] * n;
                double* dst = blk + a * k;
                for (Py_ssize_t b = 0; b < k; ++b) dst[b] = row[idx[b]];
            }
        },
        size_t(k) * size_t(k));
    return out;
}

void put_block(Array& Q, const std::vector<Py_ssize_t>& idx, const ArrayView& block) {
    check_block_indices(Q, idx);
    const Py_ssize_t k = Py_ssize_t(idx.size());
    // The block must be exactly k x k; the message repeats numpy's failed-broadcast text.
    if (block.rows() != k || block.cols() != k) {
        host::value_error("shape mismatch: value array of shape (" + std::to_string(block.rows()) + "," +
                          std::to_string(block.cols()) + ") could not be broadcast to indexing result of shape (" +
                          std::to_string(k) + "," + std::to_string(k) + ")");
    }
    double* q = Q.data();
    const Py_ssize_t n = Q.cols();
    const double* blk = block.data();
    run(
        [&] {
            for (Py_ssize_t a = 0; a < k; ++a) {
                double* row = q + idx[a] * n;
                const double* src = blk + a * k;
                // With a repeated index, the later write to the same cell wins.
                for (Py_ssize_t b = 0; b < k; ++b) row[idx[b]] = src[b];
            }
        },
        size_t(k) * size_t(k));
}

void put_items(Array& dst, const std::vector<Py_ssize_t>& idx, py::handle values, py::handle key) {
    const std::optional<ArrayView> v = ArrayView::of(values, 1);
    // A values object that is not a 1-D float64 array of one item per index goes to the host's
    // dst[key] = values, which applies its own rules.
    if (!v || v->rows() != Py_ssize_t(idx.size())) {
        host::setitem(dst.obj(), key, values);
        return;
    }
    for (Py_ssize_t i : idx) {
        // The indices are taken as already non-negative; a negative one raises here instead of
        // wrapping.
        if (i < 0 || i >= dst.rows()) out_of_bounds(i, 0, dst.rows());
    }
    for (size_t a = 0; a < idx.size(); ++a) dst[idx[a]] = (*v)[Py_ssize_t(a)];
}

py::object plus_jitter(py::handle np, py::handle M, double jitter) {
    const std::optional<ArrayView> first = ArrayView::of(M, 2);
    // The native path is taken only for a square 2-D float64 M. Any other M goes to numpy's M +
    // jitter * eye(n) below, which raises or broadcasts as numpy does.
    if (first && first->rows() == first->cols()) {
        const Py_ssize_t n = first->rows();
        Array out = empty(np, n, n);
        // M read through a view taken after np.empty ran, which may have
        // resized it: numpy's sum below when it is no longer n x n.
        const std::optional<ArrayView> m = ArrayView::of(M, 2);
        if (m && m->rows() == n && m->cols() == n) {
            const double* from = m->data();
            double* to = out.data();
            // The result is kept only when fp_clean reports true for the body; otherwise it is
            // recomputed through numpy.
            const bool clean = fp_clean(
                [&] {
                    // jitter * eye(n): jitter on the diagonal, jitter * 0.0 off it
                    // (NaN for an infinite jitter, as numpy gives).
                    volatile double vj = jitter;
                    // The volatile read keeps both products computed at run time inside the
                    // fp_clean body; an infinite jitter makes off NaN, and every off-diagonal
                    // entry of the result NaN.
                    const double on = vj * 1.0, off = vj * 0.0;
                    for (Py_ssize_t i = 0; i < n; ++i) {
                        const double* src = from + i * n;
                        double* dst = to + i * n;
                        for (Py_ssize_t j = 0; j < n; ++j) dst[j] = src[j] + (i == j ? on : off);
                    }
                },
                size_t(n) * size_t(n));
            if (clean) return out.obj();
        }
    }
    // eye is sized by M.shape[0] and combined with M through the host's * and +, so every failure
    // is numpy's own.
    py::object eye = host::invoke_method(np, "eye", host::getitem(host::attr(M, "shape"), py::int_(0)));
    py::object scaled = host::mul(py::float_(jitter), eye);
    return host::add(M, scaled);
}

// U.T @ M @ U, through the host's matmul, the left product first.
py::object project(py::handle U, py::handle M) { return host::matmul(host::matmul(host::attr(U, "T"), M), U); }

}  // namespace linalg

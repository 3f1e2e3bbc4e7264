// The native building blocks of the dense-matrix helpers shared by the
// modules that scale, invert and factorise precision matrices (varnorm,
// covmat, mixprior): float64 arrays read-only (ArrayView) or writable
// (Array), new filled arrays, the constraint matrix of a call, the component
// search, blocks of a matrix taken by node list, the jittered matrix
// M + jitter I and the projection U^T M U, and the element loops' runners
// (with or without the interpreter lock, watching for floating-point
// exceptions) and numpy's pairwise sum.
//
// module_functions.hpp holds the module functions each of those modules
// defines on itself, cholesky.hpp scipy's Cholesky factorisation run without
// the lock.
//
// A view holds a pointer to the array's items, and code that a caller
// controls (a replaced np function, a user's callback, an array's own
// methods, a finalizer run by an allocation) can resize the array in place
// (ndarray.resize(..., refcheck=False)) and free those items. So a native
// loop reads only through a view taken after the last call that can run
// Python code, or taken again (again()) and checked to be the same shape.
//
// The linear algebra itself (SVD, products, factorisations, inverses) is
// numpy's and scipy's, called on their arrays, so results are those of a plain
// numpy implementation. Element loops run natively without the interpreter
// lock. Where such a loop raises a floating-point exception that numpy would
// report (division by zero, overflow, underflow, invalid), its result is
// replaced by numpy's own computation of the same values, so warnings and
// errors follow numpy's error state (np.errstate) exactly.
#pragma once

#include "host/host.hpp"

#include <cfenv>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace linalg {
namespace py = pybind11;

// The host's float division a / b, with its ZeroDivisionError for b == 0.
double divide(double a, double b);

// A float64 array of one or two axes, C order, read through its buffer and
// held (array and buffer) for as long as the view lives. 1-D arrays have
// cols() == 1. Its items cannot be written: Array below is the writable kind.
class ArrayView {
public:
    ArrayView() = default;
    // The array itself when it is a C-contiguous native float64 array with
    // `ndim` axes; nullopt otherwise.
    static std::optional<ArrayView> of(py::handle arr, int ndim);

    const py::object& obj() const { return obj_; }
    // The same array's view taken anew, for a loop that follows code that
    // may have run Python; RuntimeError "<what> changed shape or kind
    // during the call" unless it is still a native C-contiguous float64
    // array of the same axes and lengths.
    ArrayView again(const char* what) const;
    Py_ssize_t rows() const { return rows_; }
    Py_ssize_t cols() const { return cols_; }
    const double* data() const { return data_; }
    double at(Py_ssize_t i, Py_ssize_t j) const { return data_[i * cols_ + j]; }
    double operator[](Py_ssize_t i) const { return data_[i]; }

protected:
    // buf: a float64 buffer of one or two axes taken from obj.
    ArrayView(py::object obj, host::BufferView&& buf);
    int ndim() const { return ndim_; }

private:
    py::object obj_;
    host::BufferView buf_;
    const double* data_ = nullptr;
    Py_ssize_t rows_ = 0, cols_ = 0;
    int ndim_ = 0;
};

// The same for an array whose exporter grants writing (a new array, or one
// the caller means to change in place): the only kind whose items can be
// written, and only through a non-const Array.
class Array : public ArrayView {
public:
    Array() = default;
    // As ArrayView::of, and nullopt also for a read-only array.
    static std::optional<Array> of(py::handle arr, int ndim);
    // As ArrayView::again, writable.
    Array again(const char* what) const;

    using ArrayView::at;
    using ArrayView::data;
    using ArrayView::operator[];
    double* data() { return items_; }
    double& at(Py_ssize_t i, Py_ssize_t j) { return items_[i * cols() + j]; }
    double& operator[](Py_ssize_t i) { return items_[i]; }

private:
    friend Array square_matrix(py::object arr, const char* what);
    Array(py::object obj, host::WritableView&& buf) : Array(std::move(obj), std::move(buf), buf.items<double>()) {}
    Array(py::object obj, host::WritableView&& buf, double* items)
        : ArrayView(std::move(obj), std::move(buf)), items_(items) {}

    double* items_ = nullptr;
};

// The array itself as ArrayView::of gives it, for an array that a
// (replaceable) library call just made: anything else raises TypeError
// "<what> did not give a native float64 array".
ArrayView checked(py::object arr, int ndim, const char* what);
// np.empty((rows, cols)) or np.empty(rows) as float64, checked.
Array empty(py::handle np, Py_ssize_t rows, Py_ssize_t cols);
Array empty(py::handle np, Py_ssize_t len);
// The same arrays holding `value` everywhere.
Array full(py::handle np, Py_ssize_t rows, Py_ssize_t cols, double value);
Array full(py::handle np, Py_ssize_t len, double value);

// arr.shape[0] as a C size (operator.index of it), OverflowError beyond
// the range.
Py_ssize_t first_axis(py::handle arr);

// constr["A"] of a constraint dict (None for no constraints, a dict without
// "A" or None there).
py::object constraint_matrix(py::handle constr);

// The side of a square 2-D matrix; ValueError "Q must be a square matrix;
// got shape (2, 3)" for any other shape.
Py_ssize_t square_size(py::handle arr);
// The same check for a matrix that a (replaceable) library call just made
// and that native loops then walk: its side is read from its buffer alone
// (a `shape` attribute may say anything). TypeError "<what> did not give a
// native float64 array" unless it is a writable C-contiguous float64 array;
// the ValueError above, with the buffer's shape, unless it is square.
Array square_matrix(py::object arr, const char* what);

// Node indices of one component as numpy fancy indexing reads them (through
// np.ix_): a 1-D integer or boolean array-like. The values are kept raw
// (negative ones count from the end); `in_range` checks them against an axis.
std::vector<int64_t> node_indices(py::handle np, py::handle comp);
// Each index wrapped into [0, size), or IndexError "index 5 is out of bounds
// for axis 0 with size 3".
std::vector<Py_ssize_t> in_range(const std::vector<int64_t>& idx, Py_ssize_t size, int axis);

// Components of the graph of a matrix: nodes 0..rows-1, v a neighbour of
// u != v when entry (u, v) is non-zero. Search by rows, depth first with an
// explicit stack; each component ascending, listed by smallest node. A
// neighbour index of rows or more raises the host's IndexError.
using Components = std::vector<std::vector<Py_ssize_t>>;
Components components(const ArrayView& Q);  // non-zero: |q| > 0 (NaN is not)
// The same over a rows x cols pattern of bytes in C order (non-zero: a byte
// that is not 0), for matrices of other kinds that numpy turned into one.
Components pattern_components(const char* pattern, Py_ssize_t rows, Py_ssize_t cols);

// Q[idx, idx] as a new k x k array. Q is read through a view taken again
// after the new array is made (again(what)).
Array take_block(py::handle np, const ArrayView& Q, const std::vector<Py_ssize_t>& idx, const char* what);
// Q[idx, idx] = block.
// Both raise numpy's IndexError for an index past either axis of Q (and
// put_block numpy's ValueError for a block that is not k x k) before any
// element is read or written: callers check their indices, and these checks
// keep a caller that got its sizes wrong from reading or writing outside Q.
void put_block(Array& Q, const std::vector<Py_ssize_t>& idx, const ArrayView& block);
// dst[key] = values for a 1-D dst, where key is the index object numpy reads
// and idx the same nodes as positions: natively when values is a float64
// vector of idx.size() items (an index past dst raises numpy's IndexError
// before anything is written), else through the host's item assignment.
void put_items(Array& dst, const std::vector<Py_ssize_t>& idx, py::handle values, py::handle key);

// M + jitter * np.eye(n) for a square M, as a new array (numpy's sum when M
// is no native square matrix, or no longer the one it was once the new array
// is made).
py::object plus_jitter(py::handle np, py::handle M, double jitter);
// (U.T @ M) @ U.
py::object project(py::handle U, py::handle M);

constexpr size_t kReleaseWork = size_t(1) << 15;

// Runs `loop`, without the interpreter lock when `work` (in elements) is
// large enough to pay for releasing it. The loop must not touch Python
// objects.
template <class Loop>
void run(Loop&& loop, size_t work) {
    host::without_lock_if(work >= kReleaseWork, std::forward<Loop>(loop));
}

// Runs `loop` as run() does and tells whether it stayed clear of the
// floating-point exceptions numpy reports. A loop that is not clean must be
// redone through numpy, which then warns or raises as its error state says.
template <class Loop>
bool fp_clean(Loop&& loop, size_t work) {
    constexpr int kReported = FE_DIVBYZERO | FE_OVERFLOW | FE_UNDERFLOW | FE_INVALID;
    bool clean = false;
    run(
        [&] {
            std::feclearexcept(kReported);
            loop();
            clean = std::fetestexcept(kReported) == 0;
        },
        work);
    return clean;
}

// The sum of item(0..n-1) in numpy's pairwise order (the order of
// ndarray.sum along a contiguous axis), so native row sums equal numpy's.
template <class Item>
double pairwise_sum(const Item& item, Py_ssize_t first, Py_ssize_t n) {
    if (n < 8) {
        double res = 0.0;
        for (Py_ssize_t i = 0; i < n; ++i) res += item(first + i);
        return res;
    }
    if (n <= 128) {
        double r[8];
        for (int j = 0; j < 8; ++j) r[j] = item(first + j);
        Py_ssize_t i = 8;
        for (; i < n - (n % 8); i += 8) {
            for (int j = 0; j < 8; ++j) r[j] += item(first + i + j);
        }
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += item(first + i);
        return res;
    }
    Py_ssize_t n2 = n / 2;
    n2 -= n2 % 8;
    return pairwise_sum(item, first, n2) + pairwise_sum(item, first + n2, n - n2);
}

}  // namespace linalg

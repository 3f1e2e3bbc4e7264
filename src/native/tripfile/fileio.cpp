// The engine's binary sparse-matrix file:
//
//   int32 nrow, int32 ncol, int32 nnz,
//   int32 row[nnz] (1-based), int32 col[nnz] (1-based), float64 value[nnz]
//
// native byte order, no padding, 12 + 16*nnz bytes. Both directions move
// whole arrays with raw reads and writes on the file descriptor; no Python
// object is made per entry.
//
// Two guards that a plain numpy implementation lacks:
// - the reader compares the header's count with what a regular file still
//   holds before it allocates, so a damaged header cannot trigger a huge
//   allocation; a file that does not tell its length (a pipe, a device) is
//   read into the result arrays as the data arrives, so memory follows the
//   bytes received (plus one fixed step), never the count announced;
// - the writer refuses dimensions, counts and indices that do not fit an
//   int32 before the file is opened, so it never writes a wrapped header and
//   never leaves a half-written file behind for that reason.
#include "tripfile.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <memory>
#include <vector>

namespace tripfile {

namespace {

constexpr const char* kHeaderError = "Could not read header (nrow, ncol, nnz).";
constexpr const char* kPayloadError = "Unexpected end of file reading sparse matrix payload.";

// Bytes by which a result array grows while a stream is read.
constexpr size_t kStreamStep = size_t(1) << 24;

// ---------------------------------------------------------------- writing

// The value of a header field as a C integer, refused with OverflowError
// naming the field when it does not fit an int32.
int32_t header_field(py::handle value, const char* field) {
    py::object v = host::to_index(value);
    const host::Int64 x = host::as_int64(v);
    if (!x.fits() || x.value > INT32_MAX || x.value < INT32_MIN) {
        host::raise(PyExc_OverflowError,
                    host::format("{} {} does not fit in a 32-bit integer", py::str(field), v));
    }
    return int32_t(x.value);
}

bool is_index(const host::BufferView& v) { return v.is_int32() || v.is_int64(); }
bool fits(const host::BufferView& v, host::Item kind, bool index) { return index ? is_index(v) : v.holds(kind); }

// `arr` in the layout the raw loops read: itself when its buffer is
// C-contiguous with items of `kind` (an index array may also hold int32),
// otherwise np.ascontiguousarray(arr, dtype). No view is kept: converting
// the next array runs code (a replaced np) that may move this one, so the
// views are taken once every conversion is done (typed_view).
void convert(const Call& c, py::object& arr, host::Item kind, bool index = false) {
    host::BufferView v;
    if (!host::catch_exception([&] { v = host::BufferView(arr); }) && fits(v, kind, index)) return;
    v = host::BufferView();
    py::object np = c.global("np");
    arr = host::invoke_method(np, "ascontiguousarray", arr, py::arg("dtype") = host::attr(np, host::item_name(kind)));
}

// The view of a converted array, checked again: a replaced np could have
// handed back anything, and the raw loops trust the item size.
host::BufferView typed_view(py::handle arr, host::Item kind, bool index = false) {
    host::BufferView v(arr);
    if (!fits(v, kind, index)) v.expect(kind, "np.ascontiguousarray");
    return v;
}

[[noreturn]] void count_error() {
    host::value_error("row, column and value arrays must each hold as many elements as the entry count");
}

// The 1-based int32 indices of a file, index + 1 for every entry, written
// into `dst` while the smallest and largest index are found. Runs without
// the interpreter lock; the caller checks the range afterwards, so an index
// that does not fit is refused, never written wrapped.
struct Range {
    long long lo = 0, hi = 0;
};

template <class T>
Range to_one_based(const T* src, size_t n, int32_t* dst) {
    if (n == 0) return Range();
    T lo = src[0], hi = src[0];
    for (size_t k = 0; k < n; ++k) {
        const T x = src[k];
        lo = x < lo ? x : lo;
        hi = x > hi ? x : hi;
        // Wraps only for an index the check below refuses.
        dst[k] = int32_t(uint32_t(x) + 1u);
    }
    return Range{(long long)lo, (long long)hi};
}

Range to_one_based(const host::BufferView& v, int32_t* dst) {
    if (v.itemsize() == 4) return to_one_based(v.as<int32_t>(), size_t(v.size()), dst);
    return to_one_based(v.as<int64_t>(), size_t(v.size()), dst);
}

// index + 1 must fit an int32: otherwise OverflowError naming the largest
// index that does not, else the smallest. The sum is formed by the host, so
// an int64 index at its own limit cannot overflow here.
void check_range(const Range& r, const char* what) {
    long long bad;
    if (r.hi >= INT32_MAX) {
        bad = r.hi;
    } else if (r.lo < (long long)INT32_MIN - 1) {
        bad = r.lo;
    } else {
        return;
    }
    py::object one_based = host::add(py::int_(bad), py::int_(1));
    host::raise(PyExc_OverflowError,
                host::format("1-based {} index {} does not fit in a 32-bit integer", py::str(what), one_based));
}

// The file's index section, made before the file is opened. One beyond what
// the C library keeps for reuse (it maps such a block afresh for every call,
// and unmaps it after) is aligned to 2 MiB and offered to the kernel for huge
// pages, so that filling it costs one page fault per 2 MiB rather than one
// per 4 KiB (as numpy's own large arrays are offered).
class IndexBuffer {
public:
    explicit IndexBuffer(size_t count) {
        const size_t bytes = std::max<size_t>(count, 1) * sizeof(int32_t);
        if (bytes < kFreshlyMapped) {
            items_ = static_cast<int32_t*>(std::malloc(bytes));
        } else {
            const size_t whole = (bytes + kHugePage - 1) / kHugePage * kHugePage;
            items_ = static_cast<int32_t*>(std::aligned_alloc(kHugePage, whole));
            if (items_) ::madvise(items_, whole, MADV_HUGEPAGE);
        }
        if (!items_) throw std::bad_alloc();
    }
    ~IndexBuffer() { std::free(items_); }
    IndexBuffer(const IndexBuffer&) = delete;
    IndexBuffer& operator=(const IndexBuffer&) = delete;
    int32_t* get() const { return items_; }

private:
    static constexpr size_t kHugePage = size_t(2) << 20;
    // The largest block glibc's malloc serves from memory it keeps.
    static constexpr size_t kFreshlyMapped = size_t(32) << 20;
    int32_t* items_ = nullptr;  // every item is set before it is read
};

// Removes the regular file that `f` was opened on, when `filename` still
// names it: a file whose writing cannot be completed consistently is not
// left behind half-written. Anything else (a pipe, a device, a name that
// leads elsewhere by now) is left alone. Called while an error is on its way
// out, so it raises nothing of its own.
void discard(const host::OpenFile& f, py::handle filename) {
    host::quietly([&] {
        struct stat opened, named;
        if (::fstat(f.fd(), &opened) < 0 || !S_ISREG(opened.st_mode)) return;
        py::object path = host::steal_or_throw(PyUnicode_EncodeFSDefault(filename.ptr()));
        const char* p = PyBytes_AS_STRING(path.ptr());
        if (::stat(p, &named) == 0 && named.st_dev == opened.st_dev && named.st_ino == opened.st_ino) ::unlink(p);
    });
}

// ---------------------------------------------------------------- reading

[[noreturn]] void payload_error() { host::os_error(kPayloadError); }

// A new array of n items of `kind` from np.empty. No view is kept: making
// the next array runs code (a replaced np) that may move this one.
py::object new_array(py::handle np, size_t n, host::Item kind) {
    return host::invoke_method(np, "empty", n, py::arg("dtype") = host::attr(np, host::item_name(kind)));
}

// Where to read the next bytes of `arr`: its writable buffer from `at` items
// on, refused unless it holds exactly n native items of the kind asked for
// (the raw reads trust the item size). Asked again whenever code has run
// that may have moved the array (a signal handler during a read).
struct Target {
    Target(py::handle a, host::Item k, size_t count, const char* made_by)
        : arr(a), kind(k), n(count), source(made_by) {}

    py::handle arr;
    host::Item kind;
    size_t n;
    const char* source;  // what made the array, for the refusal
    size_t at = 0;       // items already read
    host::WritableView view;

    void* locate() {
        view = host::WritableView();
        view = host::WritableView(arr);
        view.expect(kind, source, Py_ssize_t(n));
        return view.items<char>() + at * host::item_size(kind);
    }
    // Reads items [at, upto) from the descriptor; false when the data ends first.
    bool read(int fd, size_t upto) {
        const size_t want = (upto - at) * host::item_size(kind);
        const bool whole = host::read_fully(fd, [this] { return locate(); }, want) == want;
        view = host::WritableView();
        return whole;
    }
};

// One section of n items of a file that does not tell its length (a pipe, a
// device), read into its result array as the data arrives: the array starts
// at one step and grows by one step (ndarray.resize) each time it is full,
// so memory follows the bytes received. The end of the data before n items
// is the payload error.
py::object read_streamed(host::OpenFile& f, py::handle np, size_t n, host::Item kind) {
    const size_t step = std::max<size_t>(1, kStreamStep / host::item_size(kind));
    size_t have = std::min(n, step);
    py::object arr = new_array(np, have, kind);
    Target t{arr, kind, have, "np.empty"};
    for (;;) {
        if (!t.read(f.fd(), have)) {
            f.close();
            payload_error();
        }
        if (have == n) return arr;
        t.at = have;
        have = std::min(n, have + step);
        host::invoke_method(arr, "resize", have, py::arg("refcheck") = false);
        t.n = have;
        t.source = "ndarray.resize";
    }
}

// Subtracts 1 from every index in place; false when an index cannot take it
// in int32 (the file held INT32_MIN), in which case nothing is changed.
bool to_zero_based(int32_t* p, size_t n) {
    if (std::find(p, p + n, INT32_MIN) != p + n) return false;
    for (size_t k = 0; k < n; ++k) p[k] -= 1;
    return true;
}

// The 0-based indices of a file: an int32 array normally, an int64 array
// when an index would leave int32 (scipy then reports it as out of range).
py::object zero_based(const Call& c, py::object arr, size_t n) {
    // Taken again: user code (a replaced open's close) ran since it was made.
    Target narrow{arr, host::Item::Int32, n, "np.empty"};
    if (to_zero_based(static_cast<int32_t*>(narrow.locate()), n)) return arr;
    narrow.view = host::WritableView();
    py::object wide = new_array(c.global("np"), n, host::Item::Int64);
    // Both taken after np.empty, which may have moved the narrow array.
    Target to{wide, host::Item::Int64, n, "np.empty"};
    int64_t* q = static_cast<int64_t*>(to.locate());
    const int32_t* p = static_cast<const int32_t*>(narrow.locate());
    for (size_t k = 0; k < n; ++k) q[k] = int64_t(p[k]) - 1;
    return wide;
}

}  // namespace

py::object tripfile_write(Call& c) {
    py::object filename = py::reinterpret_borrow<py::object>(c.arg(TripfileWrite::filename));
    py::object M = host::invoke(c.global("vesk_as_sparse"), c.arg(TripfileWrite::A), py::arg("unique") = true,
                                              py::arg("na_rm") = false, py::arg("zeros_rm") = false);

    // Header first: nothing is opened unless all three numbers fit.
    py::object shape = host::attr(M, "shape");
    int32_t header[3];
    header[0] = header_field(host::getitem(shape, py::int_(0)), "number of rows");
    header[1] = header_field(host::getitem(shape, py::int_(1)), "number of columns");
    header[2] = header_field(host::attr(M, "nnz"), "number of stored entries");

    py::object rows = host::attr(M, "row");
    py::object cols = host::attr(M, "col");
    py::object data = host::attr(M, "data");
    convert(c, rows, host::Item::Int64, /*index=*/true);
    convert(c, cols, host::Item::Int64, /*index=*/true);
    convert(c, data, host::Item::Float64);
    const size_t n = size_t(header[2]);
    if (header[2] < 0 || size_t(typed_view(data, host::Item::Float64).size()) != n) count_error();

    // All of the file but the values is made before it is opened, so that
    // nothing the open runs can change what is written for the indices and
    // a failure here leaves an existing file as it was. The row and column
    // indices lie back to back, as in the file.
    IndexBuffer indices(2 * n);
    {
        host::BufferView rv = typed_view(rows, host::Item::Int64, /*index=*/true);
        host::BufferView cv = typed_view(cols, host::Item::Int64, /*index=*/true);
        if (size_t(rv.size()) != n || size_t(cv.size()) != n) count_error();
        Range rr, cr;
        host::without_lock([&] {
            rr = to_one_based(rv, indices.get());
            cr = to_one_based(cv, indices.get() + n);
        });
        check_range(rr, "row");
        check_range(cr, "column");
    }

    host::OpenFile f(c.global("open"), filename, "wb");
    // The values are read where the array holds them once the open (and any
    // signal handler while writing) has run: that code may have moved them.
    // An array no longer of n float64 items cannot complete the file, which
    // is then removed rather than left half-written.
    host::BufferView dv;
    bool changed = false;
    auto values = [&]() -> const void* {
        dv = host::BufferView();
        changed = true;
        dv = host::BufferView(data);
        if (!dv.is_float64()) host::type_error("the value array no longer holds native float64 items");
        if (size_t(dv.size()) != n) count_error();
        changed = false;
        return dv.data();
    };
    // A failure removes the half-written file, unless the host is ending
    // the thread: no code of the host's may run then (host/park.hpp).
    host::cleaned_up(
        [&] {
            values();
            host::write_fully(f.fd(), header, sizeof header);
            host::write_fully(f.fd(), indices.get(), 2 * n * sizeof(int32_t));
            host::write_fully(f.fd(), values, n * sizeof(double));
        },
        [&] {
            if (changed) discard(f, filename);
        });
    dv = host::BufferView();
    f.close();
    return filename;
}

py::object tripfile_read(Call& c) {
    py::object filename = py::reinterpret_borrow<py::object>(c.arg(TripfileRead::filename));
    if (!host::truthy(host::invoke_method(host::attr(c.global("os"), "path"), "exists", filename))) {
        host::raise(PyExc_FileNotFoundError, filename);
    }

    py::object np = c.global("np");
    int32_t header[3];
    py::object rows, cols, data;
    size_t n = 0;
    {
        host::OpenFile f(c.global("open"), filename, "rb");
        if (host::read_fully(f.fd(), header, sizeof header) < sizeof header) {
            f.close();
            host::os_error(kHeaderError);
        }
        if (header[2] < 0) {
            f.close();
            payload_error();
        }
        n = size_t(header[2]);
        const size_t need = n * (2 * sizeof(int32_t) + sizeof(double));

        // A regular file tells its length: a count it cannot hold is refused
        // before anything is allocated. Other files (pipes, devices) are
        // read section by section as the data arrives.
        struct stat st;
        if (::fstat(f.fd(), &st) < 0) host::raise_errno();
        if (!S_ISREG(st.st_mode)) {
            rows = read_streamed(f, np, n, host::Item::Int32);
            cols = read_streamed(f, np, n, host::Item::Int32);
            data = read_streamed(f, np, n, host::Item::Float64);
        } else {
            off_t pos = ::lseek(f.fd(), 0, SEEK_CUR);
            if (pos < 0) host::raise_errno();
            if (st.st_size < pos || size_t(st.st_size - pos) < need) {
                f.close();
                payload_error();
            }
            // All three are made before any is read into.
            rows = new_array(np, n, host::Item::Int32);
            cols = new_array(np, n, host::Item::Int32);
            data = new_array(np, n, host::Item::Float64);
            // The file may have shrunk since fstat: a short read is the same
            // payload error.
            bool complete = Target{rows, host::Item::Int32, n, "np.empty"}.read(f.fd(), n) &&
                            Target{cols, host::Item::Int32, n, "np.empty"}.read(f.fd(), n) &&
                            Target{data, host::Item::Float64, n, "np.empty"}.read(f.fd(), n);
            if (!complete) {
                f.close();
                payload_error();
            }
        }
        f.close();
    }

    rows = zero_based(c, rows, n);
    cols = zero_based(c, cols, n);
    py::tuple arg1 = py::make_tuple(data, py::make_tuple(rows, cols));
    py::tuple shape = py::make_tuple(py::int_(header[0]), py::int_(header[1]));
    return host::invoke_method(c.global("sp"), "coo_matrix", arg1, py::arg("shape") = shape);
}

}  // namespace tripfile

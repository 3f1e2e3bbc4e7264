// Matrix to graph: node i is row i, its neighbours the columns j != i whose
// entry in row i is non-zero (compared with zero as the host compares).
//
// Sparse input is read entry by entry in coordinate form (through the
// module's vesk_as_dgTMatrix); its neighbour numbers are numpy integers of the
// index arrays' type, as `column + 1` gives them. Anything else becomes a
// dense numpy array, which must be square; its neighbour numbers are ints.
// Arrays of plain numeric items, in any layout, are scanned natively without
// the interpreter lock; any other array (objects, text) is read element by
// element through the host.
#include "graph.hpp"

#include <algorithm>
#include <cstring>
#include <new>

namespace graph {
namespace {

// range(n) as the host runs it: the count, never below 0.
Py_ssize_t count_of(py::handle n) {
    return std::max<Py_ssize_t>(host::as_ssize(host::to_index(n)), 0);
}

// VeskGraph(n=n, nnbs=..., nbs=...).with_cc()
py::object make_graph(const Call& c, py::handle n_obj, py::handle nnbs, py::handle nbs) {
    py::object g = host::invoke(c.global("VeskGraph"), py::arg("n") = n_obj, py::arg("nnbs") = nnbs,
            py::arg("nbs") = nbs);
    return host::call_method(g, "with_cc");
}

// Neighbour lists gathered natively: row k holds cols[start[k] .. start[k+1]).
struct Rows {
    std::vector<int64_t> start;
    std::vector<int64_t> cols;
};

// Sorts every row and drops repeats (sorted(set(row))).
void sort_unique(Rows& r) {
    size_t w = 0;
    const size_t n = r.start.size() - 1;
    size_t begin = size_t(r.start[0]);
    for (size_t k = 0; k < n; ++k) {
        const size_t end = size_t(r.start[k + 1]);
        auto first = r.cols.begin() + std::ptrdiff_t(begin), last = r.cols.begin() + std::ptrdiff_t(end);
        std::sort(first, last);
        last = std::unique(first, last);
        r.start[k] = int64_t(w);
        for (auto it = first; it != last; ++it) r.cols[w++] = *it;
        begin = end;
    }
    r.start[n] = int64_t(w);
    r.cols.resize(w);
}

// The record made from the rows: nbs[k] = row_list(b, e), a new list of the
// neighbour numbers of row k (r.cols[b .. e)), and nnbs from the row
// lengths, all made while the collector pauses.
template <class RowList>
py::object graph_of_rows(const Call& c, py::handle n_obj, const Rows& r, RowList&& row_list) {
    const size_t n = r.start.size() - 1;
    py::object nbs, nnbs;
    {
        CollectorPause pause;
        nbs = host::steal_or_throw(PyList_New(Py_ssize_t(n)));
        for (size_t k = 0; k < n; ++k) {
            PyList_SET_ITEM(nbs.ptr(), Py_ssize_t(k), row_list(r.start[k], r.start[k + 1]));
        }
        nnbs = host::steal_or_throw(PyList_New(Py_ssize_t(n)));
        for (size_t k = 0; k < n; ++k) {
            PyList_SET_ITEM(nnbs.ptr(), Py_ssize_t(k), new_int(r.start[k + 1] - r.start[k]));
        }
    }
    return make_graph(c, n_obj, nnbs, nbs);
}

// ---------------------------------------------------------------- sparse

bool is_index_buffer(const host::BufferView& v) { return v.ndim() == 1 && (v.is_int32() || v.is_int64()); }

int64_t index_at(const host::BufferView& v, size_t k) {
    return v.itemsize() == 8 ? v.as<int64_t>()[k] : int64_t(v.as<int32_t>()[k]);
}

// How gather_rows ended.
enum class Gathered { Rows, BadRow, TopColumn };

// The rows of a coordinate matrix's first m entries (row rv[k], column
// cv[k], value dv[k]), as CSR: each row's columns + 1, the diagonal and
// zero values left out, sorted without repeats. A bucket sort, run without
// the lock (the arrays are allocated before it is released). It stops at a
// row outside the n rows (BadRow), or at a column whose + 1 wraps around in
// numpy, with its overflow warning (TopColumn: such a matrix is left to
// numpy).
Gathered gather_rows(const host::BufferView& rv, const host::BufferView& cv, const host::BufferView& dv, Py_ssize_t n,
                     size_t m, Rows& r) {
    r.start.assign(size_t(n) + 1, 0);
    r.cols.resize(m);
    std::vector<int64_t> row_of(m), placed(m), next(static_cast<size_t>(n));
    const int64_t top_column = cv.itemsize() == 8 ? INT64_MAX : INT32_MAX;
    Gathered gathered = Gathered::Rows;
    host::without_lock([&] {
        const double* vals = dv.as<double>();
        size_t kept = 0;
        for (size_t k = 0; k < m; ++k) {
            int64_t i = index_at(rv, k);
            const int64_t j = index_at(cv, k);
            if (i == j || vals[k] == 0.0) continue;
            // Rows are list positions: a negative one counts from the end.
            if (i < 0) i += n;
            if (i < 0 || i >= n) {
                gathered = Gathered::BadRow;
                return;
            }
            if (j == top_column) {
                gathered = Gathered::TopColumn;
                return;
            }
            row_of[kept] = i;
            r.cols[kept++] = j + 1;
            ++r.start[size_t(i) + 1];
        }
        for (size_t k = 1; k <= size_t(n); ++k) r.start[k] += r.start[k - 1];
        std::copy(r.start.begin(), r.start.end() - 1, next.begin());
        for (size_t k = 0; k < kept; ++k) placed[size_t(next[size_t(row_of[k])]++)] = r.cols[k];
        r.cols.swap(placed);
        r.cols.resize(kept);
        sort_unique(r);
    });
    return gathered;
}

// Each row's entries, the generic way: for i, j, v in zip(rows, cols, data),
// skipping i == j and v == 0.0, appending j + 1 to nbs[i]; then every row
// sorted without repeats.
py::object sparse_by_host(const Call& c, py::handle n_obj, Py_ssize_t n, py::handle rows, py::handle cols,
                          py::handle data) {
    py::object nbs = host::steal_or_throw(PyList_New(n));
    for (Py_ssize_t k = 0; k < n; ++k) {
        PyList_SET_ITEM(nbs.ptr(), k, host::steal_or_throw(PyList_New(0)).release().ptr());
    }
    host::Iterator its[3] = {host::Iterator(rows), host::Iterator(cols), host::Iterator(data)};
    py::int_ one(1);
    py::float_ zero(0.0);
    for (;;) {
        // zip(): the first iterator to run out ends it, the later ones not
        // asked for their next item.
        py::object v[3];
        for (int k = 0; k < 3; ++k) {
            v[k] = its[k].next();
            if (!v[k]) break;
        }
        if (!v[0] || !v[1] || !v[2]) break;
        if (host::eq(v[0], v[1])) continue;
        if (host::eq(v[2], zero)) continue;
        py::object row = host::getitem(nbs, v[0]);
        py::object j1 = host::add(v[1], one);
        if (PyList_Append(row.ptr(), j1.ptr()) < 0) host::throw_current();
    }
    py::object nnbs = host::steal_or_throw(PyList_New(n));
    for (Py_ssize_t k = 0; k < n; ++k) {
        py::list sorted = host::sorted_list(host::set_of(PyList_GET_ITEM(nbs.ptr(), k)));
        PyList_SET_ITEM(nnbs.ptr(), k, new_int(PyList_GET_SIZE(sorted.ptr())));
        if (PyList_SetItem(nbs.ptr(), k, sorted.release().ptr()) < 0) host::throw_current();
    }
    return make_graph(c, n_obj, nnbs, nbs);
}

py::object sparse_route(const Call& c, py::handle Q, bool size_only) {
    py::object M = host::invoke(c.global("vesk_as_dgTMatrix"), Q);
    py::object n_obj = host::getitem(host::attr(M, "shape"), py::int_(0));
    if (size_only) return n_obj;

    py::handle int_type = host::type_object(&PyLong_Type);
    py::object rows = host::invoke_method(host::attr(M, "row"), "astype", int_type);
    py::object cols = host::invoke_method(host::attr(M, "col"), "astype", int_type);
    py::object data = host::attr(M, "data");
    const Py_ssize_t n = count_of(n_obj);

    host::BufferView rv, cv, dv;
    const bool native = !host::catch_exception([&] {
        rv = host::BufferView(rows);
        cv = host::BufferView(cols);
        dv = host::BufferView(data);
    });
    if (!native || !is_index_buffer(rv) || !is_index_buffer(cv) || rv.itemsize() != cv.itemsize() ||
        !dv.is_float64() || dv.ndim() != 1) {
        return sparse_by_host(c, n_obj, n, rows, cols, data);
    }

    // zip() stops with the shortest of the three.
    const size_t m = size_t(std::min({rv.size(), cv.size(), dv.size()}));
    // A row or entry count whose record memory cannot hold is the host's
    // MemoryError before anything is asked.
    if (size_t(n) >= std::vector<int64_t>().max_size() || !MemoryGuard(kMatrixGraph).fits(uint64_t(n), m)) {
        throw std::bad_alloc();
    }
    Rows r;
    const Gathered gathered = gather_rows(rv, cv, dv, n, m, r);
    if (gathered == Gathered::BadRow) index_out_of_range();
    if (gathered == Gathered::TopColumn) {
        rv = host::BufferView();
        cv = host::BufferView();
        dv = host::BufferView();
        return sparse_by_host(c, n_obj, n, rows, cols, data);
    }

    // The neighbour numbers as numpy scalars of the index type: one array
    // of every number, then its items.
    const size_t total = r.cols.size();
    py::object np = c.global("np");
    py::object arr = host::invoke_method(np, "empty", total, py::arg("dtype") = host::attr(cols, "dtype"));
    host::WritableView av(arr);
    if (!is_index_buffer(av) || av.itemsize() != cv.itemsize() || size_t(av.size()) != total) {
        host::type_error("np.empty did not give a native array of the index type");
    }
    for (size_t k = 0; k < total; ++k) {
        if (av.itemsize() == 8) {
            av.items<int64_t>()[k] = r.cols[k];
        } else {
            av.items<int32_t>()[k] = int32_t(r.cols[k]);
        }
    }
    py::list scalars = host::list_of(arr);
    if (size_t(PyList_GET_SIZE(scalars.ptr())) != total) host::type_error("the array did not give one item per number");

    return graph_of_rows(c, n_obj, r, [&](int64_t b, int64_t e) {
        PyObject* list = PyList_GetSlice(scalars.ptr(), b, e);
        if (!list) host::throw_current();
        return list;
    });
}

// ---------------------------------------------------------------- dense

// How an item of a numeric buffer is told from zero: integers and booleans
// by any set bit, IEEE floats by any bit but the sign (so -0.0 is zero and
// NaN is not), long doubles by the C comparison.
struct ZeroTest {
    enum Kind { Bits, F16, F32, F64, LongDouble } kind = Bits;
    int parts = 1;   // 2 for complex items
    bool swap = false;
    size_t part_size = 0;

    bool nonzero(const unsigned char* p) const {
        for (int k = 0; k < parts; ++k, p += part_size) {
            if (part(p)) return true;
        }
        return false;
    }

private:
    // The bits of an IEEE number but its sign, in the stored byte order.
    template <class U>
    bool masked(const unsigned char* p, U mask) const {
        U u;
        std::memcpy(&u, p, sizeof u);
        if (swap) u = swapped(u);
        return (u & mask) != 0;
    }
    static uint16_t swapped(uint16_t u) { return __builtin_bswap16(u); }
    static uint32_t swapped(uint32_t u) { return __builtin_bswap32(u); }
    static uint64_t swapped(uint64_t u) { return __builtin_bswap64(u); }

    bool part(const unsigned char* p) const {
        switch (kind) {
        case Bits:
            for (size_t k = 0; k < part_size; ++k) {
                if (p[k]) return true;
            }
            return false;
        case F16: return masked<uint16_t>(p, 0x7fffu);
        case F32: return masked<uint32_t>(p, 0x7fffffffu);
        case F64: return masked<uint64_t>(p, 0x7fffffffffffffffull);
        case LongDouble: {
            long double x;
            std::memcpy(&x, p, sizeof x);
            return x != 0.0L;
        }
        }
        return true;
    }
};

// The test for a buffer's items, or false when only the host can tell.
bool zero_test_for(const host::BufferView& v, ZeroTest& t) {
    const char* code = v.format_code();
    const size_t size = size_t(v.itemsize());
    t.swap = !v.native_order();
    std::string f(code);
    if (f.size() == 2 && f[0] == 'Z') {
        t.parts = 2;
        f = f.substr(1);
    } else if (f.size() != 1) {
        return false;
    }
    t.part_size = size / size_t(t.parts);
    if (t.part_size * size_t(t.parts) != size || size == 0) return false;
    switch (f[0]) {
    case '?': case 'b': case 'B': case 'h': case 'H': case 'i': case 'I':
    case 'l': case 'L': case 'q': case 'Q':
        t.kind = ZeroTest::Bits;
        return t.parts == 1;
    case 'e': t.kind = ZeroTest::F16; return t.part_size == 2;
    case 'f': t.kind = ZeroTest::F32; return t.part_size == 4;
    case 'd': t.kind = ZeroTest::F64; return t.part_size == 8;
    case 'g': t.kind = ZeroTest::LongDouble; return !t.swap && t.part_size == sizeof(long double);
    default: return false;
    }
}

// Row by row, j != i tested first so that diagonal items are never read.
py::object dense_by_host(const Call& c, py::handle n_obj, Py_ssize_t n, py::handle A) {
    py::object nbs = host::steal_or_throw(PyList_New(n));
    py::object nnbs = host::steal_or_throw(PyList_New(n));
    py::int_ zero(0);
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object row = host::steal_or_throw(PyList_New(0));
        py::int_ pi(i);
        for (Py_ssize_t j = 0; j < n; ++j) {
            if (j == i) continue;
            py::tuple key = py::make_tuple(pi, py::int_(j));
            py::object x = host::getitem(A, key);
            if (!host::ne(x, zero)) continue;
            py::object num = py::reinterpret_steal<py::object>(new_int(j + 1));
            if (PyList_Append(row.ptr(), num.ptr()) < 0) host::throw_current();
        }
        PyList_SET_ITEM(nnbs.ptr(), i, new_int(PyList_GET_SIZE(row.ptr())));
        PyList_SET_ITEM(nbs.ptr(), i, row.release().ptr());
    }
    return make_graph(c, n_obj, nnbs, nbs);
}

py::object dense_route(const Call& c, py::handle Q, bool size_only) {
    py::object np = c.global("np");
    py::object A = host::invoke_method(np, "asarray", Q);
    py::object ndim = host::attr(A, "ndim");
    bool square = !host::ne(ndim, py::int_(2));
    if (square) {
        py::object shape = host::attr(A, "shape");
        square = !host::ne(host::getitem(shape, py::int_(0)), host::getitem(shape, py::int_(1)));
    }
    if (!square) {
        py::object shape = host::attr(A, "shape");
        host::raise(PyExc_ValueError,
                    host::concat({py::str("Matrix must be square; got shape "), host::format_value(shape)}));
    }
    py::object n_obj = host::getitem(host::attr(A, "shape"), py::int_(0));
    if (size_only) return n_obj;
    const Py_ssize_t n = count_of(n_obj);
    // The record's size is checked against memory before anything is made,
    // for its rows, and after every row of the scan, for the neighbours found
    // so far (a matrix whose rows all share one stored row can be far larger
    // than its storage).
    MemoryGuard memory(kFileGraph);
    if (!memory.fits(uint64_t(n))) throw std::bad_alloc();

    // The items in any layout (transposed, sliced, broadcast), read where
    // they lie: a copy could be as large as the matrix's n x n items even
    // when its storage is one row. Only an object without such a buffer is
    // made an array first.
    host::BufferView v;
    py::object held = A;
    if (host::catch_exception([&] { v = host::BufferView::strided(held); })) {
        held = host::invoke_method(np, "ascontiguousarray", A);
        if (host::catch_exception([&] { v = host::BufferView::strided(held); })) return dense_by_host(c, n_obj, n, A);
    }
    ZeroTest test;
    if (v.ndim() != 2 || v.shape(0) != n || v.shape(1) != n || !zero_test_for(v, test)) {
        return dense_by_host(c, n_obj, n, A);
    }

    Rows r;
    r.start.assign(size_t(n) + 1, 0);
    host::without_lock([&] {
        const auto* base = static_cast<const unsigned char*>(v.data());
        const Py_ssize_t down = v.stride(0), across = v.stride(1);
        for (Py_ssize_t i = 0; i < n; ++i) {
            const unsigned char* row = base + i * down;
            for (Py_ssize_t j = 0; j < n; ++j) {
                if (j != i && test.nonzero(row + j * across)) r.cols.push_back(j + 1);
            }
            r.start[size_t(i) + 1] = int64_t(r.cols.size());
            if (!memory.fits(uint64_t(n), r.cols.size())) throw std::bad_alloc();
        }
    });

    return graph_of_rows(c, n_obj, r, [&](int64_t b, int64_t e) {
        py::object row = host::steal_or_throw(PyList_New(Py_ssize_t(e - b)));
        for (int64_t k = b; k < e; ++k) PyList_SET_ITEM(row.ptr(), Py_ssize_t(k - b), new_int(r.cols[size_t(k)]));
        return row.release().ptr();
    });
}

}  // namespace

py::object matrix_to_graph(Call& c) {
    py::handle Q = c.arg(MatrixToGraph::Q);
    const bool size_only = host::truthy(c.arg(MatrixToGraph::size_only));
    if (Q.is_none()) host::value_error("Q must be provided");
    py::object sp = c.global("sp");
    if (!sp.is_none() && host::truthy(host::invoke_method(sp, "issparse", Q))) return sparse_route(c, Q, size_only);
    return dense_route(c, Q, size_only);
}

}  // namespace graph

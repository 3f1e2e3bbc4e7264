// Coordinate-form conversion and shape checks.
//
// The conversions, the summing of duplicates and the text loader belong to
// numpy and scipy: these functions only decide which of their operations run,
// with which arguments and in which order, so entry order, dtypes and the
// libraries' own errors are exactly theirs.
#include "tripfile.hpp"

namespace tripfile {

namespace {

using host::truthy;

// a is not b and a != b: an object never differs from itself here, whatever
// its __ne__ says (the identity shortcut these checks have always taken).
bool differs(py::handle a, py::handle b) { return !a.is(b) && host::ne(a, b); }

// len(x) > 0 for the value array of a matrix.
bool has_entries(py::handle data) { return host::length(data) > 0; }

py::object float64(const Call& c) { return host::attr(c.global("np"), "float64"); }

// Cast to float64 unless the matrix already holds float64 values.
py::object as_float64(const Call& c, py::object M) {
    py::object f64 = float64(c);
    if (differs(host::attr(M, "dtype"), f64)) M = host::invoke_method(M, "astype", f64);
    return M;
}

}  // namespace

py::object to_coo(Call& c) {
    py::object A = py::reinterpret_borrow<py::object>(c.arg(ToCoo::A));
    py::object sp = c.global("sp");
    if (truthy(host::invoke_method(sp, "issparse", A))) {
        // No copy: a coo_matrix comes back as itself, other layouts may share
        // their value array with the coordinate view.
        py::object M = host::invoke_method(A, "tocoo", py::arg("copy") = false);
        return as_float64(c, std::move(M));
    }
    py::object np = c.global("np");
    py::object arr = host::invoke_method(np, "asarray", A, py::arg("dtype") = host::attr(np, "float64"));
    py::object ndim = host::attr(arr, "ndim");
    if (differs(ndim, py::int_(2))) {
        host::raise(PyExc_ValueError, host::format("Expected a 2-D array; got shape {}.", host::attr(arr, "shape")));
    }
    return host::invoke_method(c.global("sp"), "coo_matrix", arr);
}

py::object as_sparse(Call& c) {
    const bool unique = c.arg(AsSparse::unique).ptr() == Py_True;
    const bool na_rm = c.arg(AsSparse::na_rm).ptr() == Py_True;
    const bool zeros_rm = c.arg(AsSparse::zeros_rm).ptr() == Py_True;

    py::object M = host::invoke(c.global("_to_coo"), c.arg(AsSparse::A));

    if (na_rm && has_entries(host::attr(M, "data"))) {
        py::object data = host::attr(M, "data");
        py::object mask = host::invoke_method(c.global("np"), "isnan", data);
        if (truthy(host::invoke_method(mask, "any"))) {
            // Positions stay stored; only the value array is written.
            host::setitem(data, mask, py::float_(0.0));
        }
    }

    if (unique) host::invoke_method(M, "sum_duplicates");

    if (zeros_rm && has_entries(host::attr(M, "data"))) {
        // NaN != 0.0 keeps NaN; -0.0 == 0.0 drops it.
        py::object keep = host::compare(host::attr(M, "data"), py::float_(0.0), Py_NE);
        if (!truthy(host::invoke_method(keep, "all"))) {
            py::object data = host::getitem(host::attr(M, "data"), keep);
            py::object row = host::getitem(host::attr(M, "row"), keep);
            py::object col = host::getitem(host::attr(M, "col"), keep);
            py::tuple arg1 = py::make_tuple(data, py::make_tuple(row, col));
            M = host::invoke_method(c.global("sp"), "coo_matrix", arg1, py::arg("shape") = host::attr(M, "shape"));
        }
    }

    if (!host::is_instance(M, host::attr(c.global("sp"), "coo_matrix"))) M = host::invoke_method(M, "tocoo");
    return as_float64(c, std::move(M));
}

py::object as_dgTMatrix(Call& c) {
    // Same arguments passed on unchanged, so binding errors name vesk_as_sparse.
    return host::call(c.global("vesk_as_sparse"), c.arg(AsDgT::args), c.arg(AsDgT::kwargs));
}

py::object dim_from_triplet_text_file(Call& c) {
    py::object path = py::reinterpret_borrow<py::object>(c.arg(DimFromText::path));
    if (!truthy(host::invoke_method(host::attr(c.global("os"), "path"), "exists", path))) {
        host::raise(PyExc_FileNotFoundError, host::concat({py::str("File not found: "), path}));
    }
    py::object np = c.global("np");
    py::object table = host::invoke_method(np, "loadtxt", path, py::arg("dtype") = host::float_type());
    if (!differs(host::attr(table, "ndim"), py::int_(1))) {
        py::object size = host::attr(table, "size");
        if (differs(size, py::int_(3))) {
            host::raise(PyExc_ValueError,
                        host::concat({py::str("Expected 3 columns in "), path, py::str("; got "),
                                      host::to_str(size), py::str(".")}));
        }
        table = host::invoke_method(table, "reshape", 1, 3);
    }
    py::object int64 = host::attr(c.global("np"), "int64");
    py::object all = host::steal_or_throw(PySlice_New(nullptr, nullptr, nullptr));
    py::object i = host::invoke_method(host::getitem(table, py::make_tuple(all, 0)), "astype", int64);
    py::object j = host::invoke_method(host::getitem(table, py::make_tuple(all, 1)), "astype", int64);
    py::int_ zero(0);
    bool zero_based = !differs(host::invoke_method(i, "min"), zero) || !differs(host::invoke_method(j, "min"), zero);
    py::int_ offset(zero_based ? 1 : 0);
    py::object nrow = host::to_int(host::add(host::invoke_method(i, "max"), offset));
    py::object ncol = host::to_int(host::add(host::invoke_method(j, "max"), offset));
    return py::make_tuple(nrow, ncol);
}

py::object sparse_check(Call& c) {
    py::object A = py::reinterpret_borrow<py::object>(c.arg(SparseCheck::A));
    const bool must_be_squared = c.arg(SparseCheck::must_be_squared).ptr() == Py_True;

    if (PyUnicode_Check(A.ptr())) {
        // A path (file or directory alike) is handed back as given.
        if (truthy(host::invoke_method(host::attr(c.global("os"), "path"), "exists", A))) return A;
        host::raise(PyExc_FileNotFoundError, host::concat({py::str("File not found: "), A}));
    }
    if (PyList_Check(A.ptr()) || PyDict_Check(A.ptr())) {
        host::type_error("Define matrix using scipy.sparse constructors instead; list/dict format is obsolete!");
    }
    py::object M = host::invoke(c.global("vesk_as_dgTMatrix"), A);
    if (must_be_squared) {
        py::object shape = host::attr(M, "shape");
        py::object nrow = host::getitem(shape, py::int_(0));
        py::object ncol = host::getitem(shape, py::int_(1));
        if (differs(nrow, ncol)) {
            host::raise(PyExc_ValueError, host::format("Matrix is not square: {} x {}", nrow, ncol));
        }
    }
    return M;
}

py::object sparse_dim(Call& c) {
    py::object V = host::invoke(c.global("vesk_sparse_check"), c.arg(SparseDim::A), py::arg("must_be_squared") = false);
    if (PyUnicode_Check(V.ptr())) return host::invoke(c.global("_dim_from_triplet_text_file"), V);
    return host::attr(V, "shape");
}

}  // namespace tripfile

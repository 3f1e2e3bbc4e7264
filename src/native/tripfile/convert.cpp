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

py::object float64(const Call& c) { return c.global("np").attr("float64"); }

// Cast to float64 unless the matrix already holds float64 values.
py::object as_float64(const Call& c, py::object M) {
    py::object f64 = float64(c);
    if (differs(M.attr("dtype"), f64)) M = M.attr("astype")(f64);
    return M;
}

}  // namespace

py::object to_coo(Call& c) {
    py::object A = py::reinterpret_borrow<py::object>(c.arg(ToCoo::A));
    py::object sp = c.global("sp");
    if (truthy(sp.attr("issparse")(A))) {
        // No copy: a coo_matrix comes back as itself, other layouts may share
        // their value array with the coordinate view.
        py::object M = A.attr("tocoo")(py::arg("copy") = false);
        return as_float64(c, std::move(M));
    }
    py::object np = c.global("np");
    py::object arr = np.attr("asarray")(A, py::arg("dtype") = np.attr("float64"));
    py::object ndim = arr.attr("ndim");
    if (differs(ndim, py::int_(2))) {
        host::raise(PyExc_ValueError, host::format("Expected a 2-D array; got shape {}.", arr.attr("shape")));
    }
    return c.global("sp").attr("coo_matrix")(arr);
}

py::object as_sparse(Call& c) {
    const bool unique = c.arg(AsSparse::unique).ptr() == Py_True;
    const bool na_rm = c.arg(AsSparse::na_rm).ptr() == Py_True;
    const bool zeros_rm = c.arg(AsSparse::zeros_rm).ptr() == Py_True;

    py::object M = c.global("_to_coo")(c.arg(AsSparse::A));

    if (na_rm && has_entries(M.attr("data"))) {
        py::object data = M.attr("data");
        py::object mask = c.global("np").attr("isnan")(data);
        if (truthy(mask.attr("any")())) {
            // Positions stay stored; only the value array is written.
            host::setitem(data, mask, py::float_(0.0));
        }
    }

    if (unique) M.attr("sum_duplicates")();

    if (zeros_rm && has_entries(M.attr("data"))) {
        // NaN != 0.0 keeps NaN; -0.0 == 0.0 drops it.
        py::object keep = host::compare(M.attr("data"), py::float_(0.0), Py_NE);
        if (!truthy(keep.attr("all")())) {
            py::object data = host::getitem(M.attr("data"), keep);
            py::object row = host::getitem(M.attr("row"), keep);
            py::object col = host::getitem(M.attr("col"), keep);
            py::tuple arg1 = py::make_tuple(data, py::make_tuple(row, col));
            M = c.global("sp").attr("coo_matrix")(arg1, py::arg("shape") = M.attr("shape"));
        }
    }

    if (!host::is_instance(M, c.global("sp").attr("coo_matrix"))) M = M.attr("tocoo")();
    return as_float64(c, std::move(M));
}

py::object as_dgTMatrix(Call& c) {
    // Same arguments passed on unchanged, so binding errors name vesk_as_sparse.
    return host::call(c.global("vesk_as_sparse"), c.arg(AsDgT::args), c.arg(AsDgT::kwargs));
}

py::object dim_from_triplet_text_file(Call& c) {
    py::object path = py::reinterpret_borrow<py::object>(c.arg(DimFromText::path));
    if (!truthy(c.global("os").attr("path").attr("exists")(path))) {
        host::raise(PyExc_FileNotFoundError, host::concat({py::str("File not found: "), path}));
    }
    py::object np = c.global("np");
    py::object table = np.attr("loadtxt")(path, py::arg("dtype") = host::float_type());
    if (!differs(table.attr("ndim"), py::int_(1))) {
        py::object size = table.attr("size");
        if (differs(size, py::int_(3))) {
            host::raise(PyExc_ValueError,
                        host::concat({py::str("Expected 3 columns in "), path, py::str("; got "),
                                      host::to_str(size), py::str(".")}));
        }
        table = table.attr("reshape")(1, 3);
    }
    py::object int64 = c.global("np").attr("int64");
    py::object all = host::steal_or_throw(PySlice_New(nullptr, nullptr, nullptr));
    py::object i = host::getitem(table, py::make_tuple(all, 0)).attr("astype")(int64);
    py::object j = host::getitem(table, py::make_tuple(all, 1)).attr("astype")(int64);
    py::int_ zero(0);
    bool zero_based = !differs(i.attr("min")(), zero) || !differs(j.attr("min")(), zero);
    py::int_ offset(zero_based ? 1 : 0);
    py::object nrow = host::to_int(host::add(i.attr("max")(), offset));
    py::object ncol = host::to_int(host::add(j.attr("max")(), offset));
    return py::make_tuple(nrow, ncol);
}

py::object sparse_check(Call& c) {
    py::object A = py::reinterpret_borrow<py::object>(c.arg(SparseCheck::A));
    const bool must_be_squared = c.arg(SparseCheck::must_be_squared).ptr() == Py_True;

    if (PyUnicode_Check(A.ptr())) {
        // A path (file or directory alike) is handed back as given.
        if (truthy(c.global("os").attr("path").attr("exists")(A))) return A;
        host::raise(PyExc_FileNotFoundError, host::concat({py::str("File not found: "), A}));
    }
    if (PyList_Check(A.ptr()) || PyDict_Check(A.ptr())) {
        host::type_error("Define matrix using scipy.sparse constructors instead; list/dict format is obsolete!");
    }
    py::object M = c.global("vesk_as_dgTMatrix")(A);
    if (must_be_squared) {
        py::object shape = M.attr("shape");
        py::object nrow = host::getitem(shape, py::int_(0));
        py::object ncol = host::getitem(shape, py::int_(1));
        if (differs(nrow, ncol)) {
            host::raise(PyExc_ValueError, host::format("Matrix is not square: {} x {}", nrow, ncol));
        }
    }
    return M;
}

py::object sparse_dim(Call& c) {
    py::object V = c.global("vesk_sparse_check")(c.arg(SparseDim::A), py::arg("must_be_squared") = false);
    if (PyUnicode_Check(V.ptr())) return c.global("_dim_from_triplet_text_file")(V);
    return V.attr("shape");
}

}  // namespace tripfile

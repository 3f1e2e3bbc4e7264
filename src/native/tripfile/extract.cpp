// One row or one column of a coordinate-form matrix as 1-based triplets.
//
// The selection is one vectorised comparison plus fancy indexing, so the
// entries come back in the matrix's stored order with repeats and stored
// zeros as they are, and every returned array is new.
#include "tripfile.hpp"

namespace tripfile {

namespace {

// nrow, ncol = A.shape, with the host's unpacking errors.
std::pair<py::object, py::object> unpack_shape(py::handle A) {
    std::vector<py::object> items = host::unpack(host::attr(A, "shape"), 2);
    return {std::move(items[0]), std::move(items[1])};
}

// 1 <= k <= upper, as the host chains it.
bool in_range(py::handle k, py::handle upper) { return host::le(py::int_(1), k) && host::le(k, upper); }

py::dict triplets(py::object i, py::object j, py::object values) {
    py::dict out;
    out["i"] = std::move(i);
    out["j"] = std::move(j);
    out["values"] = std::move(values);
    return out;
}

}  // namespace

py::object sparse_get(Call& c) {
    py::object A = py::reinterpret_borrow<py::object>(c.arg(SparseGet::A));
    py::object row = py::reinterpret_borrow<py::object>(c.arg(SparseGet::row));
    py::object col = py::reinterpret_borrow<py::object>(c.arg(SparseGet::col));

    if (row.is_none() && col.is_none()) {
        py::object np = c.global("np");
        return triplets(host::invoke_method(np, "empty", 0, py::arg("dtype") = host::type_object(&PyLong_Type)),
                        host::invoke_method(np, "empty", 0, py::arg("dtype") = host::type_object(&PyLong_Type)),
                        host::invoke_method(np, "empty", 0, py::arg("dtype") = host::attr(np, "float64")));
    }
    if (!row.is_none() && !col.is_none()) {
        host::value_error("Only one of 'row' and 'col' can be specified.");
    }
    if (!host::is_instance(A, host::attr(c.global("sp"), "coo_matrix"))) {
        host::type_error("Matrix is not of type 'coo_matrix'; please convert it with vesk_as_dgTMatrix().");
    }
    auto dims = unpack_shape(A);

    const bool by_row = !row.is_none();
    py::object k = by_row ? row : col;
    if (!in_range(k, by_row ? dims.first : dims.second)) {
        host::raise(PyExc_IndexError,
                    host::concat({py::str(by_row ? "Row out of range: " : "Column out of range: "), host::to_str(k)}));
    }

    py::object np = c.global("np");
    py::object own = A.attr(by_row ? "row" : "col");
    py::object sel = host::invoke_method(np, "flatnonzero", host::compare(own, host::sub(k, py::int_(1)), Py_EQ));
    py::object count = host::attr(sel, "size");
    py::object repeated = host::invoke_method(np, "full", count, k, py::arg("dtype") = host::type_object(&PyLong_Type));
    py::object other = host::add(host::getitem(A.attr(by_row ? "col" : "row"), sel), py::int_(1));
    py::object values = host::getitem(host::attr(A, "data"), sel);
    return by_row ? triplets(repeated, other, values) : triplets(other, repeated, values);
}

}  // namespace tripfile

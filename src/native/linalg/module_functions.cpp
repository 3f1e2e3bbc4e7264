// The module functions that varnorm, covmat and mixprior each define on
// themselves (module_functions.hpp): the dense form of Q, the components of
// its graph, the null space of constraint rows and the variance diagonal.
#include "linalg/module_functions.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

namespace linalg {

using host::Call;

namespace {

// The component list as new int64 arrays made by the module's numpy.
py::list component_arrays(py::handle np, const Components& comps) {
    py::object int64 = host::attr(np, "int64");
    py::object empty = host::attr(np, "empty");
    py::list out;
    for (const auto& nodes : comps) {
        const Py_ssize_t k = Py_ssize_t(nodes.size());
        // np is the module's numpy and may be replaced, so each new array's buffer must be a 1-D
        // int64 array of exactly k items before the k nodes are copied into it.
        py::object arr = empty(k, py::arg("dtype") = int64);
        host::WritableView v(arr);
        if (!v.is_int64() || v.ndim() != 1 || v.shape(0) != k) {
            host::type_error("np.empty did not give a native int64 array");
        }
        std::copy(nodes.begin(), nodes.end(), v.items<int64_t>());
        out.append(arr);
    }
    return out;
}

}  // namespace

py::object to_dense(Call& c) {
    py::handle Q = c.arg(ToDense::Q);
    // Sparse input is densified only when HAVE_SCIPY is true and sp.issparse says so; toarray then
    // keeps the sparse matrix's own dtype, while every other input is converted to float.
    if (host::truthy(c.global("HAVE_SCIPY")) && host::truthy(host::invoke_method(c.global("sp"), "issparse", Q))) {
        return host::invoke_method(Q, "toarray");
    }
    return host::invoke_method(c.global("np"), "asarray", Q, py::arg("dtype") = host::float_type());
}

py::object connected_components_from_Q(Call& c) {
    // Goes through the module's _to_dense global, so a replaced one is the one used; n comes from
    // A's first axis before either path runs.
    py::object A = host::invoke(c.global("_to_dense"), c.arg(ComponentsFromQ::Q));
    const Py_ssize_t n = first_axis(A);
    py::object np = c.global("np");
    // Native path for a C-contiguous float64 matrix; an entry counts only when |q| > 0, so NaN
    // entries make no edge.
    if (const std::optional<ArrayView> a = ArrayView::of(A, 2)) return component_arrays(np, components(*a));

    // Other element types and shapes: the pattern through numpy, so its
    // conversions and errors are numpy's own.
    py::object absA = host::invoke_method(np, "abs", A);
    // The pattern is built as (|A| > 0) cast to int8 with a zeroed diagonal, so self-loops add no
    // edge and NaN gives 0.
    py::int_ zero(0);
    py::object B = host::compare(absA, zero, Py_GT);
    B = host::invoke_method(B, "astype", host::attr(np, "int8"));
    host::invoke_method(np, "fill_diagonal", B, 0);
    // With more than two axes the trailing ones are folded: for shape (3, 3, 2) the reshape gives
    // (3, 3, 2) and any(axis=2) gives (3, 3).
    if (host::as_ssize(host::attr(B, "ndim")) > 2) {
        // nonzero(B[u])[0] lists v wherever any entry B[u, v, ...] is set.
        B = host::invoke_method(host::invoke_method(B, "reshape", n, host::getitem(host::attr(B, "shape"),
                py::int_(1)), -1), "any", py::arg("axis") = 2);
    }
    // The contiguous int8 copy makes the buffer bytes the C-order pattern that pattern_components
    // reads; its kind and rows are checked because np may be replaced.
    B = host::invoke_method(np, "ascontiguousarray", B, py::arg("dtype") = host::attr(np, "int8"));
    host::BufferView b(B);
    if (b.itemsize() != 1 || b.ndim() != 2 || b.shape(0) != n) {
        host::type_error("np.ascontiguousarray did not give an int8 matrix");
    }
    const char* p = b.as<char>();
    const Py_ssize_t cols = b.shape(1);
    // cols may differ from n: a neighbour column of n or more raises the host's IndexError.
    return component_arrays(np, pattern_components(p, n, cols));
}

py::object nullspace(Call& c) {
    py::object A = py::reinterpret_borrow<py::object>(c.arg(Nullspace::A));
    const double rtol = host::as_double(c.arg(Nullspace::rtol));
    py::object np = c.global("np");
    py::int_ zero(0);
    // A with no items or no rows has no constraints: for shape (0, 4) the result is np.eye(4).
    if (host::eq(host::attr(A, "size"), zero) || host::eq(host::getitem(host::attr(A, "shape"), zero), zero)) {
        return host::invoke_method(np, "eye", host::getitem(host::attr(A, "shape"), py::int_(1)),
                py::arg("dtype") = host::float_type());
    }
    // full_matrices=True makes Vh square, so its rows from the rank onward span the null space.
    std::vector<py::object> usv = host::unpack(host::invoke_method(host::attr(np, "linalg"), "svd", A,
            py::arg("full_matrices") = true), 3);
    const py::object& s = usv[1];
    const py::object& Vh = usv[2];

    // The rank counts singular values above rtol * max(s): for s = [3, 1e-13] and rtol 1e-12 the
    // threshold is 3e-12, so the rank is 1.
    Py_ssize_t rank = 0;
    const std::optional<ArrayView> singular = ArrayView::of(s, 1);
    if (singular && singular->rows() > 0) {
        const ArrayView& sv = *singular;
        double smax = sv[0];
        // As in np.max, a NaN anywhere makes smax NaN and stops the scan; the threshold is then
        // NaN, no comparison holds, and the rank is 0.
        for (Py_ssize_t i = 1; i < sv.rows() && !std::isnan(smax); ++i) {
            if (std::isnan(sv[i]) || std::isgreater(sv[i], smax)) smax = sv[i];
        }
        const double threshold = rtol * smax;
        for (Py_ssize_t i = 0; i < sv.rows(); ++i) rank += std::isgreater(sv[i], threshold) ? 1 : 0;
    } else {
        // For an s that is no native float64 vector, or is empty, numpy computes the rank and
        // raises its own errors.
        py::object threshold = host::mul(py::float_(rtol), host::invoke_method(np, "max", s));
        py::object above = host::compare(s, threshold, Py_GT);
        rank = host::as_ssize(host::to_int(host::invoke_method(np, "sum", above)));
    }
    py::object tail = host::steal_or_throw(PySlice_New(py::int_(rank).ptr(), nullptr, nullptr));
    // For a 2 x 3 A of rank 2, Vh[2:].T is a 3 x 1 basis.
    return host::attr(host::getitem(Vh, tail), "T");
}

py::object rowwise_diag_of_USUt(Call& c) {
    py::handle U = c.arg(RowwiseDiag::U);
    // Each diagonal entry is diag(U Sinv U^T)[i] = sum over j of U[i, j] * V[i, j], with V = U @
    // Sinv.
    py::object V = host::matmul(U, c.arg(RowwiseDiag::Sinv));
    host::BufferView u, v;
    // Views of U and V as float64 matrices of one shape, taken anew at each
    // asking (np.empty below may run code that resizes either).
    auto matching = [&] {
        // Strided views let non-contiguous arrays be read natively; a view that cannot be taken
        // counts as no match, which sends the call to numpy.
        const bool taken = !host::catch_exception([&] {
            u = host::BufferView::strided(U);
            v = host::BufferView::strided(V);
        });
        return taken && u.is_float64() && v.is_float64() && u.ndim() == 2 && v.ndim() == 2 &&
               u.shape(0) == v.shape(0) && u.shape(1) == v.shape(1);
    };
    if (matching()) {
        const Py_ssize_t rows = u.shape(0), cols = u.shape(1);
        Array out = empty(c.global("np"), rows);
        // The shape is compared with the one seen before np.empty, since out has exactly that many
        // rows.
        if (matching() && u.shape(0) == rows && u.shape(1) == cols) {
            const char* pu = static_cast<const char*>(u.data());
            const char* pv = static_cast<const char*>(v.data());
            const Py_ssize_t su0 = u.stride(0), su1 = u.stride(1), sv0 = v.stride(0), sv1 = v.stride(1);
            const bool clean = fp_clean(
                [&] {
                    for (Py_ssize_t i = 0; i < rows; ++i) {
                        const char* ru = pu + i * su0;
                        const char* rv = pv + i * sv0;
                        auto product = [ru, rv, su1, sv1](Py_ssize_t j) {
                            return *reinterpret_cast<const double*>(ru + j * su1) *
                                   *reinterpret_cast<const double*>(rv + j * sv1);
                        };
                        // The pairwise order makes each row sum equal numpy's sum along axis 1.
                        out[i] = pairwise_sum(product, 0, cols);
                    }
                },
                size_t(rows) * size_t(cols));
            // A floating-point exception falls through to numpy, which then warns or raises as
            // np.errstate says.
            if (clean) return out.obj();
        }
    }
    // Fallback: (U * V).sum(axis=1), with numpy's own broadcasting, conversions and errors.
    py::object UV = host::mul(U, V);
    return host::invoke_method(UV, "sum", py::arg("axis") = 1);
}

}  // namespace linalg
